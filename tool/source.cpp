// SPDX-License-Identifier: MIT
// source.cpp - what both platforms' sources share: the codec's callbacks
// over a stream that is read forward only, keeping the head for the hint.
#include <cerrno>
#include <cstring>

#include "source.h"

namespace {

// Reads into the codec's bytes from the stream, keeping what falls within
// the head. A failure after some bytes gives those first and the failure
// at the next call, with its error number kept meanwhile.
ptrdiff_t ReadKeepingHead(void* user, uint8_t* bytes, size_t size) {
  Source* source = static_cast<Source*>(user);
  std::FILE* stream = source->stream.get();
  if (std::ferror(stream)) {
    errno = source->readErrno;
    return -1;
  }
  size_t n = std::fread(bytes, 1, size, stream);
  if (n == 0 && std::ferror(stream)) {
    source->readErrno = errno;
    return -1;
  }
  if (std::ferror(stream)) source->readErrno = errno;
  source->bytesRead += n;
  if (source->headBytes < kSourceHeadBytes) {
    size_t kept = kSourceHeadBytes - source->headBytes;
    if (kept > n) kept = n;
    std::memcpy(source->head + source->headBytes, bytes, kept);
    source->headBytes += kept;
  }
  return static_cast<ptrdiff_t>(n);
}

}  // namespace

int ReadToEnd(Source* source, uint64_t limit, uint64_t* length) {
  std::FILE* stream = source->stream.get();
  if (std::ferror(stream)) return -1;
  uint8_t block[64 << 10];
  uint64_t have = source->bytesRead;
  while (have < limit && !std::feof(stream)) {
    const uint64_t wanted = limit - have < sizeof block ? limit - have : sizeof block;
    have += std::fread(block, 1, static_cast<size_t>(wanted), stream);
    if (std::ferror(stream)) return -1;
  }
  *length = have < limit ? have : limit;
  return 0;
}

BmpCallbacks Callbacks(Source* source) {
  BmpCallbacks callbacks{};
  callbacks.read = ReadKeepingHead;
  callbacks.skip = nullptr;  // a pipe has nothing to skip with: the codec reads
  callbacks.user = source;
  return callbacks;
}
