// bmp.cpp - header validation, pixel loading and writing of BMP files.
#include "bmp.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <sys/stat.h>
#endif

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "bmp_internal.h"

using bmp_detail::CheckedAdd;
using bmp_detail::CheckedMul;
using bmp_detail::LoadLe16;
using bmp_detail::LoadLe32;
using bmp_detail::RowBytes;
using bmp_detail::StoreLe16;
using bmp_detail::StoreLe32;
using bmp_detail::ToSigned16;
using bmp_detail::ToSigned32;

static_assert(sizeof(BmpInfo) == 24, "BmpInfo is six 32-bit fields");
static_assert(sizeof(float) == 4, "resolutions are single precision");

namespace {

constexpr char BmpSignature[2] = {'B', 'M'};         // bfType written
constexpr double BmpInchToMeter = 39.37007874015748;  // inches per metre
constexpr int32_t BmpFileHeaderSize = 14;  // BITMAPFILEHEADER
constexpr int32_t BmpDibHeaderSize = 40;   // biSize of BITMAPINFOHEADER
constexpr int32_t BmpReserve = 0;          // bfReserved1 and bfReserved2
constexpr int32_t BmpPlanesCount = 1;      // biPlanes
constexpr int32_t BmpCompressType = 0;     // biCompression: BI_RGB
[[maybe_unused]] constexpr int32_t BmpColorsCount = 0;  // not used
constexpr int32_t BmpImpColorsCount = 0;   // biClrImportant written

// Field offsets from the start of the file.
constexpr size_t kFileSizeOffset = 2;
constexpr size_t kReservedOffset = 6;
constexpr size_t kOffBitsOffset = 10;
constexpr size_t kDibOffset = BmpFileHeaderSize;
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
constexpr size_t kHeadersSize = kDibOffset + BmpDibHeaderSize;  // 54

constexpr uint32_t kColorEntrySize = 4;  // RGBQUAD
constexpr size_t kMaxColorTable = 256 * size_t{kColorEntrySize};
// bfSize is the largest size the format can state.
constexpr uint64_t kMaxFileSize = UINT32_MAX;
// Rows are written in blocks of about this size, and short rows read
// through a stream buffer of it: large enough that the calls cost little,
// small enough to stay in cache.
constexpr size_t kIoBlockBytes = size_t{1} << 18;
// Below this size a row costs more as a read call of its own than as a
// copy out of a stream buffer.
constexpr size_t kShortRowBytes = 4096;
// The largest object the platform can address, which bounds the buffer.
constexpr uint64_t kMaxBufferBytes = PTRDIFF_MAX;

// Closes the stream on every path out of a function that does not close it
// itself; the writer closes explicitly so that it can check the close.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

int32_t Fail(BmpError* error, BmpErrorCode code, int64_t value = 0,
             int32_t sysErrno = 0) {
  if (error) *error = BmpError{code, value, sysErrno};
  return -1;
}

int32_t Succeed(BmpError* error) {
  if (error) *error = BmpError{BmpErrorCode::kOk, 0, 0};
  return 0;
}

// Reads one header field into a holder whose missing bytes stay as they
// were, so a field beyond the end of the file reads as the holder's value.
struct FieldReader {
  FILE* file;
  bool ended;  // some field lacked bytes
  bool failed;
  int32_t sysErrno;

  void Read(uint8_t* holder, size_t size) {
    size_t got = std::fread(holder, 1, size, file);
    if (got == size) return;
    ended = true;
    if (std::ferror(file) && !failed) {
      failed = true;
      sysErrno = errno;
    }
  }

  uint32_t Read16() {
    uint8_t holder[2] = {0, 0};
    Read(holder, sizeof holder);
    return LoadLe16(holder);
  }

  uint32_t Read32() {
    uint8_t holder[4] = {0, 0, 0, 0};
    Read(holder, sizeof holder);
    return LoadLe32(holder);
  }

  // biWidth and biHeight go straight into the record: bytes that the file
  // lacks leave the caller's value in place.
  void ReadInto(int32_t* field) {
    uint8_t holder[4];
    StoreLe32(holder, static_cast<uint32_t>(*field));
    Read(holder, sizeof holder);
    *field = ToSigned32(LoadLe32(holder));
  }

  // A refusal on a short or failing file is reported as such: the fields
  // that failed a test were zeros standing in for missing bytes.
  int32_t Refuse(BmpError* error, BmpErrorCode code, int64_t value) const {
    if (failed) return Fail(error, BmpErrorCode::kRead, 0, sysErrno);
    if (ended) return Fail(error, BmpErrorCode::kTruncated);
    return Fail(error, code, value);
  }
};

bool IsSignature(const char* type) {
  static const char* const kSignatures[] = {"BM", "BA", "CI", "CP", "IC", "PT"};
  for (const char* s : kSignatures) {
    if (std::strcmp(type, s) == 0) return true;
  }
  return false;
}

uint32_t Magnitude(int32_t v) {
  return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

// Checks a record against the buffer it describes before any file is
// touched: a non-negative width, a height other than -2^31, a row size and
// stride that fit, and a buffer the platform can address. Gives the row
// size and the number of rows.
int32_t CheckRecord(const BmpInfo* info, BmpError* error, size_t* rowSize,
                    size_t* rows) {
  if (info->width < 0) return Fail(error, BmpErrorCode::kWidth, info->width);
  if (info->height == INT32_MIN) {
    return Fail(error, BmpErrorCode::kHeight, info->height);
  }
  int64_t row = RowBytes(info->format, info->width);
  if (row > INT32_MAX) return Fail(error, BmpErrorCode::kTooLarge);
  if (info->bytesPerLine < row) {
    return Fail(error, BmpErrorCode::kStride, info->bytesPerLine);
  }
  uint64_t area = static_cast<uint64_t>(Magnitude(info->height)) *
                  static_cast<uint64_t>(info->bytesPerLine);
  if (area > kMaxBufferBytes) return Fail(error, BmpErrorCode::kTooLarge);
  // No file whose bfSize can be stated holds more rows than this.
  uint64_t fileRows = static_cast<uint64_t>(Magnitude(info->height)) *
                      static_cast<uint64_t>(row);
  if (kHeadersSize + fileRows > kMaxFileSize) {
    return Fail(error, BmpErrorCode::kTooLarge);
  }
  *rowSize = static_cast<size_t>(row);
  *rows = Magnitude(info->height);
  return 0;
}

// The size of an open file and a seek to a field or the pixel area. Both
// reach past 2 GiB: off_t is 64 bits wide on POSIX hosts (the build asks
// for it on 32-bit ones), and Windows, whose long and fstat size are 32
// bits, has calls of its own for 64-bit sizes and offsets.
bool FileSize(FILE* file, uint64_t* size) {
#if defined(_WIN32)
  int64_t length = _filelengthi64(_fileno(file));
  if (length < 0) return false;
  *size = static_cast<uint64_t>(length);
#else
  struct stat st;
  if (fstat(fileno(file), &st) != 0) return false;
  *size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
#endif
  return true;
}

bool SeekTo(FILE* file, uint32_t offset) {
#if defined(_WIN32)
  return _fseeki64(file, static_cast<int64_t>(offset), SEEK_SET) == 0;
#elif defined(__unix__) || defined(__APPLE__)
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#else
  if (offset > LONG_MAX) return false;
  return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0;
#endif
}

// The buffer row that file row k fills: the file stores the bottom row
// first unless its height is negative.
size_t BufferRow(const BmpInfo* info, size_t rows, size_t k) {
  return info->height > 0 ? rows - 1 - k : k;
}

int32_t PelsPerMeter(float dpi) {
  if (!(dpi > 0.0f)) return 0;  // zero, negative and not-a-number
  double ppm = static_cast<double>(dpi) * BmpInchToMeter + 0.5;
  if (ppm >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(ppm);
}

int32_t BitCount(int32_t format) {
  switch (format) {
    case BmpFormat1Bit: return 1;
    case BmpFormat8Bit: return 8;
    case BmpFormat24Bit: return 24;
    case BmpFormat32Bit: return 32;
    default: return 0;
  }
}

// Reorders a 24- or 32-bit row into `scratch` `piecePixels` at a time and
// writes each piece; the last piece carries the row's zero padding.
bool WriteRowInPieces(FILE* file, uint8_t* scratch, size_t piecePixels,
                      const uint8_t* source, int32_t format, size_t pixels,
                      size_t padding) {
  size_t pixelSize = format == BmpFormat24Bit ? 3 : 4;
  for (size_t done = 0; done < pixels;) {
    size_t n = pixels - done < piecePixels ? pixels - done : piecePixels;
    bmp_detail::SaveRowPixels(scratch, source + done * pixelSize, format, n);
    size_t size = n * pixelSize;
    done += n;
    if (done == pixels) {
      std::memset(scratch + size, 0, padding);
      size += padding;
    }
    if (std::fwrite(scratch, 1, size, file) != size) return false;
  }
  return true;
}

}  // namespace

int32_t GetBytesPerLine(const BmpInfo* info) {
  int64_t row = RowBytes(info->format, info->width);
  return row > INT32_MAX ? 0 : static_cast<int32_t>(row);
}

int32_t GetBytesPerPixel(const BmpInfo* info) {
  switch (info->format) {
    case BmpFormat8Bit: return 1;
    case BmpFormat24Bit: return 3;
    case BmpFormat32Bit: return 4;
    default: return 0;
  }
}

int32_t BmpGetInfo(BmpInfo* info, const char* path) {
  return BmpGetInfo(info, path, nullptr);
}

int32_t BmpGetInfo(BmpInfo* info, const char* path, BmpError* error) {
  if (!info || !path) return Fail(error, BmpErrorCode::kNullArgument);
  File file(std::fopen(path, "rb"));
  if (!file) return Fail(error, BmpErrorCode::kOpen, 0, errno);
  FieldReader in{file.get(), false, false, 0};

  char type[3] = {0, 0, 0};
  in.Read(reinterpret_cast<uint8_t*>(type), 2);
  if (!IsSignature(type)) {
    // A file too short for the signature is truncated only if what it
    // holds could begin one.
    bool couldBegin = type[0] == 0 || std::strchr("BCIP", type[0]) != nullptr;
    if (!couldBegin) return Fail(error, BmpErrorCode::kSignature);
    return in.Refuse(error, BmpErrorCode::kSignature, 0);
  }

  uint32_t fileSize = in.Read32();
  if (fileSize == 0) return in.Refuse(error, BmpErrorCode::kFileSize, 0);
  in.Read32();  // bfReserved1, bfReserved2

  // The colour-table room and the pixel room are 32-bit differences that
  // the format takes as signed: a "negative" one is refused.
  uint32_t offBits = in.Read32();
  uint32_t tableRoom = offBits - static_cast<uint32_t>(kHeadersSize);
  if (ToSigned32(tableRoom) < 0) {
    return in.Refuse(error, BmpErrorCode::kPixelOffset, offBits);
  }
  if (ToSigned32(fileSize - offBits) < 0) {
    return in.Refuse(error, BmpErrorCode::kFileSize, fileSize);
  }

  uint32_t dibSize = in.Read32();
  if (dibSize != BmpDibHeaderSize) {
    return in.Refuse(error, BmpErrorCode::kHeaderSize, dibSize);
  }

  in.ReadInto(&info->width);
  in.ReadInto(&info->height);
  if (info->width <= 0) return in.Refuse(error, BmpErrorCode::kWidth, info->width);
  if (info->height == 0 || info->height == INT32_MIN) {
    return in.Refuse(error, BmpErrorCode::kHeight, info->height);
  }

  uint32_t planes = in.Read16();
  if (planes != BmpPlanesCount) {
    return in.Refuse(error, BmpErrorCode::kPlanes, planes);
  }

  int32_t bitCount = ToSigned16(in.Read16());
  int32_t format = BmpFormatNone;
  if (bitCount == 1) format = BmpFormat1Bit;
  if (bitCount == 8) format = BmpFormat8Bit;
  if (bitCount == 24) format = BmpFormat24Bit;
  if (bitCount == 32) format = BmpFormat32Bit;
  if (format == BmpFormatNone) {
    return in.Refuse(error, BmpErrorCode::kBitCount, bitCount);
  }
  int64_t rowSize = RowBytes(format, info->width);
  if (rowSize > INT32_MAX) return Fail(error, BmpErrorCode::kTooLarge);
  info->format = format;
  info->bytesPerLine = GetBytesPerLine(info);

  uint32_t compression = in.Read32();
  if (compression != BmpCompressType) {
    return in.Refuse(error, BmpErrorCode::kCompression, compression);
  }
  in.Read32();  // biSizeImage: many writers leave it 0

  int32_t xPels = ToSigned32(in.Read32());
  int32_t yPels = ToSigned32(in.Read32());
  info->resolutionX = static_cast<float>(static_cast<double>(xPels) / BmpInchToMeter);
  info->resolutionY = static_cast<float>(static_cast<double>(yPels) / BmpInchToMeter);

  // biClrUsed x 4 is compared modulo 2^32, as the field's own arithmetic
  // wraps. At 1 and 8 bits, 0 also stands for a full table of 2^bits.
  uint32_t colorsUsed = in.Read32();
  uint32_t fullTable = bitCount == 1 ? 2u : bitCount == 8 ? 256u : 0u;
  bool exact = colorsUsed * kColorEntrySize == tableRoom;
  bool full = colorsUsed == 0 && fullTable != 0 &&
              tableRoom == fullTable * kColorEntrySize;
  if (!exact && !full) {
    return in.Refuse(error, BmpErrorCode::kColorsUsed, colorsUsed);
  }
  uint32_t colorsImportant = in.Read32();
  if (colorsImportant != 0 && colorsImportant != colorsUsed &&
      !(full && colorsImportant == fullTable)) {
    return in.Refuse(error, BmpErrorCode::kColorsImportant, colorsImportant);
  }

  // The pixel area must be in the file, so that a small file cannot make
  // the caller allocate a large buffer.
  uint64_t area = static_cast<uint64_t>(Magnitude(info->height)) *
                  static_cast<uint64_t>(rowSize);
  uint64_t need = offBits + area;
  if (need > kMaxFileSize || area > kMaxBufferBytes) {
    return Fail(error, BmpErrorCode::kTooLarge);
  }
  uint64_t have = 0;
  if (!FileSize(file.get(), &have)) {
    return Fail(error, BmpErrorCode::kRead, 0, errno);
  }
  if (have < need) return Fail(error, BmpErrorCode::kTruncated);
  return Succeed(error);
}

int32_t BmpLoadImage(uint8_t* buffer, const BmpInfo* info, const char* path) {
  return BmpLoadImage(buffer, info, path, nullptr);
}

int32_t BmpLoadImage(uint8_t* buffer, const BmpInfo* info, const char* path,
                     BmpError* error) {
  if (!buffer || !info || !path) return Fail(error, BmpErrorCode::kNullArgument);
  if (info->width == 0) return Fail(error, BmpErrorCode::kWidth, 0);
  if (info->height == 0) return Fail(error, BmpErrorCode::kHeight, 0);
  size_t rowSize = 0;
  size_t rows = 0;
  if (CheckRecord(info, error, &rowSize, &rows) != 0) return -1;

  // Each row is read straight into the caller's buffer in one call, as a
  // stream buffer would only add a copy and split the reads; short rows go
  // through a large stream buffer instead. The buffer outlives the stream.
  std::unique_ptr<char[]> streamBuffer;
  if (rowSize < kShortRowBytes) streamBuffer.reset(new (std::nothrow) char[kIoBlockBytes]);
  File file(std::fopen(path, "rb"));
  if (!file) return Fail(error, BmpErrorCode::kOpen, 0, errno);
  if (streamBuffer) {
    std::setvbuf(file.get(), streamBuffer.get(), _IOFBF, kIoBlockBytes);
  } else {
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
  }
  uint8_t holder[4] = {0, 0, 0, 0};
  if (!SeekTo(file.get(), kOffBitsOffset) ||
      std::fread(holder, 1, sizeof holder, file.get()) != sizeof holder) {
    return Fail(error, BmpErrorCode::kTruncated);
  }
  uint32_t offBits = LoadLe32(holder);
  if (offBits < kHeadersSize) {
    return Fail(error, BmpErrorCode::kPixelOffset, offBits);
  }
  if (!SeekTo(file.get(), offBits)) return Fail(error, BmpErrorCode::kTruncated);

  size_t stride = static_cast<size_t>(info->bytesPerLine);
  size_t pixels = static_cast<size_t>(info->width);
  size_t pixelBytes = bmp_detail::PixelBytes(info->format, info->width);
  for (size_t k = 0; k < rows; ++k) {
    uint8_t* row = buffer + BufferRow(info, rows, k) * stride;
    // A 24-bit row's padding in the buffer keeps the caller's bytes: read
    // the whole file row in one call and put those bytes back.
    uint8_t keep[3];
    size_t padding = info->format == BmpFormat24Bit ? rowSize - pixelBytes : 0;
    std::memcpy(keep, row + pixelBytes, padding);
    if (std::fread(row, 1, rowSize, file.get()) != rowSize) {
      if (std::ferror(file.get())) {
        return Fail(error, BmpErrorCode::kRead, 0, errno);
      }
      return Fail(error, BmpErrorCode::kTruncated);
    }
    std::memcpy(row + pixelBytes, keep, padding);
    bmp_detail::LoadRowPixels(row, info->format, pixels);
  }
  return Succeed(error);
}

int32_t BmpSaveImage(const uint8_t* buffer, const BmpInfo* info,
                     const char* path) {
  return BmpSaveImage(buffer, info, path, nullptr);
}

int32_t BmpSaveImage(const uint8_t* buffer, const BmpInfo* info,
                     const char* path, BmpError* error) {
  if (!buffer || !info || !path) return Fail(error, BmpErrorCode::kNullArgument);
  size_t rowSize = 0;
  size_t rows = 0;
  if (CheckRecord(info, error, &rowSize, &rows) != 0) return -1;

  int32_t bitCount = BitCount(info->format);
  uint32_t colorsUsed = bitCount == 1 ? 2u : bitCount == 8 ? 256u : 0u;
  size_t tableSize = size_t{colorsUsed} * kColorEntrySize;
  size_t offBits = kHeadersSize + tableSize;
  // biSizeImage and bfSize are 32-bit fields: refuse what they cannot state.
  size_t imageSize = rows * static_cast<size_t>(info->bytesPerLine);
  size_t fileSize = 0;
  if (!CheckedAdd(offBits, imageSize, &fileSize) || fileSize > kMaxFileSize) {
    return Fail(error, BmpErrorCode::kTooLarge);
  }

  // Rows go out in blocks of whole rows, one write each: 24- and 32-bit
  // rows reordered into the block, whose padding bytes stay zero, 1- and
  // 8-bit rows copied whole. A 1- or 8-bit row the size of a block is
  // written straight from the caller's buffer, and a longer 24- or 32-bit
  // row is reordered and written a block at a time, so the writer's memory
  // stays one block whatever the width.
  std::unique_ptr<uint8_t[]> rowBuffer;
  bool reorder = info->format == BmpFormat24Bit || info->format == BmpFormat32Bit;
  bool direct = !reorder && rowSize >= kIoBlockBytes;
  bool pieces = reorder && rowSize > kIoBlockBytes;
  size_t pixelSize = static_cast<size_t>(GetBytesPerPixel(info));
  // Whole groups of eight pixels, the unit of the 24-bit kernel.
  size_t piecePixels = pieces ? kIoBlockBytes / pixelSize / 8 * 8 : 0;
  size_t blockRows = 1;
  size_t bufferSize = 0;
  if (pieces) {
    bufferSize = piecePixels * pixelSize + 3;  // room for the row's padding
  } else if (!direct && rowSize != 0) {
    blockRows = kIoBlockBytes / rowSize;
    if (blockRows == 0) blockRows = 1;
    if (blockRows > rows) blockRows = rows;
    bufferSize = blockRows * rowSize;
  }
  if (pieces || (!direct && rowSize != 0)) {
    rowBuffer.reset(new (std::nothrow) uint8_t[bufferSize]());
    if (!rowBuffer) return Fail(error, BmpErrorCode::kNoMemory);
  }

  uint8_t head[kHeadersSize + kMaxColorTable] = {};
  std::memcpy(head, BmpSignature, sizeof BmpSignature);
  StoreLe32(head + kFileSizeOffset, static_cast<uint32_t>(fileSize));
  StoreLe32(head + kReservedOffset, BmpReserve);
  StoreLe32(head + kOffBitsOffset, static_cast<uint32_t>(offBits));
  StoreLe32(head + kDibOffset, BmpDibHeaderSize);
  StoreLe32(head + kWidthOffset, static_cast<uint32_t>(info->width));
  StoreLe32(head + kHeightOffset, static_cast<uint32_t>(info->height));
  StoreLe16(head + kPlanesOffset, BmpPlanesCount);
  StoreLe16(head + kBitCountOffset, static_cast<uint32_t>(bitCount));
  StoreLe32(head + kCompressionOffset, BmpCompressType);
  StoreLe32(head + kSizeImageOffset, static_cast<uint32_t>(imageSize));
  StoreLe32(head + kXPelsOffset, static_cast<uint32_t>(PelsPerMeter(info->resolutionX)));
  StoreLe32(head + kYPelsOffset, static_cast<uint32_t>(PelsPerMeter(info->resolutionY)));
  StoreLe32(head + kClrUsedOffset, colorsUsed);
  StoreLe32(head + kClrImportantOffset, BmpImpColorsCount);
  // Grey ramp at 8 bits (entry i is i, i, i), black and white at 1 bit.
  uint32_t step = bitCount == 1 ? 255u : 1u;
  for (uint32_t i = 0; i < colorsUsed; ++i) {
    uint8_t* entry = head + kHeadersSize + size_t{i} * kColorEntrySize;
    entry[0] = entry[1] = entry[2] = static_cast<uint8_t>(i * step);
  }

  File file(std::fopen(path, "wb"));
  if (!file) return Fail(error, BmpErrorCode::kOpen, 0, errno);
  // Every write below is a block or a large row; a stream buffer would
  // only add a copy.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  if (std::fwrite(head, 1, offBits, file.get()) != offBits) {
    return Fail(error, BmpErrorCode::kWrite, 0, errno);
  }
  size_t stride = static_cast<size_t>(info->bytesPerLine);
  size_t pixels = static_cast<size_t>(info->width);
  size_t filled = 0;  // rows waiting in rowBuffer
  for (size_t k = 0; rowSize != 0 && k < rows; ++k) {
    const uint8_t* source = buffer + BufferRow(info, rows, k) * stride;
    if (pieces) {
      if (!WriteRowInPieces(file.get(), rowBuffer.get(), piecePixels, source,
                            info->format, pixels, rowSize - pixels * pixelSize)) {
        return Fail(error, BmpErrorCode::kWrite, 0, errno);
      }
      continue;
    }
    const uint8_t* out = source;
    size_t outSize = rowSize;
    if (!direct) {
      uint8_t* slot = rowBuffer.get() + filled * rowSize;
      if (reorder) {
        bmp_detail::SaveRowPixels(slot, source, info->format, pixels);
      } else {
        std::memcpy(slot, source, rowSize);
      }
      if (++filled < blockRows && k + 1 < rows) continue;
      out = rowBuffer.get();
      outSize = filled * rowSize;
      filled = 0;
    }
    if (std::fwrite(out, 1, outSize, file.get()) != outSize) {
      return Fail(error, BmpErrorCode::kWrite, 0, errno);
    }
  }
  if (std::fclose(file.release()) != 0) {
    return Fail(error, BmpErrorCode::kWrite, 0, errno);
  }
  return Succeed(error);
}

const char* BmpErrorName(BmpErrorCode code) {
  switch (code) {
    case BmpErrorCode::kOk: return "kOk";
    case BmpErrorCode::kNullArgument: return "kNullArgument";
    case BmpErrorCode::kOpen: return "kOpen";
    case BmpErrorCode::kRead: return "kRead";
    case BmpErrorCode::kWrite: return "kWrite";
    case BmpErrorCode::kSignature: return "kSignature";
    case BmpErrorCode::kFileSize: return "kFileSize";
    case BmpErrorCode::kPixelOffset: return "kPixelOffset";
    case BmpErrorCode::kHeaderSize: return "kHeaderSize";
    case BmpErrorCode::kWidth: return "kWidth";
    case BmpErrorCode::kHeight: return "kHeight";
    case BmpErrorCode::kPlanes: return "kPlanes";
    case BmpErrorCode::kBitCount: return "kBitCount";
    case BmpErrorCode::kCompression: return "kCompression";
    case BmpErrorCode::kColorsUsed: return "kColorsUsed";
    case BmpErrorCode::kColorsImportant: return "kColorsImportant";
    case BmpErrorCode::kTruncated: return "kTruncated";
    case BmpErrorCode::kTooLarge: return "kTooLarge";
    case BmpErrorCode::kStride: return "kStride";
    case BmpErrorCode::kNoMemory: return "kNoMemory";
  }
  return "unknown";
}

const char* BmpErrorText(const BmpError* error, char* text, size_t size) {
  if (!text || size == 0) return text;
  int64_t v = error ? error->value : 0;
  int sys = error ? error->sysErrno : 0;
  BmpErrorCode code = error ? error->code : BmpErrorCode::kOk;
  const char* fmt = nullptr;
  switch (code) {
    case BmpErrorCode::kOk: fmt = "success"; break;
    case BmpErrorCode::kNullArgument: fmt = "invalid argument"; break;
    case BmpErrorCode::kOpen:
    case BmpErrorCode::kRead:
    case BmpErrorCode::kWrite:
      if (sys != 0) {
        std::snprintf(text, size, "%s", std::strerror(sys));
        return text;
      }
      fmt = code == BmpErrorCode::kWrite ? "write failed" : "read failed";
      break;
    case BmpErrorCode::kSignature: fmt = "not a BMP file"; break;
    case BmpErrorCode::kFileSize: fmt = "bad file size %" PRId64 " in header"; break;
    case BmpErrorCode::kPixelOffset: fmt = "bad pixel data offset %" PRId64; break;
    case BmpErrorCode::kHeaderSize: fmt = "unsupported header size %" PRId64; break;
    case BmpErrorCode::kWidth: fmt = "invalid width %" PRId64; break;
    case BmpErrorCode::kHeight: fmt = "invalid height %" PRId64; break;
    case BmpErrorCode::kPlanes: fmt = "unsupported plane count %" PRId64; break;
    case BmpErrorCode::kBitCount: fmt = "unsupported %" PRId64 " bits per pixel"; break;
    case BmpErrorCode::kCompression: fmt = "unsupported compression %" PRId64; break;
    case BmpErrorCode::kColorsUsed:
      fmt = "colour table of %" PRId64 " entries does not match the pixel data offset";
      break;
    case BmpErrorCode::kColorsImportant:
      fmt = "bad important colour count %" PRId64;
      break;
    case BmpErrorCode::kTruncated: fmt = "file is truncated"; break;
    case BmpErrorCode::kTooLarge: fmt = "image too large"; break;
    case BmpErrorCode::kStride: fmt = "bytes per line %" PRId64 " below the row size"; break;
    case BmpErrorCode::kNoMemory: fmt = "out of memory"; break;
  }
  if (!fmt) fmt = "unknown error";
  // Every format above takes at most the one value; extra arguments are
  // ignored by printf.
  // cppcheck-suppress wrongPrintfScanfArgNum
  std::snprintf(text, size, fmt, v);
  return text;
}
