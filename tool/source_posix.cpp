// SPDX-License-Identifier: MIT
// source_posix.cpp - the source opened once, on POSIX: open without
// blocking, judge by fstat, wait on a FIFO with poll, read through fdopen.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "descriptor.h"
#include "source.h"

namespace {

// What a pipe holds on Linux unless its writer asks for more.
constexpr size_t kPipeBufferBytes = size_t{64} << 10;

void FillStamp(const struct stat& st, FileStamp* stamp) {
  stamp->device = static_cast<uint64_t>(st.st_dev);
  stamp->inode = static_cast<uint64_t>(st.st_ino);
  stamp->size = static_cast<uint64_t>(st.st_size);
  stamp->modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  stamp->modifiedNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
  stamp->changedSeconds = static_cast<int64_t>(st.st_ctim.tv_sec);
  stamp->changedNanoseconds = static_cast<int64_t>(st.st_ctim.tv_nsec);
}

SourceOpening Failed(int* sysErrno) {
  *sysErrno = errno;
  return SourceOpening::kFailed;
}

// Waits on the FIFO open as `descriptor` (without waiting) for its first
// bytes or the end of its data, as `cat`'s open and read wait for a writer.
// A FIFO opened for reading while it had no writer reports no hang-up
// until a writer has come (Linux), even one that came and went before the
// wait began, so the wait neither misses a writer nor outlasts one. 0, or
// -1 with errno.
int WaitForWriter(const Descriptor& descriptor) {
  struct pollfd fifo {};
  fifo.fd = descriptor.get();
  fifo.events = POLLIN;
  for (;;) {
    if (poll(&fifo, 1, -1) >= 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Gives *source a stream on `descriptor` for what fstat found `st` to be.
// `own`: the run opened it, so its flags are the run's to change.
SourceOpening Adopt(Descriptor descriptor, const struct stat& st, bool own, Source* source,
                    int* sysErrno) {
  // A regular file's reads never wait, nor do a pipe's once a writer is
  // there; the flag goes so that nothing later sees EAGAIN. Standard
  // input's flags are shared with whoever else holds it: left as they are.
  int flags = own ? fcntl(descriptor.get(), F_GETFL) : 0;
  if (own && (flags < 0 || fcntl(descriptor.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    return Failed(sysErrno);
  }
  source->regular = S_ISREG(st.st_mode);
  if (source->regular) {
    // Standard input may be a file read part way: the image starts where
    // it stands.
    off_t at = lseek(descriptor.get(), 0, SEEK_CUR);
    if (at < 0) return Failed(sysErrno);
    source->start = static_cast<uint64_t>(at);
    FillStamp(st, &source->stamp);
  }
  std::FILE* file = fdopen(descriptor.get(), "rb");
  if (!file) return Failed(sysErrno);
  descriptor.Release();
  // A pipe is read through the stream's buffer: as large as a pipe holds,
  // so that each read takes what the writer gave. (A regular file's rows go
  // through its descriptor.)
  if (!source->regular) std::setvbuf(file, nullptr, _IOFBF, kPipeBufferBytes);
  source->stream.reset(file);
  return SourceOpening::kOpened;
}

}  // namespace

SourceOpening OpenSource(const char* path, Source* source, int* sysErrno) {
  // O_NONBLOCK: a FIFO opens at once, to be looked at before it is waited
  // for, and so does a device that would wait for a carrier. O_NOCTTY: a
  // terminal never becomes ours.
  const bool standard = std::strcmp(path, kStandardStream) == 0;
  Descriptor descriptor(standard ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                 : open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!descriptor.valid()) return Failed(sysErrno);
  struct stat st {};
  if (fstat(descriptor.get(), &st) != 0) return Failed(sysErrno);
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
    return SourceOpening::kNotRegular;
  }
  // Standard input is as the shell opened it; a named FIFO still waits.
  if (!standard && S_ISFIFO(st.st_mode) && WaitForWriter(descriptor) != 0) {
    return Failed(sysErrno);
  }
  return Adopt(std::move(descriptor), st, !standard, source, sysErrno);
}

int StampStream(std::FILE* stream, FileStamp* stamp) {
  struct stat st {};
  if (fstat(fileno(stream), &st) != 0) return -1;
  FillStamp(st, stamp);
  return 0;
}

size_t ReadHeadAgain(const Source& source, uint8_t* head, size_t capacity) {
  size_t have = 0;
  while (have < capacity) {
    ssize_t n = pread(fileno(source.stream.get()), head + have, capacity - have,
                      static_cast<off_t>(source.start + have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  return have;
}
