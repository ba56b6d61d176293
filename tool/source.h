// SPDX-License-Identifier: MIT
// source.h - the source image, opened once: judged by the descriptor it was
// opened on, read through one stream, and stamped before and after the read
// so that a file changed in between is noticed. source_posix.cpp and
// source_windows.cpp hold the platform's calls.
#ifndef PIXNEG_TOOL_SOURCE_H_
#define PIXNEG_TOOL_SOURCE_H_

#include <cstdint>
#include <cstdio>
#include <memory>

// What tells one state of a file from another between two looks at it.
struct FileStamp {
  uint64_t device;
  uint64_t inode;  // the file's index on Windows
  uint64_t size;
  int64_t modifiedSeconds;
  int64_t modifiedNanoseconds;
  // The change time moves with every write and every change of the
  // modification time, so a writer that puts the old time back still shows.
  int64_t changedSeconds;
  int64_t changedNanoseconds;
};

// True when both stamps name the same file with the same size and times.
inline bool SameStamp(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modifiedSeconds == b.modifiedSeconds &&
         a.modifiedNanoseconds == b.modifiedNanoseconds &&
         a.changedSeconds == b.changedSeconds && a.changedNanoseconds == b.changedNanoseconds;
}

struct StreamCloser {
  void operator()(std::FILE* stream) const { std::fclose(stream); }
};
// A stream that is only read: its close has nothing to report.
using ReadStream = std::unique_ptr<std::FILE, StreamCloser>;

enum class SourceOpening { kOpened, kFailed, kNotRegular };

// Opens `path` for reading without waiting for a writer (a FIFO must not
// block the run), and keeps it only if that descriptor is a regular file:
// kNotRegular for a pipe, a device or a directory. kFailed leaves the
// system's error number in *sysErrno. On kOpened, *stream reads the file
// in binary mode and *stamp describes it as it was opened.
SourceOpening OpenSource(const char* path, ReadStream* stream, FileStamp* stamp, int* sysErrno);

// Stamps the file that `stream` reads, as it is now. Returns 0, or -1 with
// errno set.
int StampStream(std::FILE* stream, FileStamp* stamp);

#endif  // PIXNEG_TOOL_SOURCE_H_
