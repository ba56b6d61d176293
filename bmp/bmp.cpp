// bmp.cpp - header validation, pixel loading and writing of BMP files.
#include "bmp.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <sys/stat.h>
#endif
#if defined(__unix__)
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "bmp_internal.h"

using bmp_detail::CheckedAdd;
using bmp_detail::CheckedMul;
using bmp_detail::LoadLe16;
using bmp_detail::LoadLe32;
using bmp_detail::PixelBytes;
using bmp_detail::RowBytes;
using bmp_detail::StoreLe16;
using bmp_detail::StoreLe32;
using bmp_detail::ToSigned32;

static_assert(sizeof(BmpInfo) == 24, "BmpInfo is six 32-bit fields");
static_assert(sizeof(float) == 4, "resolutions are single precision");
static_assert(sizeof(BmpColor) == 4, "BmpColor is an RGBQUAD");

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
constexpr size_t kMaxHeadBytes = kHeadersSize + kMaxColorTable;
// bfSize is the largest size the format can state.
constexpr uint64_t kMaxFileSize = UINT32_MAX;
// The writer's block and the loader's stream buffer for short rows: large
// enough that the system calls cost little, small enough to stay in cache.
constexpr size_t kBlockBytes = size_t{1} << 18;
constexpr size_t kStreamBufferBytes = kBlockBytes;
static_assert(kBlockBytes >= kMaxHeadBytes, "the headers fit the first block");
// Below this size a row costs more as a read call of its own than as a
// copy out of a stream buffer.
constexpr size_t kShortRowBytes = 4096;
// The largest object the platform can address, which bounds the buffer.
constexpr uint64_t kMaxBufferBytes = PTRDIFF_MAX;

#if defined(__unix__)
// Rows go between the file's descriptor and the caller's buffer through
// vectored calls, one entry per row, so no stream buffer copies them.
// Entries in one call: the system's limit, which POSIX puts at 16 or more,
// up to 1024 (16 KiB of entries on the stack).
#if defined(IOV_MAX) && IOV_MAX < 1024
constexpr size_t kMaxVectors = IOV_MAX;
#elif defined(IOV_MAX)
constexpr size_t kMaxVectors = 1024;
#else
constexpr size_t kMaxVectors = 16;
#endif
// Bytes in one call: the loader exchanges red and blue in the rows of a
// call while they are still in cache, and one very large write was slower
// than many of this size on ext4.
constexpr size_t kVectorBatchBytes = kBlockBytes;
#endif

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

// biCompression 4 and 5: a whole JPEG or PNG image stands for the rows.
constexpr uint32_t kCompressionJpeg = 4;
constexpr uint32_t kCompressionPng = 5;

bool IsEmbeddedCompression(uint32_t compression) {
  return compression == kCompressionJpeg || compression == kCompressionPng;
}

uint32_t Magnitude(int32_t v) {
  return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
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

// The writer's colour table: two entries at 1 bit, 256 at 8, none otherwise.
uint32_t ColorsUsed(int32_t format) {
  if (format == BmpFormat1Bit) return 2;
  if (format == BmpFormat8Bit) return 256;
  return 0;
}

// What the writer puts before the rows: the headers and the colour table.
size_t WrittenHeadBytes(int32_t format) {
  return kHeadersSize + size_t{ColorsUsed(format)} * kColorEntrySize;
}

// What a checked record gives the loader and the writer.
struct Geometry {
  size_t rows;        // |height|
  size_t rowSize;     // bytes of a row in the file
  size_t pixelBytes;  // bytes of a row that hold pixels
};

// The one check of a record, for the loader, the writer and the reader's
// last step, made before any file is opened or created: a record is refused
// with the reason that the reader gives for such a header. `headBytes` is
// what the file holds before its rows (bfOffBits), so that bfSize can state
// the whole file.
int32_t CheckRecord(const BmpInfo* info, uint64_t headBytes, BmpError* error,
                    Geometry* geometry) {
  if (info->width <= 0) return Fail(error, BmpErrorCode::kWidth, info->width);
  if (info->height == 0 || info->height == INT32_MIN) {
    return Fail(error, BmpErrorCode::kHeight, info->height);
  }
  if (BitCount(info->format) == 0) return Fail(error, BmpErrorCode::kBitCount, 0);
  int64_t row = RowBytes(info->format, info->width);
  if (row > INT32_MAX) return Fail(error, BmpErrorCode::kTooLarge);
  if (info->bytesPerLine < row) {
    return Fail(error, BmpErrorCode::kStride, info->bytesPerLine);
  }
  if (GetImageSize(info) == 0) return Fail(error, BmpErrorCode::kTooLarge);
  uint64_t rows = Magnitude(info->height);
  if (headBytes + rows * static_cast<uint64_t>(row) > kMaxFileSize) {
    return Fail(error, BmpErrorCode::kTooLarge);
  }
  geometry->rows = static_cast<size_t>(rows);
  geometry->rowSize = static_cast<size_t>(row);
  geometry->pixelBytes = static_cast<size_t>(PixelBytes(info->format, info->width));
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
  // A stream without a descriptor (fmemopen) has its end found by a seek;
  // the reader seeks to its fields anyway.
  if (fileno(file) < 0) {
    if (fseeko(file, 0, SEEK_END) != 0) return false;
    off_t end = ftello(file);
    if (end < 0) return false;
    *size = static_cast<uint64_t>(end);
    return true;
  }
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

// Whether a header of another size is one of the 40-byte kind's longer
// versions (52, 56, 108, 124 bytes, which keep biCompression where it is)
// that holds a JPEG or PNG image: such a file is named by its compression,
// which no converter reads, rather than by its header size, which one
// does. Gives the compression; false when the file ends before it.
bool HoldsEmbeddedImage(FILE* file, uint32_t dibSize, uint32_t* compression) {
  if (dibSize != 52 && dibSize != 56 && dibSize != 108 && dibSize != 124) return false;
  uint8_t holder[4];
  if (!SeekTo(file, static_cast<uint32_t>(kCompressionOffset))) return false;
  if (std::fread(holder, 1, sizeof holder, file) != sizeof holder) return false;
  *compression = LoadLe32(holder);
  return IsEmbeddedCompression(*compression);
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

// The two headers and the colour table of a checked record, as the writer
// writes them, into the first kMaxHeadBytes of `head`; gives their size,
// bfOffBits. The header states the rows that follow it, |height| rows of
// the row size, whatever the stride.
size_t BuildHead(const BmpInfo* info, const Geometry& g, uint8_t* head) {
  uint32_t colorsUsed = ColorsUsed(info->format);
  size_t offBits = WrittenHeadBytes(info->format);
  size_t imageSize = g.rows * g.rowSize;
  std::memset(head, 0, kMaxHeadBytes);
  std::memcpy(head, BmpSignature, sizeof BmpSignature);
  StoreLe32(head + kFileSizeOffset, static_cast<uint32_t>(offBits + imageSize));
  StoreLe32(head + kReservedOffset, BmpReserve);
  StoreLe32(head + kOffBitsOffset, static_cast<uint32_t>(offBits));
  StoreLe32(head + kDibOffset, BmpDibHeaderSize);
  StoreLe32(head + kWidthOffset, static_cast<uint32_t>(info->width));
  StoreLe32(head + kHeightOffset, static_cast<uint32_t>(info->height));
  StoreLe16(head + kPlanesOffset, BmpPlanesCount);
  StoreLe16(head + kBitCountOffset, static_cast<uint32_t>(BitCount(info->format)));
  StoreLe32(head + kCompressionOffset, BmpCompressType);
  StoreLe32(head + kSizeImageOffset, static_cast<uint32_t>(imageSize));
  StoreLe32(head + kXPelsOffset, static_cast<uint32_t>(PelsPerMeter(info->resolutionX)));
  StoreLe32(head + kYPelsOffset, static_cast<uint32_t>(PelsPerMeter(info->resolutionY)));
  StoreLe32(head + kClrUsedOffset, colorsUsed);
  StoreLe32(head + kClrImportantOffset, BmpImpColorsCount);
  // Grey ramp at 8 bits (entry i is i, i, i), black and white at 1 bit.
  uint32_t step = colorsUsed == 2 ? 255u : 1u;
  for (uint32_t i = 0; i < colorsUsed; ++i) {
    size_t entry = kHeadersSize + size_t{i} * kColorEntrySize;
    head[entry] = head[entry + 1] = head[entry + 2] = static_cast<uint8_t>(i * step);
  }
  return offBits;
}

#if defined(__unix__)
// Whether `more` bytes join a call's `bytes` within kVectorBatchBytes; a
// first row longer than that makes a call of its own.
bool FitsBatch(size_t bytes, size_t more) {
  return bytes <= kVectorBatchBytes && more <= kVectorBatchBytes - bytes;
}

// Writes all of `size` bytes at `at` through a descriptor; a call may stop
// short, and the next goes on from there.
bool WriteAt(int fd, const uint8_t* bytes, size_t size, uint64_t at) {
  while (size > 0) {
    ssize_t put = pwrite(fd, bytes, size, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<size_t>(put);
    at += static_cast<uint64_t>(put);
  }
  return true;
}

// The same for a list of entries, which it uses up.
bool WriteVectorsAt(int fd, iovec* vectors, size_t count, uint64_t at) {
  while (count > 0) {
    ssize_t put = pwritev(fd, vectors, static_cast<int>(count), static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += static_cast<uint64_t>(put);
    count = bmp_detail::DropDone(&vectors, count, static_cast<size_t>(put));
  }
  return true;
}
#endif

// Where the writer's bytes go: through the stream, or, with `fd` set,
// through its descriptor at offset `at`, which follows what was written.
struct Sink {
  FILE* file;
  int fd;
  uint64_t at;

  bool Write(const uint8_t* bytes, size_t size) {
#if defined(__unix__)
    if (fd >= 0) {
      if (!WriteAt(fd, bytes, size, at)) return false;
      at += size;
      return true;
    }
#endif
    return std::fwrite(bytes, 1, size, file) == size;
  }
};

// Gathers the bytes of the file into a block and writes the block whole,
// so that the system sees few large writes and the writer's memory is one
// block whatever the width of a row.
struct BlockWriter {
  Sink* sink;
  uint8_t* block;
  size_t used;

  bool Flush() {
    size_t size = used;
    used = 0;
    return sink->Write(block, size);
  }

  // Room for at least `size` bytes, writing the block out if need be.
  bool MakeRoom(size_t size) { return kBlockBytes - used >= size || Flush(); }

  // Appends one row of the file: a 1- or 8-bit row as the buffer holds it,
  // padding included; a 24- or 32-bit row reordered straight into the
  // block, then zero padding. A row longer than the room left is split at
  // a pixel.
  bool AppendRow(const uint8_t* source, int32_t format, const Geometry& g) {
    bool reorder = format == BmpFormat24Bit || format == BmpFormat32Bit;
    size_t unit = format == BmpFormat24Bit ? 3 : format == BmpFormat32Bit ? 4 : 1;
    size_t units = reorder ? g.pixelBytes / unit : g.rowSize;
    for (size_t done = 0; done < units;) {
      if (!MakeRoom(unit)) return false;
      size_t fit = (kBlockBytes - used) / unit;
      size_t n = units - done < fit ? units - done : fit;
      if (reorder) {
        bmp_detail::SaveRowPixels(block + used, source + done * unit, format, n);
      } else {
        std::memcpy(block + used, source + done, n);
      }
      used += n * unit;
      done += n;
    }
    size_t padding = reorder ? g.rowSize - g.pixelBytes : 0;
    if (!MakeRoom(padding)) return false;
    std::memset(block + used, 0, padding);
    used += padding;
    return true;
  }
};

#if defined(__unix__)
// The headers, then 1- or 8-bit rows straight from the buffer as it holds
// them, padding included, one entry per row, at the sink's offset.
bool WriteRowsVectored(const uint8_t* buffer, const BmpInfo* info, const Geometry& g,
                       const uint8_t* head, size_t headBytes, Sink* sink) {
  size_t stride = static_cast<size_t>(info->bytesPerLine);
  iovec vectors[kMaxVectors];
  size_t count = 0;
  size_t bytes = headBytes;
  vectors[count++] = {const_cast<uint8_t*>(head), headBytes};
  for (size_t k = 0; k < g.rows;) {
    while (k < g.rows && count < kMaxVectors &&
           (count == 0 || FitsBatch(bytes, g.rowSize))) {
      const uint8_t* row = buffer + BufferRow(info, g.rows, k) * stride;
      vectors[count++] = {const_cast<uint8_t*>(row), g.rowSize};
      bytes += g.rowSize;
      ++k;
    }
    if (!WriteVectorsAt(sink->fd, vectors, count, sink->at)) return false;
    sink->at += bytes;
    count = 0;
    bytes = 0;
  }
  return true;
}

// Hands the writer the stream's descriptor, at the stream's position once
// what the stream buffers is written: `sink` keeps the stream when there is
// no descriptor, no position (a pipe) or an append mode, whose writes go to
// the end wherever the offset is. False when the flush fails.
bool TakeDescriptor(FILE* file, Sink* sink) {
  if (std::fflush(file) != 0) return false;
  int fd = fileno(file);
  if (fd < 0) return true;
  off_t position = ftello(file);
  int flags = fcntl(fd, F_GETFL);
  if (position < 0 || flags < 0 || (flags & O_APPEND) != 0) return true;
  sink->fd = fd;
  sink->at = static_cast<uint64_t>(position);
  return true;
}
#endif

// Leaves the stream after what went through its descriptor.
int32_t EndAtSink(const Sink& sink, BmpError* error) {
#if defined(__unix__)
  if (sink.fd >= 0 && fseeko(sink.file, static_cast<off_t>(sink.at), SEEK_SET) != 0) {
    return Fail(error, BmpErrorCode::kWrite, 0, errno);
  }
#else
  static_cast<void>(sink);
  static_cast<void>(error);
#endif
  return 0;
}

// The whole file, headers first, from the stream's position on, through
// `block` (kBlockBytes); a checked record gives `g`. Through a descriptor,
// the stream is left after the file, as writes through it would leave it.
int32_t WriteImage(const uint8_t* buffer, const BmpInfo* info, const Geometry& g,
                   uint8_t* block, FILE* file, BmpError* error) {
  // The headers open the first block.
  size_t offBits = BuildHead(info, g, block);
  Sink sink{file, -1, 0};
#if defined(__unix__)
  if (!TakeDescriptor(file, &sink)) return Fail(error, BmpErrorCode::kWrite, 0, errno);
  bool plainRows = info->format == BmpFormat1Bit || info->format == BmpFormat8Bit;
  if (sink.fd >= 0 && plainRows) {
    if (!WriteRowsVectored(buffer, info, g, block, offBits, &sink)) {
      return Fail(error, BmpErrorCode::kWrite, 0, errno);
    }
    return EndAtSink(sink, error);
  }
#endif
  BlockWriter out{&sink, block, offBits};
  size_t stride = static_cast<size_t>(info->bytesPerLine);
  for (size_t k = 0; k < g.rows; ++k) {
    const uint8_t* source = buffer + BufferRow(info, g.rows, k) * stride;
    if (!out.AppendRow(source, info->format, g)) {
      return Fail(error, BmpErrorCode::kWrite, 0, errno);
    }
  }
  if (!out.Flush()) return Fail(error, BmpErrorCode::kWrite, 0, errno);
  return EndAtSink(sink, error);
}

// The rows through the stream, which is at the first of them: one read per
// row, straight into the buffer when the stream is unbuffered.
int32_t ReadRowsFromStream(uint8_t* buffer, const BmpInfo* info, const Geometry& g,
                           FILE* stream, BmpError* error) {
  size_t stride = static_cast<size_t>(info->bytesPerLine);
  size_t pixels = static_cast<size_t>(info->width);
  for (size_t k = 0; k < g.rows; ++k) {
    uint8_t* row = buffer + BufferRow(info, g.rows, k) * stride;
    // A 24-bit row's padding in the buffer keeps the caller's bytes: read
    // the whole file row in one call and put those bytes back.
    uint8_t keep[3];
    size_t padding = info->format == BmpFormat24Bit ? g.rowSize - g.pixelBytes : 0;
    std::memcpy(keep, row + g.pixelBytes, padding);
    if (std::fread(row, 1, g.rowSize, stream) != g.rowSize) {
      if (std::ferror(stream)) return Fail(error, BmpErrorCode::kRead, 0, errno);
      return Fail(error, BmpErrorCode::kTruncated);
    }
    std::memcpy(row + g.pixelBytes, keep, padding);
    bmp_detail::LoadRowPixels(row, info->format, pixels);
  }
  return 0;
}

// A read that gave less than asked: the system's error, or the file's end.
int32_t ShortRead(FILE* file, BmpError* error) {
  if (std::ferror(file)) return Fail(error, BmpErrorCode::kRead, 0, errno);
  return Fail(error, BmpErrorCode::kTruncated);
}

// The loader's preamble: the file's headers must state the record's
// format, width and height, so that a record made for another file is
// refused rather than filled with unrelated bytes. Gives bfOffBits. The
// fields up to biBitCount come in one read.
int32_t CheckFileAgainstRecord(FILE* file, const BmpInfo* info, uint32_t* offBits,
                               BmpError* error) {
  uint8_t head[kBitCountOffset + 2];
  if (!SeekTo(file, 0)) return Fail(error, BmpErrorCode::kRead, 0, errno);
  if (std::fread(head, 1, sizeof head, file) != sizeof head) return ShortRead(file, error);
  *offBits = LoadLe32(head + kOffBitsOffset);
  if (*offBits < kHeadersSize) return Fail(error, BmpErrorCode::kPixelOffset, *offBits);
  bool same = ToSigned32(LoadLe32(head + kWidthOffset)) == info->width &&
              ToSigned32(LoadLe32(head + kHeightOffset)) == info->height &&
              LoadLe16(head + kBitCountOffset) == static_cast<uint32_t>(BitCount(info->format));
  if (!same) return Fail(error, BmpErrorCode::kRecordMismatch);
  return 0;
}

#if defined(__unix__)
// Fills the entries from `at` on; a call may stop short (a signal, the
// system's cap on one call), and the next goes on from there.
int32_t ReadVectors(int fd, iovec* vectors, size_t count, uint64_t at, BmpError* error) {
  while (count > 0) {
    ssize_t got = preadv(fd, vectors, static_cast<int>(count), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(error, BmpErrorCode::kRead, 0, errno);
    if (got == 0) return Fail(error, BmpErrorCode::kTruncated);
    at += static_cast<uint64_t>(got);
    count = bmp_detail::DropDone(&vectors, count, static_cast<size_t>(got));
  }
  return 0;
}

// The rows from the stream's descriptor at bfOffBits, straight into the
// buffer: one entry per row, bottom row last in a bottom-up file's calls,
// and a 24-bit row's padding into a scratch entry that all rows share, so
// that the caller's padding bytes are never written. A call's rows are
// reordered while they are in cache. The descriptor's offset is not used,
// and the stream is left after the rows, as a read through it would be.
int32_t ReadRowsVectored(uint8_t* buffer, const BmpInfo* info, const Geometry& g,
                         uint32_t offBits, FILE* stream, int fd, BmpError* error) {
  size_t stride = static_cast<size_t>(info->bytesPerLine);
  size_t pixels = static_cast<size_t>(info->width);
  bool scratchPadding = info->format == BmpFormat24Bit && g.rowSize > g.pixelBytes;
  size_t intoBuffer = scratchPadding ? g.pixelBytes : g.rowSize;
  size_t entriesPerRow = scratchPadding ? 2 : 1;
  uint8_t scratch[3];
  iovec vectors[kMaxVectors];
  uint64_t at = offBits;
  for (size_t k = 0; k < g.rows;) {
    size_t first = k;
    size_t count = 0;
    size_t bytes = 0;
    // At least one row a call, however long.
    while (k < g.rows && count + entriesPerRow <= kMaxVectors &&
           (count == 0 || FitsBatch(bytes, g.rowSize))) {
      vectors[count++] = {buffer + BufferRow(info, g.rows, k) * stride, intoBuffer};
      if (scratchPadding) vectors[count++] = {scratch, g.rowSize - g.pixelBytes};
      bytes += g.rowSize;
      ++k;
    }
    if (ReadVectors(fd, vectors, count, at, error) != 0) return -1;
    at += bytes;
    for (size_t j = first; j < k; ++j) {
      bmp_detail::LoadRowPixels(buffer + BufferRow(info, g.rows, j) * stride, info->format,
                                pixels);
    }
  }
  if (fseeko(stream, static_cast<off_t>(at), SEEK_SET) != 0) {
    return Fail(error, BmpErrorCode::kRead, 0, errno);
  }
  return 0;
}
#endif

// Whether the rows of `stream` go through its descriptor rather than the
// stream: there must be one (a memory stream has none).
bool HasRowDescriptor(FILE* stream) {
#if defined(__unix__)
  return fileno(stream) >= 0;
#else
  static_cast<void>(stream);
  return false;
#endif
}

// The rows of a checked record into `buffer`, top row first and reordered,
// from bfOffBits: through the descriptor at that offset, or through the
// stream once it is there.
int32_t ReadRows(uint8_t* buffer, const BmpInfo* info, const Geometry& g, uint32_t offBits,
                 FILE* stream, BmpError* error) {
#if defined(__unix__)
  if (HasRowDescriptor(stream)) {
    return ReadRowsVectored(buffer, info, g, offBits, stream, fileno(stream), error);
  }
#endif
  if (!SeekTo(stream, offBits)) return Fail(error, BmpErrorCode::kRead, 0, errno);
  return ReadRowsFromStream(buffer, info, g, stream, error);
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

int32_t GetPixelBytesPerLine(const BmpInfo* info) {
  if (info->width <= 0 || GetBytesPerLine(info) == 0) return 0;
  return static_cast<int32_t>(PixelBytes(info->format, info->width));
}

size_t GetImageSize(const BmpInfo* info) {
  if (info->bytesPerLine < 0) return 0;
  uint64_t size = static_cast<uint64_t>(Magnitude(info->height)) *
                  static_cast<uint64_t>(info->bytesPerLine);
  return size > kMaxBufferBytes ? 0 : static_cast<size_t>(size);
}

int32_t BmpGetInfo(BmpInfo* info, const char* path) {
  return BmpGetInfo(info, path, nullptr);
}

int32_t BmpGetInfo(BmpInfo* info, const char* path, BmpError* error) {
  if (!info || !path) return Fail(error, BmpErrorCode::kNullArgument);
  File file(std::fopen(path, "rb"));
  if (!file) return Fail(error, BmpErrorCode::kOpen, 0, errno);
  return BmpGetInfoFromStream(info, file.get(), error);
}

int32_t BmpGetInfoFromStream(BmpInfo* info, std::FILE* stream, BmpError* error) {
  if (!info || !stream) return Fail(error, BmpErrorCode::kNullArgument);
  if (!SeekTo(stream, 0)) return Fail(error, BmpErrorCode::kRead, 0, errno);
  FieldReader in{stream, false, false, 0};

  char type[3] = {0, 0, 0};
  in.Read(reinterpret_cast<uint8_t*>(type), 2);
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
  uint32_t fileSize = in.Read32();
  in.Read32();  // bfReserved1, bfReserved2
  uint32_t offBits = in.Read32();
  uint32_t dibSize = in.Read32();
  if (dibSize != BmpDibHeaderSize) {
    uint32_t compression = 0;
    if (HoldsEmbeddedImage(stream, dibSize, &compression)) {
      return Fail(error, BmpErrorCode::kCompression, compression);
    }
    return in.Refuse(error, BmpErrorCode::kHeaderSize, dibSize);
  }
  if (fileSize == 0) return in.Refuse(error, BmpErrorCode::kFileSize, 0);

  // Both fields are unsigned: the pixels start after the two headers and
  // within the size the file states, which may reach 4 GiB - 1.
  if (offBits < kHeadersSize) return in.Refuse(error, BmpErrorCode::kPixelOffset, offBits);
  if (fileSize < offBits) return in.Refuse(error, BmpErrorCode::kFileSize, fileSize);
  uint32_t tableRoom = offBits - static_cast<uint32_t>(kHeadersSize);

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

  // biBitCount is an unsigned 16-bit count: a refusal names it as the file
  // holds it, 65535 and not -1.
  uint32_t bitCount = in.Read16();
  int32_t format = BmpFormatNone;
  if (bitCount == 1) format = BmpFormat1Bit;
  if (bitCount == 8) format = BmpFormat8Bit;
  if (bitCount == 24) format = BmpFormat24Bit;
  if (bitCount == 32) format = BmpFormat32Bit;
  if (format == BmpFormatNone) {
    // A JPEG or PNG image in place of the rows has no bit count (0): its
    // compression, the next field, says why the file is refused.
    FieldReader next = in;
    uint32_t compression = next.Read32();
    if (!next.ended && IsEmbeddedCompression(compression)) {
      return Fail(error, BmpErrorCode::kCompression, compression);
    }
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

  // The sizes must fit the format and the address space, as the loader and
  // the writer demand, and the pixel area must be in the file, so that a
  // small file cannot make the caller allocate a large buffer.
  Geometry g{};
  if (CheckRecord(info, offBits, error, &g) != 0) return -1;
  uint64_t need = offBits + static_cast<uint64_t>(g.rows) * g.rowSize;
  uint64_t have = 0;
  if (!FileSize(stream, &have)) return Fail(error, BmpErrorCode::kRead, 0, errno);
  if (have < need) return Fail(error, BmpErrorCode::kTruncated);
  return Succeed(error);
}

int32_t BmpLoadImage(uint8_t* buffer, const BmpInfo* info, const char* path) {
  return BmpLoadImage(buffer, info, path, nullptr);
}

int32_t BmpLoadImage(uint8_t* buffer, const BmpInfo* info, const char* path,
                     BmpError* error) {
  if (!buffer || !info || !path) return Fail(error, BmpErrorCode::kNullArgument);
  // The record is judged before the file is opened.
  Geometry g{};
  if (CheckRecord(info, kHeadersSize, error, &g) != 0) return -1;

  // Rows that go through the stream are read straight into the caller's
  // buffer in one call each, as a stream buffer would only add a copy and
  // split the reads; short rows go through a large stream buffer instead,
  // declared first so that it outlives the stream. Rows that go through the
  // descriptor leave the stream one header field, which its own buffer serves.
  std::unique_ptr<char[]> streamBuffer;
  File file(std::fopen(path, "rb"));
  if (!file) return Fail(error, BmpErrorCode::kOpen, 0, errno);
  if (!HasRowDescriptor(file.get()) && g.rowSize < kShortRowBytes) {
    streamBuffer.reset(new (std::nothrow) char[kStreamBufferBytes]);
  }
  if (streamBuffer) {
    std::setvbuf(file.get(), streamBuffer.get(), _IOFBF, kStreamBufferBytes);
  } else if (!HasRowDescriptor(file.get())) {
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
  }
  return BmpLoadImageFromStream(buffer, info, file.get(), error);
}

int32_t BmpLoadImageFromStream(uint8_t* buffer, const BmpInfo* info, std::FILE* stream,
                               BmpError* error) {
  if (!buffer || !info || !stream) return Fail(error, BmpErrorCode::kNullArgument);
  // The smallest file that holds the rows has no colour table.
  Geometry g{};
  if (CheckRecord(info, kHeadersSize, error, &g) != 0) return -1;
  uint32_t offBits = 0;
  if (CheckFileAgainstRecord(stream, info, &offBits, error) != 0) return -1;
  if (ReadRows(buffer, info, g, offBits, stream, error) != 0) return -1;
  return Succeed(error);
}

int32_t BmpGetColorTable(BmpColor* colors, uint32_t capacity, uint32_t* count,
                         const char* path) {
  return BmpGetColorTable(colors, capacity, count, path, nullptr);
}

int32_t BmpGetColorTable(BmpColor* colors, uint32_t capacity, uint32_t* count,
                         const char* path, BmpError* error) {
  // 0 on every failure, a missing table or path among them.
  if (count) *count = 0;
  if (!colors || !count || !path) return Fail(error, BmpErrorCode::kNullArgument);
  File file(std::fopen(path, "rb"));
  if (!file) return Fail(error, BmpErrorCode::kOpen, 0, errno);
  return BmpGetColorTableFromStream(colors, capacity, count, file.get(), error);
}

int32_t BmpGetColorTableFromStream(BmpColor* colors, uint32_t capacity, uint32_t* count,
                                   std::FILE* stream, BmpError* error) {
  if (count) *count = 0;
  if (!colors || !count || !stream) return Fail(error, BmpErrorCode::kNullArgument);
  // Only the table of a file whose headers pass is read. Those headers
  // put it between them and bfOffBits, which the file holds.
  BmpInfo info{};
  if (BmpGetInfoFromStream(&info, stream, error) != 0) return -1;
  uint8_t holder[4] = {0, 0, 0, 0};
  if (!SeekTo(stream, kOffBitsOffset)) return Fail(error, BmpErrorCode::kRead, 0, errno);
  if (std::fread(holder, 1, sizeof holder, stream) != sizeof holder) {
    return ShortRead(stream, error);
  }
  uint32_t entries = (LoadLe32(holder) - static_cast<uint32_t>(kHeadersSize)) / kColorEntrySize;
  uint32_t wanted = entries < capacity ? entries : capacity;
  if (!SeekTo(stream, kHeadersSize)) return Fail(error, BmpErrorCode::kRead, 0, errno);
  // BmpColor is an RGBQUAD byte for byte, so the entries come in one read.
  size_t tableBytes = size_t{wanted} * kColorEntrySize;
  if (std::fread(colors, 1, tableBytes, stream) != tableBytes) return ShortRead(stream, error);
  *count = wanted;
  return Succeed(error);
}

int32_t BmpSaveImage(const uint8_t* buffer, const BmpInfo* info,
                     const char* path) {
  return BmpSaveImage(buffer, info, path, nullptr);
}

int32_t BmpSaveImage(const uint8_t* buffer, const BmpInfo* info,
                     const char* path, BmpError* error) {
  if (!buffer || !info || !path) return Fail(error, BmpErrorCode::kNullArgument);
  // Nothing is created for a record or a block that would fail.
  Geometry g{};
  if (CheckRecord(info, WrittenHeadBytes(info->format), error, &g) != 0) return -1;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlockBytes]);
  if (!block) return Fail(error, BmpErrorCode::kNoMemory);

  File file(std::fopen(path, "wb"));
  if (!file) return Fail(error, BmpErrorCode::kOpen, 0, errno);
  // Every write is a whole block: a stream buffer would only add a copy.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  if (WriteImage(buffer, info, g, block.get(), file.get(), error) != 0) return -1;
  if (std::fclose(file.release()) != 0) {
    return Fail(error, BmpErrorCode::kWrite, 0, errno);
  }
  return Succeed(error);
}

int32_t BmpSaveImageToStream(const uint8_t* buffer, const BmpInfo* info, std::FILE* stream,
                             BmpError* error) {
  if (!buffer || !info || !stream) return Fail(error, BmpErrorCode::kNullArgument);
  Geometry g{};
  if (CheckRecord(info, WrittenHeadBytes(info->format), error, &g) != 0) return -1;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlockBytes]);
  if (!block) return Fail(error, BmpErrorCode::kNoMemory);
  if (WriteImage(buffer, info, g, block.get(), stream, error) != 0) return -1;
  // What the stream still buffers is part of the image: a failure to hand
  // it on is a failed write.
  if (std::fflush(stream) != 0) return Fail(error, BmpErrorCode::kWrite, 0, errno);
  return Succeed(error);
}

namespace {

// Every code with its name and its text, in the order of the enum. A text
// takes the error's value and, for a compression, the name of the method;
// where `systemText` is set the system's text for sysErrno takes its place.
struct ErrorEntry {
  BmpErrorCode code;
  bool systemText;
  const char* name;
  const char* text;
};

constexpr ErrorEntry kErrors[] = {
    {BmpErrorCode::kOk, false, "kOk", "success"},
    {BmpErrorCode::kNullArgument, false, "kNullArgument", "invalid argument"},
    {BmpErrorCode::kOpen, true, "kOpen", "read failed"},
    {BmpErrorCode::kRead, true, "kRead", "read failed"},
    {BmpErrorCode::kWrite, true, "kWrite", "write failed"},
    {BmpErrorCode::kSignature, false, "kSignature", "not a BMP file"},
    {BmpErrorCode::kFileSize, false, "kFileSize", "bad file size %" PRId64 " in header"},
    {BmpErrorCode::kPixelOffset, false, "kPixelOffset", "bad pixel data offset %" PRId64},
    {BmpErrorCode::kHeaderSize, false, "kHeaderSize", "unsupported header size %" PRId64},
    {BmpErrorCode::kWidth, false, "kWidth", "invalid width %" PRId64},
    {BmpErrorCode::kHeight, false, "kHeight", "invalid height %" PRId64},
    {BmpErrorCode::kPlanes, false, "kPlanes", "unsupported plane count %" PRId64},
    {BmpErrorCode::kBitCount, false, "kBitCount", "unsupported %" PRId64 " bits per pixel"},
    {BmpErrorCode::kCompression, false, "kCompression", "unsupported compression %" PRId64 "%s"},
    {BmpErrorCode::kColorsUsed, false, "kColorsUsed",
     "colour table of %" PRId64 " entries does not match the pixel data offset"},
    {BmpErrorCode::kColorsImportant, false, "kColorsImportant",
     "bad important colour count %" PRId64},
    {BmpErrorCode::kTruncated, false, "kTruncated", "file is truncated"},
    {BmpErrorCode::kTooLarge, false, "kTooLarge", "image too large"},
    {BmpErrorCode::kStride, false, "kStride", "bytes per line %" PRId64 " below the row size"},
    {BmpErrorCode::kNoMemory, false, "kNoMemory", "out of memory"},
    {BmpErrorCode::kRecordMismatch, false, "kRecordMismatch",
     "image record does not match the file's headers"},
};

constexpr bool EntriesInEnumOrder() {
  for (size_t i = 0; i < std::size(kErrors); ++i) {
    if (static_cast<size_t>(kErrors[i].code) != i) return false;
  }
  return true;
}
static_assert(EntriesInEnumOrder(), "kErrors lists the codes in the enum's order");
static_assert(std::size(kErrors) == static_cast<size_t>(BmpErrorCode::kRecordMismatch) + 1,
              "kErrors has an entry for every code up to the last, kRecordMismatch");

const ErrorEntry* FindError(BmpErrorCode code) {
  size_t i = static_cast<size_t>(code);
  return i < std::size(kErrors) ? &kErrors[i] : nullptr;
}

// The biCompression values of the BMP family, named after the number in a
// refusal; other values are given as the number alone.
constexpr const char* kCompressionNames[] = {
    "", " (RLE8)", " (RLE4)", " (bit fields)", " (JPEG)", " (PNG)", " (alpha bit fields)",
};

const char* CompressionName(BmpErrorCode code, int64_t value) {
  if (code != BmpErrorCode::kCompression || value < 0) return "";
  if (static_cast<uint64_t>(value) >= std::size(kCompressionNames)) return "";
  return kCompressionNames[value];
}

// The system's text for an error number, without the buffer that strerror
// may share between threads. glibc (with _GNU_SOURCE, as g++ sets it) has
// the GNU strerror_r, which returns the text, not always in the buffer;
// POSIX's returns 0 or an error and fills the buffer; the overloads below
// take either result. Windows has strerror_s.
[[maybe_unused]] const char* StrerrorResult(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}

[[maybe_unused]] const char* StrerrorResult(const char* result, const char*) { return result; }

constexpr size_t kSystemTextBytes = 256;  // longer than any system's text

const char* SystemText(int number, char (&buffer)[kSystemTextBytes]) {
  buffer[0] = '\0';
#if defined(_WIN32)
  const char* text = strerror_s(buffer, sizeof buffer, number) == 0 ? buffer : nullptr;
#else
  const char* text = StrerrorResult(strerror_r(number, buffer, sizeof buffer), buffer);
#endif
  if (text) return text;
  std::snprintf(buffer, sizeof buffer, "error %d", number);
  return buffer;
}

}  // namespace

const char* BmpErrorName(BmpErrorCode code) {
  const ErrorEntry* entry = FindError(code);
  return entry ? entry->name : "unknown";
}

const char* BmpErrorText(const BmpError* error, char* text, size_t size) {
  if (!text || size == 0) return text;
  BmpError e = error ? *error : BmpError{BmpErrorCode::kOk, 0, 0};
  const ErrorEntry* entry = FindError(e.code);
  if (!entry) {
    std::snprintf(text, size, "unknown error");
    return text;
  }
  if (entry->systemText && e.sysErrno != 0) {
    char buffer[kSystemTextBytes];
    std::snprintf(text, size, "%s", SystemText(e.sysErrno, buffer));
    return text;
  }
  // Every text takes at most the value and the compression's name; printf
  // ignores the arguments that a text does not take.
  // cppcheck-suppress wrongPrintfScanfArgNum
  std::snprintf(text, size, entry->text, e.value, CompressionName(e.code, e.value));
  return text;
}
