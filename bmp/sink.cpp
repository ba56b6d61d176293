// SPDX-License-Identifier: MIT
// sink.cpp - bytes out to a stream, memory or the caller's function, and
// the writing of a file through the block.
#include "sink.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "header.h"
#include "transport.h"

namespace bmp_detail {
namespace {

// Writes all of `size` bytes, or false with the reason kept in the sink.
bool Write(Sink* s, const uint8_t* bytes, size_t size) {
  bool ok = true;
  errno = 0;
  switch (s->kind) {
    case Sink::Kind::kStream:
#if PIXNEG_BMP_POSITIONED_CALLS
      if (s->fd >= 0) {
        ok = WriteAt(s->fd, bytes, size, s->at);
        if (ok) s->at += size;
        break;
      }
#endif
      ok = std::fwrite(bytes, 1, size, s->file) == size;
      break;
    case Sink::Kind::kMemory:
      // The block is the caller's buffer: the bytes are in place.
      break;
    case Sink::Kind::kCallbacks:
      ok = size == 0 || s->write(s->user, bytes, size) == 0;
      break;
  }
  if (!ok) s->sysErrno = errno;
  return ok;
}

}  // namespace

bool StreamSink(std::FILE* file, Sink* sink) {
  *sink = Sink{};
  sink->kind = Sink::Kind::kStream;
  sink->file = file;
  sink->fd = -1;
  // What the stream buffers comes first in the file.
  if (std::fflush(file) != 0) return false;
#if PIXNEG_BMP_POSITIONED_CALLS
  int fd = PositionedDescriptor(file);
  if (fd >= 0 && !AppendsOnly(fd) && StreamPosition(file, &sink->at)) sink->fd = fd;
#endif
  return true;
}

Sink MemorySink() {
  Sink s{};
  s.kind = Sink::Kind::kMemory;
  s.fd = -1;
  return s;
}

Sink CallbackSink(BmpWriteFunc write, void* user) {
  Sink s{};
  s.kind = Sink::Kind::kCallbacks;
  s.fd = -1;
  s.write = write;
  s.user = user;
  return s;
}

bool BlockWriter::Flush() {
  size_t size = used;
  used = 0;
  if (sink.kind == Sink::Kind::kMemory) {
    // On along the caller's buffer.
    block += size;
    capacity -= size;
    return true;
  }
  return Write(&sink, block, size);
}

bool BlockWriter::MakeRoom(size_t size) {
  if (capacity - used >= size) return true;
  return Flush() && capacity >= size;
}

bool BlockWriter::Append(const uint8_t* bytes, size_t size) {
  while (size > 0) {
    if (!MakeRoom(1)) return false;
    size_t n = capacity - used < size ? capacity - used : size;
    std::memcpy(block + used, bytes, n);
    used += n;
    bytes += n;
    size -= n;
  }
  return true;
}

// A row longer than the room left is split at a pixel.
bool BlockWriter::AppendBufferRow(const uint8_t* row, int32_t format, const Geometry& g) {
  const Depth& depth = *DepthOf(format);
  if (depth.palette) return Append(row, g.rowSize);
  size_t unit = PixelUnit(depth);
  size_t units = g.pixelBytes / unit;
  for (size_t done = 0; done < units;) {
    if (!MakeRoom(unit)) return false;
    size_t fit = (capacity - used) / unit;
    size_t n = units - done < fit ? units - done : fit;
    SaveRowPixels(block + used, row + done * unit, format, n);
    used += n * unit;
    done += n;
  }
  size_t padding = g.rowSize - g.pixelBytes;
  if (!MakeRoom(padding)) return false;
  std::memset(block + used, 0, padding);
  used += padding;
  return true;
}

int32_t SinkFailure(const Sink& sink, BmpError* error) {
  if (sink.kind == Sink::Kind::kMemory) return Fail(error, BmpErrorCode::kBufferTooSmall);
  return Fail(error, BmpErrorCode::kWrite, 0, sink.sysErrno);
}

// Palette rows go through the descriptor as the buffer holds them where
// the sink took one.
int32_t WriteImage(const uint8_t* buffer, const BmpInfo* info, const Geometry& g,
                   BlockWriter* out, BmpError* error) {
  uint8_t head[kMaxHeadBytes];
  size_t offBits = BuildHead(info, g, head);
  Sink* sink = &out->sink;
#if PIXNEG_BMP_POSITIONED_CALLS
  if (sink->kind == Sink::Kind::kStream && sink->fd >= 0 && DepthOf(info->format)->palette) {
    if (!WriteImageRowsAt(sink->fd, sink->at, head, offBits, buffer, info, g)) {
      return Fail(error, BmpErrorCode::kWrite, 0, errno);
    }
    sink->at += offBits + static_cast<uint64_t>(g.rows) * g.rowSize;
    return 0;
  }
#endif
  bool ok = out->Append(head, offBits);
  size_t stride = static_cast<size_t>(info->bytesPerLine);
  for (size_t k = 0; ok && k < g.rows; ++k) {
    ok = out->AppendBufferRow(buffer + BufferRow(info, g.rows, k) * stride, info->format, g);
  }
  ok = ok && out->Flush();
  return ok ? 0 : SinkFailure(*sink, error);
}

bool SettleStream(const Sink& sink) {
  return sink.kind != Sink::Kind::kStream || sink.fd < 0 || SeekTo(sink.file, sink.at);
}

int32_t StartWriter(BmpWriter* writer, const Sink& sink, const BmpInfo* info, const Geometry& g,
                    BmpError* error) {
  *writer = BmpWriter{};
  uint8_t* block = new (std::nothrow) uint8_t[kBlockBytes];
  if (!block) return Fail(error, BmpErrorCode::kNoMemory);
  static_assert(kBlockBytes >= kMaxHeadBytes, "the headers fit the first block");
  size_t offBits = BuildHead(info, g, block);
  writer->out = BlockWriter{sink, block, kBlockBytes, offBits};
  writer->info = *info;
  writer->geometry = g;
  return Succeed(error);
}

int32_t WriterRows(BmpWriter* writer, const uint8_t* rows, uint32_t count, BmpError* error) {
  if (writer->broken) {
    const BmpError& f = writer->failure;
    return Fail(error, f.code, f.value, f.sysErrno);
  }
  const Geometry& g = writer->geometry;
  if (count > g.rows - writer->rowsWritten) return Fail(error, BmpErrorCode::kCallOrder);
  BlockWriter& out = writer->out;
  // 24-bit rows have padding, which the writer writes as zeros whatever
  // the caller's rows hold there; 32-bit rows have none, 1- and 8-bit rows
  // are written as they are.
  bool zeroPadding = !DepthOf(writer->info.format)->palette && g.rowSize > g.pixelBytes;
  size_t bytes = size_t{count} * g.rowSize;
  bool straight = bytes > out.capacity - out.used;
  bool ok = true;
#if PIXNEG_BMP_POSITIONED_CALLS
  Sink& sink = out.sink;
  if (straight && sink.kind == Sink::Kind::kStream && sink.fd >= 0) {
    // The block's bytes and the rows in one vectored call.
    errno = 0;
    ok = WriteFileRowsAt(sink.fd, sink.at, out.block, out.used, rows, count, g, zeroPadding);
    if (ok) {
      sink.at += out.used + bytes;
      out.used = 0;
    }
    sink.sysErrno = errno;
    straight = false;
    count = 0;
  }
#endif
  if (straight && !zeroPadding && out.sink.kind == Sink::Kind::kCallbacks) {
    ok = out.Flush() && Write(&out.sink, rows, bytes);
    count = 0;
  }
  for (size_t k = 0; ok && k < count; ++k) {
    const uint8_t* row = rows + k * g.rowSize;
    ok = out.Append(row, zeroPadding ? g.pixelBytes : g.rowSize);
    if (ok && zeroPadding) {
      static const uint8_t kZeros[3] = {0, 0, 0};
      ok = out.Append(kZeros, g.rowSize - g.pixelBytes);
    }
  }
  if (!ok) {
    writer->broken = true;
    SinkFailure(out.sink, &writer->failure);
    return SinkFailure(out.sink, error);
  }
  writer->rowsWritten += bytes / g.rowSize;
  return Succeed(error);
}

int32_t FinishWriter(BmpWriter* writer, BmpError* error) {
  BlockWriter& out = writer->out;
  bool broken = writer->broken;
  BmpError failure = writer->failure;
  if (!broken && !out.Flush()) {
    broken = true;
    SinkFailure(out.sink, &failure);
  }
  // Whatever was written, the stream is left after it and hands it on.
  if (!broken && !SettleStream(out.sink)) {
    broken = true;
    failure = BmpError{BmpErrorCode::kWrite, 0, errno};
  }
  if (!broken && out.sink.kind == Sink::Kind::kStream && std::fflush(out.sink.file) != 0) {
    broken = true;
    failure = BmpError{BmpErrorCode::kWrite, 0, errno};
  }
  delete[] out.block;
  out.block = nullptr;
  if (broken) return Fail(error, failure.code, failure.value, failure.sysErrno);
  if (writer->rowsWritten < writer->geometry.rows) return Fail(error, BmpErrorCode::kCallOrder);
  return Succeed(error);
}

}  // namespace bmp_detail
