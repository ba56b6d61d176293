// SPDX-License-Identifier: MIT
// bmp.cpp - the codec's entry points: each checks its arguments, opens or
// takes its source or sink (source.h, sink.h), and hands the work to the
// one-pass read or to the writer.
#include "bmp.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

#include "bmp_internal.h"
#include "header.h"
#include "sink.h"
#include "source.h"
#include "transport.h"

using bmp_detail::BlockWriter;
using bmp_detail::CheckRecord;
using bmp_detail::DepthOf;
using bmp_detail::Fail;
using bmp_detail::Geometry;
using bmp_detail::kBlockBytes;
using bmp_detail::kBothHeadersSize;
using bmp_detail::Magnitude;
using bmp_detail::PixelBytes;
using bmp_detail::RowBytes;
using bmp_detail::Sink;
using bmp_detail::Source;
using bmp_detail::Succeed;
using bmp_detail::WrittenHeadBytes;

static_assert(sizeof(BmpInfo) == 24, "BmpInfo is six 32-bit fields");
static_assert(sizeof(float) == 4, "resolutions are single precision");
static_assert(sizeof(BmpColor) == 4, "BmpColor is an RGBQUAD");

namespace {

// The loader's stream buffer for short rows.
constexpr size_t kStreamBufferBytes = kBlockBytes;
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

// The stateless stream forms read a file from its start, whatever the
// stream's position; a stream without a position (a pipe) from where it
// is, as it cannot go back. The loader does not judge the length.
int32_t StartOfFile(std::FILE* stream, bool judgesLength, Source* source, BmpError* error) {
  uint64_t position = 0;
  if (!bmp_detail::StreamPosition(stream, &position)) {
    *source = bmp_detail::StreamSource(stream, false, 0);
    return 0;
  }
  uint64_t length = 0;
  bool known = judgesLength && bmp_detail::StreamLength(stream, true, &length);
  if (!bmp_detail::SeekTo(stream, 0)) return Fail(error, BmpErrorCode::kRead, 0, errno);
  *source = bmp_detail::StreamSource(stream, known, length);
  return 0;
}

// BmpGetInfo's work on any source: the headers, then the pixel area, which
// a source of unknown length shows only by holding its last byte.
int32_t GetInfoFrom(const Source& source, BmpInfo* info, BmpError* error) {
  BmpReader reader;
  bmp_detail::StartReader(&reader, source, nullptr);
  if (bmp_detail::ReaderInfo(&reader, info, error) != 0) return -1;
  if (bmp_detail::CheckPixelArea(&reader.source, reader.facts.offBits, reader.geometry, error) !=
      0) {
    return -1;
  }
  return Succeed(error);
}

// BmpGetColorTable's: the headers, the table, then the pixel area.
int32_t GetColorTableFrom(const Source& source, BmpColor* colors, uint32_t capacity,
                          uint32_t* count, BmpError* error) {
  BmpReader reader;
  bmp_detail::StartReader(&reader, source, nullptr);
  if (bmp_detail::ReaderColorTable(&reader, colors, capacity, count, error) != 0) return -1;
  if (bmp_detail::CheckPixelArea(&reader.source, reader.facts.offBits, reader.geometry, error) !=
      0) {
    *count = 0;
    return -1;
  }
  return Succeed(error);
}

// BmpLoadImage's: the record judged before the source is read.
int32_t LoadImageFrom(Source source, uint8_t* buffer, const BmpInfo* info, BmpError* error) {
  // The smallest file that holds the rows has no colour table.
  Geometry g{};
  if (CheckRecord(info, kBothHeadersSize, error, &g) != 0) return -1;
  return bmp_detail::LoadImageFrom(&source, buffer, info, g, error);
}

// The writer's record check, and the block a sink other than memory needs.
int32_t PrepareSave(const BmpInfo* info, Geometry* g, std::unique_ptr<uint8_t[]>* block,
                    BmpError* error) {
  if (CheckRecord(info, WrittenHeadBytes(info->format), error, g) != 0) return -1;
  block->reset(new (std::nothrow) uint8_t[kBlockBytes]);
  if (!*block) return Fail(error, BmpErrorCode::kNoMemory);
  return 0;
}

BmpReader* OpenReader(const Source& source, const BmpLimits* limits, BmpError* error) {
  BmpReader* reader = new (std::nothrow) BmpReader;
  if (!reader) {
    Fail(error, BmpErrorCode::kNoMemory);
    return nullptr;
  }
  bmp_detail::StartReader(reader, source, limits);
  Succeed(error);
  return reader;
}

// A writer on `sink` for a checked record; the stream's sink is made after
// the check, so that a refused record leaves the stream as it was.
BmpWriter* OpenWriter(std::FILE* stream, const Sink& callbacks, const BmpInfo* info,
                      BmpError* error) {
  Geometry g{};
  if (CheckRecord(info, WrittenHeadBytes(info->format), error, &g) != 0) return nullptr;
  Sink sink = callbacks;
  if (stream && !bmp_detail::StreamSink(stream, &sink)) {
    Fail(error, BmpErrorCode::kWrite, 0, errno);
    return nullptr;
  }
  BmpWriter* writer = new (std::nothrow) BmpWriter;
  if (!writer) {
    Fail(error, BmpErrorCode::kNoMemory);
    return nullptr;
  }
  if (bmp_detail::StartWriter(writer, sink, info, g, error) != 0) {
    delete writer;
    return nullptr;
  }
  return writer;
}

}  // namespace

int32_t GetBytesPerLine(const BmpInfo* info) {
  if (!bmp_detail::RowFits(info->format, info->width)) return 0;
  return static_cast<int32_t>(RowBytes(info->format, info->width));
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
  if (!bmp_detail::WidthValid(info->width) || GetBytesPerLine(info) == 0) return 0;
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
  Source source{};
  if (StartOfFile(stream, true, &source, error) != 0) return -1;
  return GetInfoFrom(source, info, error);
}

int32_t BmpLoadImage(uint8_t* buffer, const BmpInfo* info, const char* path) {
  return BmpLoadImage(buffer, info, path, nullptr);
}

int32_t BmpLoadImage(uint8_t* buffer, const BmpInfo* info, const char* path,
                     BmpError* error) {
  if (!buffer || !info || !path) return Fail(error, BmpErrorCode::kNullArgument);
  // The record is judged before the file is opened.
  Geometry g{};
  if (CheckRecord(info, kBothHeadersSize, error, &g) != 0) return -1;

  // Rows that go through the stream are read straight into the caller's
  // buffer in one call each, as a stream buffer would only add a copy and
  // split the reads; short rows go through a large stream buffer instead,
  // declared first so that it outlives the stream. Rows that go through the
  // descriptor leave the stream the head, which its own buffer serves.
  std::unique_ptr<char[]> streamBuffer;
  File file(std::fopen(path, "rb"));
  if (!file) return Fail(error, BmpErrorCode::kOpen, 0, errno);
  bool descriptor = bmp_detail::PositionedDescriptor(file.get()) >= 0;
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
  Geometry g{};
  if (CheckRecord(info, kBothHeadersSize, error, &g) != 0) return -1;
  Source source{};
  if (StartOfFile(stream, false, &source, error) != 0) return -1;
  return bmp_detail::LoadImageFrom(&source, buffer, info, g, error);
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
  Source source{};
  if (StartOfFile(stream, true, &source, error) != 0) return -1;
  return GetColorTableFrom(source, colors, capacity, count, error);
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
  std::unique_ptr<uint8_t[]> block;
  if (PrepareSave(info, &g, &block, error) != 0) return -1;
  File file(std::fopen(path, "wb"));
  if (!file) return Fail(error, BmpErrorCode::kOpen, 0, errno);
  // Every write is a whole block: a stream buffer would only add a copy.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  BlockWriter out{Sink{}, block.get(), kBlockBytes, 0};
  if (!bmp_detail::StreamSink(file.get(), &out.sink)) {
    return Fail(error, BmpErrorCode::kWrite, 0, errno);
  }
  if (bmp_detail::WriteImage(buffer, info, g, &out, error) != 0) return -1;
  if (std::fclose(file.release()) != 0) {
    return Fail(error, BmpErrorCode::kWrite, 0, errno);
  }
  return Succeed(error);
}

int32_t BmpSaveImageToStream(const uint8_t* buffer, const BmpInfo* info, std::FILE* stream,
                             BmpError* error) {
  if (!buffer || !info || !stream) return Fail(error, BmpErrorCode::kNullArgument);
  Geometry g{};
  std::unique_ptr<uint8_t[]> block;
  if (PrepareSave(info, &g, &block, error) != 0) return -1;
  BlockWriter out{Sink{}, block.get(), kBlockBytes, 0};
  if (!bmp_detail::StreamSink(stream, &out.sink)) {
    return Fail(error, BmpErrorCode::kWrite, 0, errno);
  }
  if (bmp_detail::WriteImage(buffer, info, g, &out, error) != 0) return -1;
  if (!bmp_detail::SettleStream(out.sink)) return Fail(error, BmpErrorCode::kWrite, 0, errno);
  // What the stream still buffers is part of the image: a failure to hand
  // it on is a failed write.
  if (std::fflush(stream) != 0) return Fail(error, BmpErrorCode::kWrite, 0, errno);
  return Succeed(error);
}

int32_t BmpGetInfoFromMemory(BmpInfo* info, const void* data, size_t size, BmpError* error) {
  if (!info || !data) return Fail(error, BmpErrorCode::kNullArgument);
  return GetInfoFrom(bmp_detail::MemorySource(data, size), info, error);
}

int32_t BmpGetColorTableFromMemory(BmpColor* colors, uint32_t capacity, uint32_t* count,
                                   const void* data, size_t size, BmpError* error) {
  if (count) *count = 0;
  if (!colors || !count || !data) return Fail(error, BmpErrorCode::kNullArgument);
  return GetColorTableFrom(bmp_detail::MemorySource(data, size), colors, capacity, count, error);
}

int32_t BmpLoadImageFromMemory(uint8_t* buffer, const BmpInfo* info, const void* data,
                               size_t size, BmpError* error) {
  if (!buffer || !info || !data) return Fail(error, BmpErrorCode::kNullArgument);
  return LoadImageFrom(bmp_detail::MemorySource(data, size), buffer, info, error);
}

int32_t BmpGetInfoFromCallbacks(BmpInfo* info, const BmpCallbacks* source, BmpError* error) {
  if (!info || !source || !source->read) return Fail(error, BmpErrorCode::kNullArgument);
  return GetInfoFrom(bmp_detail::CallbackSource(*source), info, error);
}

int32_t BmpGetColorTableFromCallbacks(BmpColor* colors, uint32_t capacity, uint32_t* count,
                                      const BmpCallbacks* source, BmpError* error) {
  if (count) *count = 0;
  if (!colors || !count || !source || !source->read) {
    return Fail(error, BmpErrorCode::kNullArgument);
  }
  return GetColorTableFrom(bmp_detail::CallbackSource(*source), colors, capacity, count, error);
}

int32_t BmpLoadImageFromCallbacks(uint8_t* buffer, const BmpInfo* info,
                                  const BmpCallbacks* source, BmpError* error) {
  if (!buffer || !info || !source || !source->read) {
    return Fail(error, BmpErrorCode::kNullArgument);
  }
  return LoadImageFrom(bmp_detail::CallbackSource(*source), buffer, info, error);
}

int32_t BmpGetSavedSize(const BmpInfo* info, uint64_t* size, BmpError* error) {
  if (size) *size = 0;
  if (!info || !size) return Fail(error, BmpErrorCode::kNullArgument);
  size_t offBits = WrittenHeadBytes(info->format);
  Geometry g{};
  if (CheckRecord(info, offBits, error, &g) != 0) return -1;
  *size = offBits + static_cast<uint64_t>(g.rows) * g.rowSize;
  return Succeed(error);
}

int32_t BmpSaveImageToMemory(const uint8_t* buffer, const BmpInfo* info, void* out,
                             size_t capacity, size_t* written, BmpError* error) {
  if (written) *written = 0;
  if (!buffer || !info || !out || !written) return Fail(error, BmpErrorCode::kNullArgument);
  uint64_t size = 0;
  if (BmpGetSavedSize(info, &size, error) != 0) return -1;
  if (size > capacity) return Fail(error, BmpErrorCode::kBufferTooSmall, static_cast<int64_t>(size));
  Geometry g{};
  CheckRecord(info, WrittenHeadBytes(info->format), nullptr, &g);
  // The caller's buffer is the block.
  BlockWriter into{bmp_detail::MemorySink(), static_cast<uint8_t*>(out), capacity, 0};
  if (bmp_detail::WriteImage(buffer, info, g, &into, error) != 0) return -1;
  *written = static_cast<size_t>(size);
  return Succeed(error);
}

int32_t BmpSaveImageToCallbacks(const uint8_t* buffer, const BmpInfo* info, BmpWriteFunc write,
                                void* user, BmpError* error) {
  if (!buffer || !info || !write) return Fail(error, BmpErrorCode::kNullArgument);
  Geometry g{};
  std::unique_ptr<uint8_t[]> block;
  if (PrepareSave(info, &g, &block, error) != 0) return -1;
  BlockWriter out{bmp_detail::CallbackSink(write, user), block.get(), kBlockBytes, 0};
  if (bmp_detail::WriteImage(buffer, info, g, &out, error) != 0) return -1;
  return Succeed(error);
}

BmpReader* BmpReaderOpenStream(std::FILE* stream, const BmpLimits* limits, BmpError* error) {
  if (!stream) {
    Fail(error, BmpErrorCode::kNullArgument);
    return nullptr;
  }
  // The file's length from here on, where the stream is a regular file.
  uint64_t length = 0;
  uint64_t position = 0;
  bool known = bmp_detail::StreamLength(stream, false, &length) &&
               bmp_detail::StreamPosition(stream, &position);
  uint64_t left = known && length > position ? length - position : 0;
  return OpenReader(bmp_detail::StreamSource(stream, known, left), limits, error);
}

BmpReader* BmpReaderOpenMemory(const void* data, size_t size, const BmpLimits* limits,
                               BmpError* error) {
  if (!data) {
    Fail(error, BmpErrorCode::kNullArgument);
    return nullptr;
  }
  return OpenReader(bmp_detail::MemorySource(data, size), limits, error);
}

BmpReader* BmpReaderOpenCallbacks(const BmpCallbacks* source, const BmpLimits* limits,
                                  BmpError* error) {
  if (!source || !source->read) {
    Fail(error, BmpErrorCode::kNullArgument);
    return nullptr;
  }
  return OpenReader(bmp_detail::CallbackSource(*source), limits, error);
}

int32_t BmpReaderGetInfo(BmpReader* reader, BmpInfo* info, BmpError* error) {
  if (!reader || !info) return Fail(error, BmpErrorCode::kNullArgument);
  BmpError kept{};
  return bmp_detail::ReaderInfo(reader, info, error ? error : &kept);
}

int32_t BmpReaderGetColorTable(BmpReader* reader, BmpColor* colors, uint32_t capacity,
                               uint32_t* count, BmpError* error) {
  if (count) *count = 0;
  if (!reader || !colors || !count) return Fail(error, BmpErrorCode::kNullArgument);
  BmpError kept{};
  return bmp_detail::ReaderColorTable(reader, colors, capacity, count, error ? error : &kept);
}

int32_t BmpReaderLoadImage(BmpReader* reader, uint8_t* buffer, const BmpInfo* info,
                           BmpError* error) {
  if (!reader || !buffer || !info) return Fail(error, BmpErrorCode::kNullArgument);
  // The record is judged before the source is read, as BmpLoadImage judges
  // it before the file is opened.
  Geometry g{};
  if (CheckRecord(info, kBothHeadersSize, error, &g) != 0) return -1;
  BmpError kept{};
  return bmp_detail::ReaderImage(reader, buffer, info, g, error ? error : &kept);
}

int32_t BmpReaderReadRows(BmpReader* reader, uint8_t* rows, uint32_t count, BmpError* error) {
  if (!reader || !rows) return Fail(error, BmpErrorCode::kNullArgument);
  BmpError kept{};
  return bmp_detail::ReaderRows(reader, rows, count, error ? error : &kept);
}

void BmpReaderClose(BmpReader* reader) {
  if (!reader) return;
  // Rows left unread through the descriptor: the stream goes after those
  // taken, as promised; a failed seek has no one left to tell.
  bmp_detail::SettleStream(&reader->source);
  delete reader;
}

BmpWriter* BmpWriterOpenStream(std::FILE* stream, const BmpInfo* info, BmpError* error) {
  if (!stream || !info) {
    Fail(error, BmpErrorCode::kNullArgument);
    return nullptr;
  }
  return OpenWriter(stream, Sink{}, info, error);
}

BmpWriter* BmpWriterOpenCallbacks(const BmpInfo* info, BmpWriteFunc write, void* user,
                                  BmpError* error) {
  if (!info || !write) {
    Fail(error, BmpErrorCode::kNullArgument);
    return nullptr;
  }
  return OpenWriter(nullptr, bmp_detail::CallbackSink(write, user), info, error);
}

int32_t BmpWriterWriteRows(BmpWriter* writer, const uint8_t* rows, uint32_t count,
                           BmpError* error) {
  if (!writer || !rows) return Fail(error, BmpErrorCode::kNullArgument);
  return bmp_detail::WriterRows(writer, rows, count, error);
}

int32_t BmpWriterClose(BmpWriter* writer, BmpError* error) {
  if (!writer) return Succeed(error);
  int32_t result = bmp_detail::FinishWriter(writer, error);
  delete writer;
  return result;
}
