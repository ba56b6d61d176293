// SPDX-License-Identifier: MIT
// header.h - the BMP headers as bytes: their layout, the reader's and the
// loader's rules over the first bytes of a file, the record check that the
// loader and the writer share, and the writer's headers. Pure: no unit here
// reads or writes a file. Private to the codec, as bmp_internal.h is.
#ifndef PIXNEG_BMP_HEADER_H_
#define PIXNEG_BMP_HEADER_H_

#ifndef PIXNEG_BMP_INTERNAL
#error "header.h is private to the codec: link the bmp_internal target"
#endif

#include <cstddef>
#include <cstdint>

#include "bmp.h"
#include "bmp_internal.h"

namespace bmp_detail {

constexpr size_t kFileHeaderSize = 14;  // BITMAPFILEHEADER
constexpr uint32_t kDibHeaderSize = 40;  // biSize of BITMAPINFOHEADER
constexpr size_t kBothHeadersSize = kFileHeaderSize + kDibHeaderSize;  // 54
constexpr uint32_t kColorEntrySize = 4;  // RGBQUAD
constexpr size_t kMaxColorTable = size_t{LargestFullTable()} * kColorEntrySize;
// The most that the headers and colour table of a written file take: the
// headers and the largest table the writer writes.
constexpr size_t kMaxHeadBytes = kBothHeadersSize + kMaxColorTable;
static_assert(kMaxHeadBytes == 1078, "a written head takes at most 1,078 bytes");

// The first bytes of a file, as one read from its start gave them: the
// two headers (kBothHeadersSize), which is all the rules judge, or fewer where
// the file ends or the read failed (`failed`, with the system's error
// number).
struct Head {
  const uint8_t* bytes;
  size_t size;
  bool failed;
  int32_t sysErrno;
};

// What the headers say besides the record.
struct HeadFacts {
  uint32_t offBits;       // bfOffBits: where the rows start
  uint32_t tableEntries;  // the colour-table entries before them
};

// The reader's rules, in the order that decides which refusal a file gets.
// Fills `info` field by field as it goes, so that on a refusal the fields
// judged so far are set; a field that the head lacks keeps, byte for byte,
// what the record held (biWidth, biHeight) or reads as zeros. With
// `fileLength` the pixel area must end within it; without, that test is
// the caller's.
int32_t ParseHead(const Head& head, const uint64_t* fileLength, BmpInfo* info,
                  HeadFacts* facts, BmpError* error);

// What a head states in the fields that the 40-byte information header
// shares with its longer versions (52 to 124 bytes), read whatever biSize
// says and judged by no rule: for a caller that must tell one refused file
// from another (the tool's conversion hint). In a 16-byte OS/2 header,
// `compression` holds the four bytes after it.
struct StatedFields {
  uint32_t fileSize;     // bfSize
  uint32_t offBits;      // bfOffBits
  uint32_t dibSize;      // biSize
  int32_t width;         // biWidth
  uint32_t bitCount;     // biBitCount
  uint32_t compression;  // biCompression
  uint32_t colorsUsed;   // biClrUsed
  // The end of the last row, bfOffBits plus the rows as the header states
  // them (saturating), for rows stored as they are (no compression, bit
  // fields) in any header, the 12-byte one too; 0 where the header does not
  // state it (run-length, embedded images, a width or bit count of 0 or
  // less).
  uint64_t rowsEnd;
};

// Fills `fields` from the head; a field it lacks reads as zero. True when
// the head holds every one of them that its kind of header has: through
// the bit count for a header shorter than 16 bytes, the four bytes after a
// 16-byte one, biClrUsed for the rest.
bool ReadStatedFields(const Head& head, StatedFields* fields);

// The loader's rules: the head must state the record's format, width and
// height, so that a record made for another file is refused rather than
// filled with unrelated bytes, and a bfOffBits past the headers, which it
// gives. Nothing else is judged: the record passed CheckRecord.
int32_t MatchRecord(const Head& head, const BmpInfo* info, uint32_t* offBits,
                    BmpError* error);

// The sizes a record may have, for the reader's rules, the record check and
// the geometry helpers alike: a width above 0; a height neither 0 nor
// -2^31, which has no magnitude in 32 bits (no top-down file has that many
// rows); a row of at most INT32_MAX bytes, as bytesPerLine is an int32_t.
bool WidthValid(int32_t width);
bool HeightValid(int32_t height);
bool RowFits(int32_t format, int32_t width);

// The one check of a record, for the loader, the writer and the reader's
// last step, made before any file is opened or created: a record is refused
// with the reason that the reader gives for such a header. `headBytes` is
// what the file holds before its rows (bfOffBits), so that bfSize can state
// the whole file.
int32_t CheckRecord(const BmpInfo* info, uint64_t headBytes, BmpError* error,
                    Geometry* geometry);

// What the writer puts before the rows: the headers and the colour table.
size_t WrittenHeadBytes(int32_t format);

// The two headers and the colour table of a checked record, as the writer
// writes them, into the first kMaxHeadBytes of `head`; gives their size,
// bfOffBits.
size_t BuildHead(const BmpInfo* info, const Geometry& g, uint8_t* head);

}  // namespace bmp_detail

#endif  // PIXNEG_BMP_HEADER_H_
