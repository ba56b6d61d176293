// SPDX-License-Identifier: MIT
// bmp.h - a small reader and writer for uncompressed BMP images.
//
// Reads: a 14-byte file header and a 40-byte information header, a colour
// table whose size biClrUsed states exactly (or, at 1 and 8 bits, a full table
// of 2 or 256 entries when biClrUsed is 0), and uncompressed rows of 1, 8, 24
// or 32 bits per pixel, stored bottom-up (positive biHeight) or top-down
// (negative biHeight). The pixels of 1- and 8-bit rows are the file's
// colour-table indices; BmpGetColorTable gives the table on request.
// Refuses: other header sizes, any compression, 4- and 16-bit pixels, zero or
// negative widths, files shorter than their pixel area, and images whose sizes
// overflow the format's 32-bit fields or the platform's address space.
// Writes: both headers, a grey-scale (8-bit) or black-and-white (1-bit) colour
// table, and the rows bottom-up (top-down for a negative height).
// Call order: BmpGetInfo, which on success sets every field of the record,
// allocate GetImageSize bytes, BmpLoadImage; BmpSaveImage needs only a
// record that describes its buffer. Each entry point has a form that takes
// a path and opens and closes the file itself, one that works on a stream
// the caller opened and closes, and forms on memory and on the caller's
// functions; these keep no state and return 0 or -1, and the overloads with
// a BmpError say why a call failed. The one-pass reader (BmpReader) and the
// block writer (BmpWriter) read the headers once and then the rows, or
// write the rows in blocks, forward only, from any of these sources.
//
// Limits, and why:
// - A row is at most INT32_MAX bytes, as bytesPerLine is an int32_t: up to
//   about 715 million pixels wide at 24 bits. A height is 1 to 2^31 - 1
//   rows either way up; -2^31 is refused, having no magnitude in 32 bits.
// - A file is at most 4 GiB - 1 bytes, the largest bfSize: the writer
//   refuses an image whose headers and rows would not fit, and the reader
//   one whose headers state such an image (kTooLarge).
// - The pixel buffer, |height| x bytesPerLine, is at most the largest
//   object the platform addresses (PTRDIFF_MAX: 2 GiB - 1 on a 32-bit
//   host), so that one allocation holds it and every offset in it fits;
//   a caller may set lower ceilings (BmpLimits).
// - The reader accepts only a file that holds its whole pixel area, so that
//   a small file cannot make the caller allocate a large buffer; where the
//   length is not known (a pipe, the caller's functions) the loaders fill
//   the buffer only as bytes arrive and refuse at the first one missing.
// - The headers are judged from the first 54 bytes, the table from the
//   bytes up to bfOffBits. Beyond the caller's buffer the codec's memory is
//   bounded whatever the image: the writer goes through one 256 KiB block,
//   the loader through at most a 256 KiB stream buffer (rows under 4 KiB),
//   the reader a 1 KiB copy of the table, and the stack.
#ifndef PIXNEG_BMP_BMP_H_
#define PIXNEG_BMP_BMP_H_

// The codec's version: the project's (project() in CMakeLists.txt, which
// refuses to configure when these differ from it).
#define BMP_VERSION_MAJOR 1
#define BMP_VERSION_MINOR 1
#define BMP_VERSION_PATCH 0

#include <cstddef>
#include <cstdint>
#include <cstdio>

// BMP_EXPORT marks the declarations that a shared build of the codec
// exports; it is built with hidden visibility, so nothing else is. The
// build, the CMake package and bmp.pc define BMP_SHARED for a shared
// library. On Windows a consumer's BMP_SHARED imports the functions from the
// DLL directly; one built without it still links, through the stubs of the
// import library. For a static library, and for a consumer elsewhere, the
// mark is empty.
#if defined(BMP_SHARED) && defined(_WIN32)
#if defined(BMP_BUILDING)
#define BMP_EXPORT __declspec(dllexport)
#else
#define BMP_EXPORT __declspec(dllimport)
#endif
#elif defined(BMP_SHARED) && defined(BMP_BUILDING) && defined(__GNUC__)
#define BMP_EXPORT __attribute__((visibility("default")))
#else
#define BMP_EXPORT
#endif

// How the pixels of a row are stored; the comment gives biBitCount.
enum BmpPixelFormat : int32_t {
  BmpFormatNone = 0,   // a cleared record; refused by the loader and the writer
  BmpFormat1Bit = 1,   // 1: eight pixels a byte, leftmost in the high bit
  BmpFormat8Bit = 2,   // 8: one colour-table index a byte
  BmpFormat24Bit = 3,  // 24: red, green, blue in the buffer
  BmpFormat32Bit = 4,  // 32: red, green, blue, fourth byte in the buffer
};

// The description of an image and of the caller's pixel buffer. The buffer
// holds |height| rows of bytesPerLine bytes, top row first.
struct BmpInfo {
  int32_t format;        // a BmpPixelFormat code
  int32_t width;         // pixels in a row
  int32_t height;        // rows; negative for a top-down file
  int32_t bytesPerLine;  // buffer stride: GetBytesPerLine(info), or more
  float resolutionX;     // dots per inch
  float resolutionY;     // dots per inch
};

// One colour-table entry as the file stores it (RGBQUAD).
struct BmpColor {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
  uint8_t reserved;
};

// Why a call failed. `value` holds the offending field where there is one,
// `sysErrno` the system's error number after a failed open, read or write.
enum class BmpErrorCode : int32_t {
  kOk = 0,
  kNullArgument,     // a null buffer, record or path
  kOpen,             // the file could not be opened or created
  kRead,             // a read failed (not an early end)
  kWrite,            // a write or the close failed
  kSignature,        // bfType is not a BMP signature
  kFileSize,         // bfSize is 0 or below bfOffBits
  kPixelOffset,      // bfOffBits below 54
  kHeaderSize,       // biSize is not 40
  kWidth,            // width is 0 or negative
  kHeight,           // height is 0 or -2^31
  kPlanes,           // biPlanes is not 1
  kBitCount,         // biBitCount is not 1, 8, 24 or 32 (format not 1 to 4)
  kCompression,      // biCompression is not 0
  kColorsUsed,       // biClrUsed does not match the colour-table room
  kColorsImportant,  // biClrImportant is neither 0 nor biClrUsed
  kTruncated,        // the file ends before its pixel area does
  kTooLarge,         // a size overflows a format field or the address space
  kStride,           // bytesPerLine is below the row size
  kNoMemory,         // the writer's block could not be allocated
  kRecordMismatch,   // the loader's record is not the file's format or size
  kBufferTooSmall,   // the caller's output buffer is shorter than the file the writer writes
  kLimit,            // the image exceeds a ceiling of the caller's BmpLimits
  kCallOrder,        // a reader or writer call out of its order
  kCount,            // not a code, and no call gives it: the number of codes before it
};

struct BmpError {
  BmpErrorCode code;
  int64_t value;
  int32_t sysErrno;
};

// Row size of the record: the bytes that `width` pixels of `format` take,
// rounded up to a multiple of 4; 0 for a code outside 1 to 4, and 0 when the
// size does not fit an int32_t. Reads format and width only.
BMP_EXPORT int32_t GetBytesPerLine(const BmpInfo* info);

// Whole bytes per pixel: 0 for 1 bit, 1, 3, 4 for 8, 24, 32 bits, 0 otherwise.
BMP_EXPORT int32_t GetBytesPerPixel(const BmpInfo* info);

// The entries of a full colour table at the record's format: 2 at 1 bit and
// 256 at 8 bits, whose pixels are indices into the table (what a biClrUsed
// of 0 stands for, and the table the writer writes); 0 at 24 and 32 bits,
// whose pixels are colours, and for a code outside 1 to 4. Reads format
// only.
BMP_EXPORT uint32_t GetColorTableEntries(const BmpInfo* info);

// The bytes at the start of a row that hold its pixels, the rest of the row
// size being padding: (width + 7) / 8, width, 3 * width or 4 * width. 0 for a
// code outside 1 to 4, a width of 0 or below, or a row size that does not
// fit an int32_t. Reads format and width only.
BMP_EXPORT int32_t GetPixelBytesPerLine(const BmpInfo* info);

// Size of the pixel buffer that the record describes: |height| *
// bytesPerLine bytes. 0 when bytesPerLine is negative or the size exceeds
// the largest object this platform can address. The size of a record that
// BmpGetInfo accepted always fits, so it is never 0.
BMP_EXPORT size_t GetImageSize(const BmpInfo* info);

// Validates the headers of the file at `path` and fills `info`. On failure
// some fields may already be set; only 0 means the record is complete.
BMP_EXPORT int32_t BmpGetInfo(BmpInfo* info, const char* path);
BMP_EXPORT int32_t BmpGetInfo(BmpInfo* info, const char* path, BmpError* error);

// BmpGetInfo on `stream`, open for reading in binary mode: the headers are
// read from the start of the file, whatever the stream's position, and the
// stream is left open. A regular file's size is taken from its descriptor.
// A stream without a position (a pipe) is read from where it is, and on to
// the last byte of its pixel area, as its size is unknown.
BMP_EXPORT int32_t BmpGetInfoFromStream(BmpInfo* info, std::FILE* stream, BmpError* error);

// Fills `buffer` (|height| rows of bytesPerLine bytes) with the pixel rows of
// the file at `path`, top row first, red first. Of a 24-bit row only the pixel
// bytes are written; 1- and 8-bit rows are copied whole, padding included.
// The record is checked as the writer checks it, before the file is opened,
// and then against the file: a format, width or height other than its
// headers state is refused (kRecordMismatch) before a row is read.
BMP_EXPORT int32_t BmpLoadImage(uint8_t* buffer, const BmpInfo* info, const char* path);
BMP_EXPORT int32_t BmpLoadImage(uint8_t* buffer, const BmpInfo* info, const char* path,
                                BmpError* error);

// BmpLoadImage on `stream`, open for reading in binary mode: the codec seeks
// to bfOffBits and the rows, whatever the stream's position, and leaves the
// stream open, positioned after the pixel area. Where the stream has a
// descriptor and a position (POSIX), the rows are read through it at their
// own offsets. A stream without a position is read from where it is.
BMP_EXPORT int32_t BmpLoadImageFromStream(uint8_t* buffer, const BmpInfo* info, std::FILE* stream,
                                          BmpError* error);

// Reads the colour table of the file at `path`, the entries between the
// headers and the pixels (biClrUsed of them, or 2 or 256 at 1 and 8 bits
// when biClrUsed is 0), in file order into `colors`, at most `capacity` of
// them; `*count` gets the number written (0 on failure). The headers are
// checked first, with BmpGetInfo's refusals; a 24- or 32-bit file usually
// has no table.
BMP_EXPORT int32_t BmpGetColorTable(BmpColor* colors, uint32_t capacity,
                                    uint32_t* count, const char* path);
BMP_EXPORT int32_t BmpGetColorTable(BmpColor* colors, uint32_t capacity,
                                    uint32_t* count, const char* path, BmpError* error);

// BmpGetColorTable on `stream`, open for reading in binary mode: read from
// the start of the file, whatever the stream's position, or, without a
// position, from where it is and on to the last byte of its pixel area;
// the stream is left open.
BMP_EXPORT int32_t BmpGetColorTableFromStream(BmpColor* colors, uint32_t capacity,
                                              uint32_t* count, std::FILE* stream,
                                              BmpError* error);

// Writes `buffer` as a BMP file at `path`, replacing any file there. The
// record is checked before the file is created: a format of 1 to 4, a width
// above 0, a height neither 0 nor -2^31, a bytesPerLine of at least the row
// size, and sizes that fit the format's 32-bit fields and the address space;
// a refusal gives the code that BmpGetInfo gives for such a header. Every
// write and the close are checked, and a failure returns -1 with the file
// possibly left short. The header states the |height| rows of the row size
// that follow it, whatever the stride of the buffer.
BMP_EXPORT int32_t BmpSaveImage(const uint8_t* buffer, const BmpInfo* info,
                                const char* path);
BMP_EXPORT int32_t BmpSaveImage(const uint8_t* buffer, const BmpInfo* info,
                                const char* path, BmpError* error);

// BmpSaveImage on `stream`, open for writing in binary mode: the file is
// written from the stream's position on, the stream is flushed, not
// closed, and left after the file; a failed flush is a failed write.
// Nothing is written for a refused record. Where the stream has a
// descriptor and a position and is not in append mode (POSIX), the rows go
// through the descriptor at their own offsets.
BMP_EXPORT int32_t BmpSaveImageToStream(const uint8_t* buffer, const BmpInfo* info,
                                        std::FILE* stream, BmpError* error);

// --- Sources other than a path: memory, the caller's functions, the reader ---
//
// None of the forms below needs a seekable source, and none opens or
// closes anything: the caller's stream, memory and functions stay the
// caller's. Each reads one file forward from where its source is: the
// first byte of memory, the functions' current position, the stream's
// position. A source whose length is known (memory, a regular file behind
// a stream) is judged as the path forms judge a file, by its length; of
// any other the codec learns the end only by reading, and refuses at the
// first byte missing (kTruncated). Beyond the caller's buffers the codec's
// memory is a few fixed blocks, whatever a header states.

// Reads up to `size` bytes into `bytes`: returns how many it read (1..size),
// 0 only at the end of the data, or -1 on failure with errno saying why (0
// when nothing says). A read that returns more than `size` is a failure.
typedef ptrdiff_t (*BmpReadFunc)(void* user, uint8_t* bytes, size_t size);
// Optional: skips `count` bytes forward: 0, or -1 on failure (errno as for
// read). A skip past the end may succeed; the next read then gives 0.
// Without it the codec reads and drops the bytes.
typedef int32_t (*BmpSkipFunc)(void* user, uint64_t count);
// Writes all `size` bytes: 0, or -1 on failure with errno saying why.
typedef int32_t (*BmpWriteFunc)(void* user, const uint8_t* bytes, size_t size);

struct BmpCallbacks {
  BmpReadFunc read;  // required
  BmpSkipFunc skip;  // may be null
  void* user;        // passed to both
};

// Ceilings a caller sets for untrusted input, judged right after the
// headers pass (kLimit, with the size in `value`); 0 in a field means no
// ceiling but the platform's (the buffer fits the address space).
struct BmpLimits {
  uint64_t maxPixels;  // width * |height|
  uint64_t maxBytes;   // the pixel buffer, |height| * row size
};

// BmpGetInfo, BmpGetColorTable and BmpLoadImage on `size` bytes at `data`,
// with the refusals and the bytes of the path forms. Trailing bytes past
// the pixel area are ignored, as they are in a file.
BMP_EXPORT int32_t BmpGetInfoFromMemory(BmpInfo* info, const void* data, size_t size,
                                        BmpError* error);
BMP_EXPORT int32_t BmpGetColorTableFromMemory(BmpColor* colors, uint32_t capacity,
                                              uint32_t* count, const void* data, size_t size,
                                              BmpError* error);
BMP_EXPORT int32_t BmpLoadImageFromMemory(uint8_t* buffer, const BmpInfo* info, const void* data,
                                          size_t size, BmpError* error);

// The same on the caller's functions, each reading one file from their
// current position on. As the end is found only by reading, BmpGetInfo's
// and BmpGetColorTable's forms read (or skip) on to the last byte of the
// pixel area, so that they refuse what the path forms refuse; each call
// therefore needs the source put back at the file's start. The reader below
// reads a source of unknown length once.
BMP_EXPORT int32_t BmpGetInfoFromCallbacks(BmpInfo* info, const BmpCallbacks* source,
                                           BmpError* error);
BMP_EXPORT int32_t BmpGetColorTableFromCallbacks(BmpColor* colors, uint32_t capacity,
                                                 uint32_t* count, const BmpCallbacks* source,
                                                 BmpError* error);
BMP_EXPORT int32_t BmpLoadImageFromCallbacks(uint8_t* buffer, const BmpInfo* info,
                                             const BmpCallbacks* source, BmpError* error);

// The exact number of bytes BmpSaveImage writes for `info`: the headers,
// the colour table and |height| rows of the row size. The writer's
// refusals otherwise.
BMP_EXPORT int32_t BmpGetSavedSize(const BmpInfo* info, uint64_t* size, BmpError* error);

// BmpSaveImage into `out`, `capacity` bytes; `*written` gets the file's
// length (0 on failure). A capacity below BmpGetSavedSize is
// kBufferTooSmall, and then nothing is written into `out` at all.
BMP_EXPORT int32_t BmpSaveImageToMemory(const uint8_t* buffer, const BmpInfo* info, void* out,
                                        size_t capacity, size_t* written, BmpError* error);

// BmpSaveImage through `write`, which is given the file in order, in
// pieces of up to 256 KiB. Nothing is written for a refused record; a
// failed write is kWrite with the function's errno.
BMP_EXPORT int32_t BmpSaveImageToCallbacks(const uint8_t* buffer, const BmpInfo* info,
                                           BmpWriteFunc write, void* user, BmpError* error);

// The one-pass reader: the headers once, then the colour table, then the
// rows, forward only, from the source's position; a pipe, a socket and a
// BMP inside a larger stream work. Call order: BmpReaderOpen*, then
// BmpReaderGetInfo, optionally BmpReaderGetColorTable, then either
// BmpReaderLoadImage or BmpReaderReadRows until the last row, then
// BmpReaderClose. A step left out is done by the next (the headers are read
// by whichever call comes first); a step out of this order is kCallOrder.
// After a failure every later call but BmpReaderGetInfo gives that failure
// again. The reader holds no buffer sized by the header.
struct BmpReader;

// Each opens a reader on a source at its current position; it never
// closes the caller's stream, memory or callbacks. `limits` may be null.
// Null on failure (kNullArgument, kNoMemory). The stream's own buffer
// serves the headers, the table and small requests for rows; on a stream
// with a descriptor and a position (a regular file, POSIX) the whole image
// and requests of 256 KiB or more go through the descriptor straight into
// the caller's buffer, and the stream is set after them with the last row
// or at BmpReaderClose. Between calls the stream is the reader's.
BMP_EXPORT BmpReader* BmpReaderOpenStream(std::FILE* stream, const BmpLimits* limits,
                                          BmpError* error);
BMP_EXPORT BmpReader* BmpReaderOpenMemory(const void* data, size_t size, const BmpLimits* limits,
                                          BmpError* error);
BMP_EXPORT BmpReader* BmpReaderOpenCallbacks(const BmpCallbacks* source, const BmpLimits* limits,
                                             BmpError* error);

// Reads and checks the headers (the first call) and fills `info` as
// BmpGetInfo does; a later call gives the same record or the same refusal.
// A source of unknown length is not read past the headers: the rows'
// calls find a missing pixel area.
BMP_EXPORT int32_t BmpReaderGetInfo(BmpReader* reader, BmpInfo* info, BmpError* error);

// The colour table as BmpGetColorTable gives it; only before the first row
// is read. A later call gives it again (up to 256 entries).
BMP_EXPORT int32_t BmpReaderGetColorTable(BmpReader* reader, BmpColor* colors, uint32_t capacity,
                                          uint32_t* count, BmpError* error);

// The whole image into `buffer`, as BmpLoadImage gives it (top row first,
// red first), for a record that BmpReaderGetInfo's matches in format, width
// and height (else kRecordMismatch), before any row is read. The buffer is
// filled only as bytes arrive; the first missing byte is kTruncated.
BMP_EXPORT int32_t BmpReaderLoadImage(BmpReader* reader, uint8_t* buffer, const BmpInfo* info,
                                      BmpError* error);

// The block form: the next `count` rows in FILE order (bottom row first
// for a positive height), each the row size (GetBytesPerLine) of bytes
// exactly as the file stores them: blue first, padding included.
// kTruncated at the first missing byte; asking past the last row is
// kCallOrder, and reads nothing.
BMP_EXPORT int32_t BmpReaderReadRows(BmpReader* reader, uint8_t* rows, uint32_t count,
                                     BmpError* error);

// Frees the reader (null is fine); the source stays the caller's, after
// the bytes the reader took.
BMP_EXPORT void BmpReaderClose(BmpReader* reader);

// The block writer: the headers at open, then the rows in file order, in
// as many calls as the caller likes.
struct BmpWriter;

// Checks the record as BmpSaveImage does and takes the headers and colour
// table; null on a refusal (nothing written) or kNoMemory. The stream's
// form writes from the stream's position on, through its descriptor at
// offsets of its own where it has one and a position and is not in append
// mode (a regular file, POSIX), else through the stream; it is not closed.
BMP_EXPORT BmpWriter* BmpWriterOpenStream(std::FILE* stream, const BmpInfo* info,
                                          BmpError* error);
BMP_EXPORT BmpWriter* BmpWriterOpenCallbacks(const BmpInfo* info, BmpWriteFunc write, void* user,
                                             BmpError* error);

// The next `count` rows in FILE order, each of the row size, blue first,
// as the file stores them; padding as BmpSaveImage writes it (zero for 24
// and 32 bits, kept for 1 and 8 bits), so that the bytes are those
// BmpSaveImage writes for the same image. Past the last row is kCallOrder,
// and writes nothing. Small calls are gathered in a 256 KiB block; larger
// ones go straight on. After a failed write every later call gives it again.
BMP_EXPORT int32_t BmpWriterWriteRows(BmpWriter* writer, const uint8_t* rows, uint32_t count,
                                      BmpError* error);

// Writes what the block holds, leaves the stream after the file and
// flushes it, and frees the writer (null is fine): 0 only when every row
// was written and the flush succeeded; rows missing are kCallOrder, the
// file then short.
BMP_EXPORT int32_t BmpWriterClose(BmpWriter* writer, BmpError* error);

// A short English description of `error`, e.g. "unsupported plane count 3"
// or the system's text for a failed open. Writes at most `size` bytes into
// `text`, always terminated when size > 0, and returns `text`.
BMP_EXPORT const char* BmpErrorText(const BmpError* error, char* text, size_t size);

// The name of a code, e.g. "kTruncated", for tests and logs.
BMP_EXPORT const char* BmpErrorName(BmpErrorCode code);

#endif  // PIXNEG_BMP_BMP_H_
