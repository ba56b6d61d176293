// SPDX-License-Identifier: MIT
// bmp.cpp - the codec's entry points: each opens or takes a stream, reads
// or writes the headers through header.cpp's rules, and moves the rows
// through the stream or through transport.h.
#include "bmp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "bmp_internal.h"
#include "header.h"
#include "transport.h"

using bmp_detail::BufferRow;
using bmp_detail::CheckRecord;
using bmp_detail::DepthOf;
using bmp_detail::Fail;
using bmp_detail::Geometry;
using bmp_detail::kBlockBytes;
using bmp_detail::kColorEntrySize;
using bmp_detail::kHeadersSize;
using bmp_detail::kMaxHeadBytes;
using bmp_detail::Magnitude;
using bmp_detail::PixelBytes;
using bmp_detail::RowBytes;
using bmp_detail::SeekTo;
using bmp_detail::Sink;
using bmp_detail::Succeed;
using bmp_detail::WrittenHeadBytes;

static_assert(sizeof(BmpInfo) == 24, "BmpInfo is six 32-bit fields");
static_assert(sizeof(float) == 4, "resolutions are single precision");
static_assert(sizeof(BmpColor) == 4, "BmpColor is an RGBQUAD");

namespace {

// The loader's stream buffer for short rows.
constexpr size_t kStreamBufferBytes = kBlockBytes;
static_assert(kBlockBytes >= kMaxHeadBytes, "the headers fit the first block");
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

// The first kMaxHeadBytes of the stream, or what it holds of them, into
// `bytes`, from the start of the file whatever the stream's position.
int32_t ReadHead(std::FILE* stream, uint8_t (&bytes)[kMaxHeadBytes], bmp_detail::Head* head,
                 BmpError* error) {
  if (!SeekTo(stream, 0)) return Fail(error, BmpErrorCode::kRead, 0, errno);
  size_t got = std::fread(bytes, 1, sizeof bytes, stream);
  bool failed = got < sizeof bytes && std::ferror(stream);
  *head = bmp_detail::Head{bytes, got, failed, failed ? errno : 0};
  return 0;
}

// BmpGetInfo's work, which the colour table's reader shares: the head
// judged by the reader's rules, then the pixel area against the file's size.
int32_t ReadHeaders(std::FILE* stream, BmpInfo* info, bmp_detail::HeadFacts* facts,
                    BmpError* error) {
  uint8_t bytes[kMaxHeadBytes];
  bmp_detail::Head head{};
  if (ReadHead(stream, bytes, &head, error) != 0) return -1;
  uint64_t length = 0;
  bool known = bmp_detail::FileSize(stream, &length);
  int32_t sizeErrno = errno;
  if (bmp_detail::ParseHead(head, known ? &length : nullptr, info, facts, error) != 0) {
    return -1;
  }
  // The headers' refusals come first; a file whose size is unknown cannot
  // show that it holds the pixel area.
  if (!known) return Fail(error, BmpErrorCode::kRead, 0, sizeErrno);
  return Succeed(error);
}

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

  // Appends one row of the file: a palette row as the buffer holds it,
  // padding included; a 24- or 32-bit row reordered straight into the
  // block, then zero padding. A row longer than the room left is split at
  // a pixel.
  bool AppendRow(const uint8_t* source, int32_t format, const Geometry& g) {
    const bmp_detail::Depth& depth = *DepthOf(format);
    bool reorder = !depth.palette;
    size_t unit = bmp_detail::PixelUnit(depth);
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

// The whole file, headers first, from the stream's position on, through
// `block` (kBlockBytes); a checked record gives `g`. Palette rows go
// through the descriptor as the buffer holds them where the transport
// takes one; the stream is then left after the file, as writes through it
// would leave it.
int32_t WriteImage(const uint8_t* buffer, const BmpInfo* info, const Geometry& g,
                   uint8_t* block, std::FILE* file, BmpError* error) {
  // The headers open the first block.
  size_t offBits = bmp_detail::BuildHead(info, g, block);
  Sink sink{file, -1, 0};
  if (!bmp_detail::TakeDescriptor(file, &sink)) {
    return Fail(error, BmpErrorCode::kWrite, 0, errno);
  }
  if (sink.fd >= 0 && DepthOf(info->format)->palette) {
    if (!bmp_detail::WriteRowsVectored(buffer, info, g, block, offBits, &sink)) {
      return Fail(error, BmpErrorCode::kWrite, 0, errno);
    }
  } else {
    BlockWriter out{&sink, block, offBits};
    size_t stride = static_cast<size_t>(info->bytesPerLine);
    for (size_t k = 0; k < g.rows; ++k) {
      const uint8_t* source = buffer + BufferRow(info, g.rows, k) * stride;
      if (!out.AppendRow(source, info->format, g)) {
        return Fail(error, BmpErrorCode::kWrite, 0, errno);
      }
    }
    if (!out.Flush()) return Fail(error, BmpErrorCode::kWrite, 0, errno);
  }
  if (!bmp_detail::EndAtSink(sink)) return Fail(error, BmpErrorCode::kWrite, 0, errno);
  return 0;
}

// The rows through the stream, which is at the first of them: one read per
// row, straight into the buffer when the stream is unbuffered.
int32_t ReadRowsFromStream(uint8_t* buffer, const BmpInfo* info, const Geometry& g,
                           FILE* stream, BmpError* error) {
  size_t stride = static_cast<size_t>(info->bytesPerLine);
  size_t pixels = static_cast<size_t>(info->width);
  bool palette = DepthOf(info->format)->palette;
  for (size_t k = 0; k < g.rows; ++k) {
    uint8_t* row = buffer + BufferRow(info, g.rows, k) * stride;
    // The padding of a reordered row (24 bits; 32-bit rows have none) keeps
    // the caller's bytes in the buffer: read the whole file row in one call
    // and put those bytes back.
    uint8_t keep[3];
    size_t padding = palette ? 0 : g.rowSize - g.pixelBytes;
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

// The rows of a checked record into `buffer`, top row first and reordered,
// from bfOffBits: through the descriptor at that offset, or through the
// stream once it is there.
int32_t ReadRows(uint8_t* buffer, const BmpInfo* info, const Geometry& g, uint32_t offBits,
                 std::FILE* stream, BmpError* error) {
  if (bmp_detail::HasRowDescriptor(stream)) {
    return bmp_detail::ReadRowsVectored(buffer, info, g, offBits, stream, error);
  }
  if (!SeekTo(stream, offBits)) return Fail(error, BmpErrorCode::kRead, 0, errno);
  return ReadRowsFromStream(buffer, info, g, stream, error);
}

}  // namespace

int32_t GetBytesPerLine(const BmpInfo* info) {
  int64_t row = RowBytes(info->format, info->width);
  return row > INT32_MAX ? 0 : static_cast<int32_t>(row);
}

int32_t GetBytesPerPixel(const BmpInfo* info) {
  const bmp_detail::Depth* depth = DepthOf(info->format);
  return depth ? depth->bytesPerPixel : 0;
}

uint32_t GetColorTableEntries(const BmpInfo* info) {
  const bmp_detail::Depth* depth = DepthOf(info->format);
  return depth ? depth->tableEntries : 0;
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
  bmp_detail::HeadFacts facts{};
  return ReadHeaders(stream, info, &facts, error);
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
  // descriptor leave the stream the head, which its own buffer serves.
  std::unique_ptr<char[]> streamBuffer;
  File file(std::fopen(path, "rb"));
  if (!file) return Fail(error, BmpErrorCode::kOpen, 0, errno);
  bool descriptor = bmp_detail::HasRowDescriptor(file.get());
  if (!descriptor && g.rowSize < kShortRowBytes) {
    streamBuffer.reset(new (std::nothrow) char[kStreamBufferBytes]);
  }
  if (streamBuffer) {
    std::setvbuf(file.get(), streamBuffer.get(), _IOFBF, kStreamBufferBytes);
  } else if (!descriptor) {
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
  uint8_t bytes[kMaxHeadBytes];
  bmp_detail::Head head{};
  if (ReadHead(stream, bytes, &head, error) != 0) return -1;
  uint32_t offBits = 0;
  if (bmp_detail::MatchRecord(head, info, &offBits, error) != 0) return -1;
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
  bmp_detail::HeadFacts facts{};
  if (ReadHeaders(stream, &info, &facts, error) != 0) return -1;
  uint32_t wanted = facts.tableEntries < capacity ? facts.tableEntries : capacity;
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

