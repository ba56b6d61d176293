// SPDX-License-Identifier: MIT
// transport.h - how bytes move between an open file and the caller's
// buffer: the file's size, seeks, and the rows through the stream's
// descriptor where the platform has one. One unit per platform defines
// these (transport_posix.cpp, transport_windows.cpp), chosen by CMake; the
// rules of the format are not here. Private to the codec.
#ifndef PIXNEG_BMP_TRANSPORT_H_
#define PIXNEG_BMP_TRANSPORT_H_

#ifndef PIXNEG_BMP_INTERNAL
#error "transport.h is private to the codec: link the bmp_internal target"
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bmp.h"
#include "bmp_internal.h"

namespace bmp_detail {

// The writer's block, the loader's stream buffer for short rows and the
// bytes of one vectored call: large enough that the system calls cost
// little, small enough to stay in cache.
constexpr size_t kBlockBytes = size_t{1} << 18;

// The size of an open file, and a seek to a field or the pixel area. Both
// reach past 2 GiB, where a long is 32 bits wide too.
bool FileSize(std::FILE* file, uint64_t* size);
bool SeekTo(std::FILE* file, uint32_t offset);

// Whether the rows of `stream` go through its descriptor rather than the
// stream: the platform must have the calls, and the stream a descriptor (a
// memory stream has none).
bool HasRowDescriptor(std::FILE* stream);

// The rows of a checked record from the stream's descriptor at `offBits`,
// straight into the buffer, top row first and reordered; the stream is left
// after the rows, as a read through it would be. Only where
// HasRowDescriptor holds.
int32_t ReadRowsVectored(uint8_t* buffer, const BmpInfo* info, const Geometry& g,
                         uint32_t offBits, std::FILE* stream, BmpError* error);

// Where the writer's bytes go: through the stream, or, with `fd` set,
// through its descriptor at offset `at`, which follows what was written.
struct Sink {
  std::FILE* file;
  int fd;
  uint64_t at;

  bool Write(const uint8_t* bytes, size_t size);
};

// Hands the writer the stream's descriptor where it can take it: `sink`
// keeps the stream otherwise. False when the stream fails to give up what
// it buffers.
bool TakeDescriptor(std::FILE* file, Sink* sink);

// The headers in `head`, then the rows of a palette image straight from the
// buffer as it holds them, padding included, at the sink's offset. Only for
// a sink that took a descriptor.
bool WriteRowsVectored(const uint8_t* buffer, const BmpInfo* info, const Geometry& g,
                       const uint8_t* head, size_t headBytes, Sink* sink);

// Leaves the stream after what went through its descriptor. False when the
// seek fails.
bool EndAtSink(const Sink& sink);

}  // namespace bmp_detail

#endif  // PIXNEG_BMP_TRANSPORT_H_
