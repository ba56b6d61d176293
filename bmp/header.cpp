// SPDX-License-Identifier: MIT
// header.cpp - the rules of the BMP headers, read and written as bytes.
#include "header.h"

#include <climits>
#include <cstring>

namespace bmp_detail {
namespace {

constexpr char kSignature[2] = {'B', 'M'};           // bfType written
constexpr double kInchToMeter = 39.37007874015748;  // inches per metre
constexpr uint32_t kReserved = 0;                    // bfReserved1 and bfReserved2
constexpr uint32_t kPlanes = 1;                      // biPlanes
constexpr uint32_t kCompression = 0;                 // biCompression: BI_RGB
constexpr uint32_t kColorsImportant = 0;             // biClrImportant written

// Field offsets from the start of the file.
constexpr size_t kFileSizeOffset = 2;
constexpr size_t kReservedOffset = 6;
constexpr size_t kOffBitsOffset = 10;
constexpr size_t kDibOffset = kFileHeaderSize;
constexpr size_t kWidthOffset = kDibOffset + 4;
constexpr size_t kHeightOffset = kDibOffset + 8;
constexpr size_t kPlanesOffset = kDibOffset + 12;
constexpr size_t kBitCountOffset = kDibOffset + 14;
constexpr size_t kCompressionOffset = kDibOffset + 16;
constexpr size_t kSizeImageOffset = kDibOffset + 20;
constexpr size_t kXPelsOffset = kDibOffset + 24;
constexpr size_t kYPelsOffset = kDibOffset + 28;
constexpr size_t kClrUsedOffset = kDibOffset + 32;
constexpr size_t kClrImportantOffset = kDibOffset + 36;
static_assert(kClrImportantOffset + 4 == kBothHeadersSize, "the fields fill the two headers");

// The fields of a head by offset, into holders whose missing bytes stay as
// they were, so that a field beyond the end of the head reads as the
// holder's value.
struct FieldReader {
  const Head& head;
  bool ended;  // some field read so far lacked bytes

  void Read(size_t offset, uint8_t* holder, size_t size) {
    size_t have = head.size > offset ? head.size - offset : 0;
    if (have < size) ended = true;
    std::memcpy(holder, head.bytes + offset, have < size ? have : size);
  }

  uint32_t Read16(size_t offset) {
    uint8_t holder[2] = {0, 0};
    Read(offset, holder, sizeof holder);
    return LoadLe16(holder);
  }

  uint32_t Read32(size_t offset) {
    uint8_t holder[4] = {0, 0, 0, 0};
    Read(offset, holder, sizeof holder);
    return LoadLe32(holder);
  }

  // biWidth and biHeight go straight into the record: bytes that the file
  // lacks leave the caller's value in place.
  void ReadInto(size_t offset, int32_t* field) {
    uint8_t holder[4];
    StoreLe32(holder, static_cast<uint32_t>(*field));
    Read(offset, holder, sizeof holder);
    *field = ToSigned32(LoadLe32(holder));
  }

  // A refusal on a short or failing file is reported as such: the fields
  // that failed a test were zeros standing in for missing bytes.
  int32_t Refuse(BmpError* error, BmpErrorCode code, int64_t value) const {
    if (ended && head.failed) return Fail(error, BmpErrorCode::kRead, 0, head.sysErrno);
    if (ended) return Fail(error, BmpErrorCode::kTruncated);
    return Fail(error, code, value);
  }
};

// The signatures of the BMP family; the others name an OS/2 bitmap array,
// icons and pointers, which share the headers.
bool IsSignature(const char* type) {
  static const char* const kSignatures[] = {"BM", "BA", "CI", "CP", "IC", "PT"};
  for (const char* s : kSignatures) {
    if (std::strcmp(type, s) == 0) return true;
  }
  return false;
}

// biCompression 4 and 5: a whole JPEG or PNG image stands for the rows.
constexpr uint32_t kCompressionJpeg = 4;
constexpr uint32_t kCompressionPng = 5;

bool IsEmbeddedCompression(uint32_t compression) {
  return compression == kCompressionJpeg || compression == kCompressionPng;
}

// Whether a header of another size is one of the 40-byte kind's longer
// versions (52, 56, 108, 124 bytes, which keep biCompression where it is)
// that holds a JPEG or PNG image: such a file is named by its compression,
// which no converter reads, rather than by its header size, which one
// does. Gives the compression; false when the head ends before it.
bool HoldsEmbeddedImage(const Head& head, uint32_t dibSize, uint32_t* compression) {
  if (dibSize != 52 && dibSize != 56 && dibSize != 108 && dibSize != 124) return false;
  if (head.size < kCompressionOffset + 4) return false;
  *compression = LoadLe32(head.bytes + kCompressionOffset);
  return IsEmbeddedCompression(*compression);
}

int32_t PelsPerMeter(float dpi) {
  if (!(dpi > 0.0f)) return 0;  // zero, negative and not-a-number
  double ppm = static_cast<double>(dpi) * kInchToMeter + 0.5;
  if (ppm >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(ppm);
}

}  // namespace

int32_t ParseHead(const Head& head, const uint64_t* fileLength, BmpInfo* info,
                  HeadFacts* facts, BmpError* error) {
  FieldReader in{head, false};

  char type[3] = {0, 0, 0};
  in.Read(0, reinterpret_cast<uint8_t*>(type), 2);
  if (!IsSignature(type)) {
    // A file too short for the signature is truncated only if what it
    // holds could begin one.
    bool couldBegin = type[0] == 0 || std::strchr("BCIP", type[0]) != nullptr;
    if (!couldBegin) return Fail(error, BmpErrorCode::kSignature);
    return in.Refuse(error, BmpErrorCode::kSignature, 0);
  }

  // The information header's size says which kind of BMP file this is, and
  // the offsets below are judged by the 40-byte kind: another kind (12, 108,
  // 124 bytes) is named as such even where its offsets fail those tests.
  uint32_t fileSize = in.Read32(kFileSizeOffset);
  in.Read32(kReservedOffset);  // bfReserved1, bfReserved2: any value
  uint32_t offBits = in.Read32(kOffBitsOffset);
  uint32_t dibSize = in.Read32(kDibOffset);
  if (dibSize != kDibHeaderSize) {
    uint32_t compression = 0;
    if (HoldsEmbeddedImage(head, dibSize, &compression)) {
      return Fail(error, BmpErrorCode::kCompression, compression);
    }
    return in.Refuse(error, BmpErrorCode::kHeaderSize, dibSize);
  }
  if (fileSize == 0) return in.Refuse(error, BmpErrorCode::kFileSize, 0);

  // Both fields are unsigned: the pixels start after the two headers and
  // within the size the file states, which may reach 4 GiB - 1.
  if (offBits < kBothHeadersSize) return in.Refuse(error, BmpErrorCode::kPixelOffset, offBits);
  if (fileSize < offBits) return in.Refuse(error, BmpErrorCode::kFileSize, fileSize);
  uint32_t tableRoom = offBits - static_cast<uint32_t>(kBothHeadersSize);

  in.ReadInto(kWidthOffset, &info->width);
  in.ReadInto(kHeightOffset, &info->height);
  if (!WidthValid(info->width)) return in.Refuse(error, BmpErrorCode::kWidth, info->width);
  if (!HeightValid(info->height)) return in.Refuse(error, BmpErrorCode::kHeight, info->height);

  uint32_t planes = in.Read16(kPlanesOffset);
  if (planes != kPlanes) return in.Refuse(error, BmpErrorCode::kPlanes, planes);

  // biBitCount is an unsigned 16-bit count: a refusal names it as the file
  // holds it, 65535 and not -1.
  uint32_t bitCount = in.Read16(kBitCountOffset);
  const Depth* depth = DepthOfBitCount(bitCount);
  if (!depth) {
    // A JPEG or PNG image in place of the rows has no bit count (0): its
    // compression, the next field, says why the file is refused.
    FieldReader next = in;
    uint32_t compression = next.Read32(kCompressionOffset);
    if (!next.ended && IsEmbeddedCompression(compression)) {
      return Fail(error, BmpErrorCode::kCompression, compression);
    }
    return in.Refuse(error, BmpErrorCode::kBitCount, bitCount);
  }
  if (!RowFits(depth->format, info->width)) return in.Refuse(error, BmpErrorCode::kTooLarge, 0);
  info->format = depth->format;
  info->bytesPerLine = GetBytesPerLine(info);

  uint32_t compression = in.Read32(kCompressionOffset);
  if (compression != kCompression) {
    return in.Refuse(error, BmpErrorCode::kCompression, compression);
  }
  // biSizeImage: many writers leave it 0, so it is not judged; a file that
  // ends within it is still short.
  in.Read32(kSizeImageOffset);

  int32_t xPels = ToSigned32(in.Read32(kXPelsOffset));
  int32_t yPels = ToSigned32(in.Read32(kYPelsOffset));
  info->resolutionX = static_cast<float>(static_cast<double>(xPels) / kInchToMeter);
  info->resolutionY = static_cast<float>(static_cast<double>(yPels) / kInchToMeter);

  // biClrUsed x 4 is compared modulo 2^32, as the field's own arithmetic
  // wraps. At 1 and 8 bits, 0 also stands for a full table of 2^bits.
  uint32_t colorsUsed = in.Read32(kClrUsedOffset);
  uint32_t fullTable = depth->tableEntries;
  bool exact = colorsUsed * kColorEntrySize == tableRoom;
  bool full = colorsUsed == 0 && fullTable != 0 && tableRoom == fullTable * kColorEntrySize;
  if (!exact && !full) return in.Refuse(error, BmpErrorCode::kColorsUsed, colorsUsed);
  uint32_t colorsImportant = in.Read32(kClrImportantOffset);
  if (colorsImportant != 0 && colorsImportant != colorsUsed &&
      !(full && colorsImportant == fullTable)) {
    return in.Refuse(error, BmpErrorCode::kColorsImportant, colorsImportant);
  }

  // The sizes must fit the format and the address space, as the loader and
  // the writer demand, and the pixel area must be in the file, so that a
  // small file cannot make the caller allocate a large buffer.
  Geometry g{};
  BmpError judged{};
  if (CheckRecord(info, offBits, &judged, &g) != 0) {
    return in.Refuse(error, judged.code, judged.value);
  }
  uint64_t need = offBits + static_cast<uint64_t>(g.rows) * g.rowSize;
  if (fileLength && *fileLength < need) return in.Refuse(error, BmpErrorCode::kTruncated, 0);
  // Zeros in place of the fields that a failed read left out passed the
  // tests above: the file is not read, not accepted.
  if (in.ended && head.failed) return Fail(error, BmpErrorCode::kRead, 0, head.sysErrno);
  facts->offBits = offBits;
  facts->tableEntries = tableRoom / kColorEntrySize;
  return 0;
}

namespace {

// bfOffBits plus `rows` rows of `width` pixels of `bitCount` bits,
// saturating; 0 for a width or bit count of 0 or less.
uint64_t StatedRowsEnd(uint32_t offBits, int32_t width, uint32_t bitCount, uint64_t rows) {
  if (width <= 0 || bitCount == 0) return 0;
  const int64_t row = RowBytesOfBits(width, bitCount);
  const uint64_t room = UINT64_MAX - offBits;
  if (rows != 0 && static_cast<uint64_t>(row) > room / rows) return UINT64_MAX;
  return offBits + static_cast<uint64_t>(row) * rows;
}

}  // namespace

bool ReadStatedFields(const Head& head, StatedFields* fields) {
  FieldReader in{head, false};
  fields->fileSize = in.Read32(kFileSizeOffset);
  fields->offBits = in.Read32(kOffBitsOffset);
  fields->dibSize = in.Read32(kDibOffset);
  fields->rowsEnd = 0;
  // Only the fields that a header of this size has decide: a 12-byte one
  // ends before biWidth's place, and its fields are laid out otherwise (a
  // 16-bit width and height, then the planes and the bit count).
  constexpr uint32_t kOs2Size = 16;
  if (fields->dibSize < kOs2Size) {
    constexpr size_t kCoreWidthOffset = kDibOffset + 4;
    constexpr size_t kCoreHeightOffset = kDibOffset + 6;
    constexpr size_t kCoreBitCountOffset = kDibOffset + 10;
    const uint32_t width = in.Read16(kCoreWidthOffset);
    const uint32_t height = in.Read16(kCoreHeightOffset);
    const uint32_t bitCount = in.Read16(kCoreBitCountOffset);
    bool held = !in.ended;
    fields->width = 0;
    fields->bitCount = fields->compression = fields->colorsUsed = 0;
    fields->rowsEnd = StatedRowsEnd(fields->offBits, static_cast<int32_t>(width), bitCount, height);
    return held;
  }
  fields->width = ToSigned32(in.Read32(kWidthOffset));
  const int32_t height = ToSigned32(in.Read32(kHeightOffset));
  fields->bitCount = in.Read16(kBitCountOffset);
  fields->compression = in.Read32(kCompressionOffset);
  // Rows stored as they are: no compression, or bit fields (3, and 6 with
  // alpha). A 16-byte header has no compression field: its rows are so.
  const uint32_t stored = fields->dibSize == kOs2Size ? 0 : fields->compression;
  if (stored == 0 || stored == 3 || stored == 6) {
    fields->rowsEnd =
        StatedRowsEnd(fields->offBits, fields->width, fields->bitCount, Magnitude(height));
  }
  if (fields->dibSize < kDibHeaderSize) {
    bool held = !in.ended;
    fields->colorsUsed = 0;
    return held;
  }
  fields->colorsUsed = in.Read32(kClrUsedOffset);
  return !in.ended;
}

int32_t MatchRecord(const Head& head, const BmpInfo* info, uint32_t* offBits,
                    BmpError* error) {
  // The fields up to biBitCount, all of them.
  if (head.size < kBitCountOffset + 2) {
    if (head.failed) return Fail(error, BmpErrorCode::kRead, 0, head.sysErrno);
    return Fail(error, BmpErrorCode::kTruncated);
  }
  FieldReader in{head, false};
  *offBits = in.Read32(kOffBitsOffset);
  if (*offBits < kBothHeadersSize) return Fail(error, BmpErrorCode::kPixelOffset, *offBits);
  const Depth* depth = DepthOf(info->format);
  bool same = ToSigned32(in.Read32(kWidthOffset)) == info->width &&
              ToSigned32(in.Read32(kHeightOffset)) == info->height && depth &&
              in.Read16(kBitCountOffset) == depth->bitCount;
  if (!same) return Fail(error, BmpErrorCode::kRecordMismatch);
  return 0;
}

bool WidthValid(int32_t width) { return width > 0; }

bool HeightValid(int32_t height) { return height != 0 && height != INT32_MIN; }

bool RowFits(int32_t format, int32_t width) { return RowBytes(format, width) <= INT32_MAX; }

int32_t CheckRecord(const BmpInfo* info, uint64_t headBytes, BmpError* error,
                    Geometry* geometry) {
  if (!WidthValid(info->width)) return Fail(error, BmpErrorCode::kWidth, info->width);
  if (!HeightValid(info->height)) return Fail(error, BmpErrorCode::kHeight, info->height);
  if (!DepthOf(info->format)) return Fail(error, BmpErrorCode::kBitCount, 0);
  if (!RowFits(info->format, info->width)) return Fail(error, BmpErrorCode::kTooLarge);
  int64_t row = RowBytes(info->format, info->width);
  if (info->bytesPerLine < row) {
    return Fail(error, BmpErrorCode::kStride, info->bytesPerLine);
  }
  if (GetImageSize(info) == 0) return Fail(error, BmpErrorCode::kTooLarge);
  // bfSize is the largest size the format can state.
  uint64_t rows = Magnitude(info->height);
  if (headBytes + rows * static_cast<uint64_t>(row) > UINT32_MAX) {
    return Fail(error, BmpErrorCode::kTooLarge);
  }
  geometry->rows = static_cast<size_t>(rows);
  geometry->rowSize = static_cast<size_t>(row);
  geometry->pixelBytes = static_cast<size_t>(PixelBytes(info->format, info->width));
  return 0;
}

size_t WrittenHeadBytes(int32_t format) {
  const Depth* depth = DepthOf(format);
  uint32_t entries = depth ? depth->tableEntries : 0;
  return kBothHeadersSize + size_t{entries} * kColorEntrySize;
}

size_t BuildHead(const BmpInfo* info, const Geometry& g, uint8_t* head) {
  // A checked record has a depth. The header states the rows that follow
  // it, |height| rows of the row size, whatever the stride.
  const Depth& depth = *DepthOf(info->format);
  uint32_t colorsUsed = depth.tableEntries;
  size_t offBits = WrittenHeadBytes(info->format);
  size_t imageSize = g.rows * g.rowSize;
  std::memset(head, 0, kMaxHeadBytes);
  std::memcpy(head, kSignature, sizeof kSignature);
  StoreLe32(head + kFileSizeOffset, static_cast<uint32_t>(offBits + imageSize));
  StoreLe32(head + kReservedOffset, kReserved);
  StoreLe32(head + kOffBitsOffset, static_cast<uint32_t>(offBits));
  StoreLe32(head + kDibOffset, kDibHeaderSize);
  StoreLe32(head + kWidthOffset, static_cast<uint32_t>(info->width));
  StoreLe32(head + kHeightOffset, static_cast<uint32_t>(info->height));
  StoreLe16(head + kPlanesOffset, kPlanes);
  StoreLe16(head + kBitCountOffset, depth.bitCount);
  StoreLe32(head + kCompressionOffset, kCompression);
  StoreLe32(head + kSizeImageOffset, static_cast<uint32_t>(imageSize));
  StoreLe32(head + kXPelsOffset, static_cast<uint32_t>(PelsPerMeter(info->resolutionX)));
  StoreLe32(head + kYPelsOffset, static_cast<uint32_t>(PelsPerMeter(info->resolutionY)));
  StoreLe32(head + kClrUsedOffset, colorsUsed);
  StoreLe32(head + kClrImportantOffset, kColorsImportant);
  // Grey ramp at 8 bits (entry i is i, i, i), black and white at 1 bit.
  for (uint32_t i = 0; i < colorsUsed; ++i) {
    size_t entry = kBothHeadersSize + size_t{i} * kColorEntrySize;
    head[entry] = head[entry + 1] = head[entry + 2] = static_cast<uint8_t>(i * depth.rampStep);
  }
  return offBits;
}

}  // namespace bmp_detail
