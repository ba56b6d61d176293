// SPDX-License-Identifier: MIT
// source_posix.cpp - the source opened once, on POSIX: open without
// blocking, judge by fstat, read through fdopen.
#include "source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

void FillStamp(const struct stat& st, FileStamp* stamp) {
  stamp->device = static_cast<uint64_t>(st.st_dev);
  stamp->inode = static_cast<uint64_t>(st.st_ino);
  stamp->size = static_cast<uint64_t>(st.st_size);
  stamp->modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  stamp->modifiedNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
  stamp->changedSeconds = static_cast<int64_t>(st.st_ctim.tv_sec);
  stamp->changedNanoseconds = static_cast<int64_t>(st.st_ctim.tv_nsec);
}

SourceOpening Failed(int descriptor, int* sysErrno) {
  *sysErrno = errno;
  if (descriptor >= 0) close(descriptor);
  return SourceOpening::kFailed;
}

}  // namespace

SourceOpening OpenSource(const char* path, ReadStream* stream, FileStamp* stamp, int* sysErrno) {
  // O_NONBLOCK: a FIFO without a writer opens at once instead of waiting,
  // and is then refused. O_NOCTTY: a terminal never becomes ours.
  int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) return Failed(-1, sysErrno);
  struct stat st {};
  if (fstat(descriptor, &st) != 0) return Failed(descriptor, sysErrno);
  if (!S_ISREG(st.st_mode)) {
    close(descriptor);
    return SourceOpening::kNotRegular;
  }
  // Reads of a regular file never wait; the flag goes so that nothing
  // later sees EAGAIN on a file system that honours it.
  int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Failed(descriptor, sysErrno);
  }
  std::FILE* file = fdopen(descriptor, "rb");
  if (!file) return Failed(descriptor, sysErrno);
  stream->reset(file);
  FillStamp(st, stamp);
  return SourceOpening::kOpened;
}

int StampStream(std::FILE* stream, FileStamp* stamp) {
  struct stat st {};
  if (fstat(fileno(stream), &st) != 0) return -1;
  FillStamp(st, stamp);
  return 0;
}
