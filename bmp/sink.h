// SPDX-License-Identifier: MIT
// sink.h - where the writer's bytes go: a stream (through its descriptor
// at offsets of its own where the transport has positioned calls), the
// caller's memory, or the caller's write function; the block that gathers
// them, and the writing of a whole image or of rows in file order. Private
// to the codec.
#ifndef PIXNEG_BMP_SINK_H_
#define PIXNEG_BMP_SINK_H_

#ifndef PIXNEG_BMP_INTERNAL
#error "sink.h is private to the codec: link the bmp_internal target"
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bmp.h"
#include "bmp_internal.h"

namespace bmp_detail {

struct Sink {
  enum class Kind { kStream, kMemory, kCallbacks };
  Kind kind;
  std::FILE* file;  // kStream
  int fd;           // kStream: with fd >= 0 the bytes go through it at `at`
  uint64_t at;
  BmpWriteFunc write;  // kCallbacks
  void* user;
  int32_t sysErrno;  // why the last write failed
};

// A sink on a stream from its position on, which takes the stream's
// descriptor where positioned calls can write at that position (not a
// pipe, not append mode). False with errno when the stream fails to hand on
// what it buffers.
bool StreamSink(std::FILE* file, Sink* sink);
// Into memory the bytes are put in place: the block is the caller's buffer.
Sink MemorySink();
Sink CallbackSink(BmpWriteFunc write, void* user);

// Gathers the bytes of the file into a block and writes the block whole,
// so that the system sees few large writes and the writer's memory is one
// block whatever the width of a row. Into memory the caller's buffer is
// the block.
struct BlockWriter {
  Sink sink;
  uint8_t* block;
  size_t capacity;
  size_t used;

  bool Flush();
  // Room for at least `size` bytes, writing the block out if need be.
  bool MakeRoom(size_t size);
  bool Append(const uint8_t* bytes, size_t size);
  // One row of the caller's buffer as the file stores it: a palette row as
  // it is, padding included; a 24- or 32-bit row reordered, then zero
  // padding.
  bool AppendBufferRow(const uint8_t* row, int32_t format, const Geometry& g);
};

// The reason of a failed write: the caller's buffer too small, or kWrite
// with the system's error number.
int32_t SinkFailure(const Sink& sink, BmpError* error);

// The whole file, headers first, for a checked record, through `out`: a
// block of kBlockBytes on its sink, or, into memory, the caller's buffer.
// A stream's descriptor is not set back: SettleStream does that.
int32_t WriteImage(const uint8_t* buffer, const BmpInfo* info, const Geometry& g,
                   BlockWriter* out, BmpError* error);

// Leaves a stream sink's stream after what went through its descriptor.
bool SettleStream(const Sink& sink);

}  // namespace bmp_detail

// The block writer's state, behind the opaque BmpWriter.
struct BmpWriter {
  bmp_detail::BlockWriter out;
  BmpInfo info;
  bmp_detail::Geometry geometry;
  size_t rowsWritten;
  bool broken;
  BmpError failure;  // given again once broken
};

namespace bmp_detail {

// Takes a block and puts the headers and colour table of a checked record
// (`g`) in it; the block is the writer's until FinishWriter.
int32_t StartWriter(BmpWriter* writer, const Sink& sink, const BmpInfo* info, const Geometry& g,
                    BmpError* error);

// The next `count` rows as the file stores them.
int32_t WriterRows(BmpWriter* writer, const uint8_t* rows, uint32_t count, BmpError* error);

// Writes what is left and frees the block.
int32_t FinishWriter(BmpWriter* writer, BmpError* error);

}  // namespace bmp_detail

#endif  // PIXNEG_BMP_SINK_H_
