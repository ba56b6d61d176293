// SPDX-License-Identifier: MIT
// transport_windows.cpp - the codec's transport on Windows: the C
// runtime's 64-bit calls for sizes and offsets, as its long and its fstat
// size are 32 bits wide. There are no vectored calls at offsets, so every
// byte goes through the stream.
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>

#include "transport.h"

namespace bmp_detail {

bool StreamLength(std::FILE* file, bool, uint64_t* length) {
  struct _stati64 st;
  if (_fstati64(_fileno(file), &st) != 0 || (st.st_mode & _S_IFREG) == 0) return false;
  *length = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  return true;
}

bool StreamPosition(std::FILE* file, uint64_t* position) {
  int64_t at = _ftelli64(file);
  if (at < 0) return false;
  *position = static_cast<uint64_t>(at);
  return true;
}

bool SeekTo(std::FILE* file, uint64_t offset) {
  return _fseeki64(file, static_cast<int64_t>(offset), SEEK_SET) == 0;
}

int PositionedDescriptor(std::FILE*) { return -1; }

}  // namespace bmp_detail
