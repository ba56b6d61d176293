// SPDX-License-Identifier: MIT
// transport_windows.cpp - the codec's transport on Windows: everything goes
// through the stream, with the C runtime's 64-bit calls for sizes and
// offsets, as its long and its fstat size are 32 bits wide. There are no
// vectored calls at offsets, so no row goes through a descriptor.
#include <io.h>

#include <cstdio>

#include "transport.h"

namespace bmp_detail {

bool FileSize(std::FILE* file, uint64_t* size) {
  int64_t length = _filelengthi64(_fileno(file));
  if (length < 0) return false;
  *size = static_cast<uint64_t>(length);
  return true;
}

bool SeekTo(std::FILE* file, uint32_t offset) {
  return _fseeki64(file, static_cast<int64_t>(offset), SEEK_SET) == 0;
}

bool HasRowDescriptor(std::FILE*) { return false; }

// Never called: HasRowDescriptor is false.
int32_t ReadRowsVectored(uint8_t*, const BmpInfo*, const Geometry&, uint32_t, std::FILE*,
                         BmpError* error) {
  return Fail(error, BmpErrorCode::kRead);
}

bool Sink::Write(const uint8_t* bytes, size_t size) {
  return std::fwrite(bytes, 1, size, file) == size;
}

// The stream keeps the writer's bytes; what it buffers stays there.
bool TakeDescriptor(std::FILE*, Sink*) { return true; }

// Never called: TakeDescriptor gives the sink no descriptor.
bool WriteRowsVectored(const uint8_t*, const BmpInfo*, const Geometry&, const uint8_t*, size_t,
                       Sink*) {
  return false;
}

bool EndAtSink(const Sink&) { return true; }

}  // namespace bmp_detail
