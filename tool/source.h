// SPDX-License-Identifier: MIT
// source.h - the source image, opened once and read once, front to back:
// a regular file, judged by the descriptor it was opened on and stamped
// before and after the read so that a file changed in between is noticed;
// or a pipe, a FIFO or a socket, read through to its end, whose first bytes
// are kept as they pass. source.cpp holds what both platforms share,
// source_posix.cpp and source_windows.cpp the platform's calls.
#ifndef PIXNEG_TOOL_SOURCE_H_
#define PIXNEG_TOOL_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <bmp/bmp.h>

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

// The name that stands for standard input as the source (and for standard
// output as the destination); `./-` names a file.
constexpr char kStandardStream[] = "-";

// The head of a source kept for the hint: the two headers and room for a
// 256-entry colour table, more than the fields the hint judges.
constexpr size_t kSourceHeadBytes = 14 + 40 + 256 * 4;

// One source being read.
struct Source {
  ReadStream stream;  // read in binary mode from `start` on
  // A regular file: its length and stamp are known, and its bytes from
  // `start` on are the image. Otherwise a pipe, a FIFO or a socket.
  bool regular = false;
  FileStamp stamp{};   // of a regular file, as opened
  uint64_t start = 0;  // the offset the image starts at: 0, or standard
                       // input's position when it is a file
  // The first bytes read through Callbacks(), for the hint.
  uint8_t head[kSourceHeadBytes] = {};
  size_t headBytes = 0;
  uint64_t bytesRead = 0;  // through Callbacks(), in all
  int readErrno = 0;  // of a failed read whose bytes were given first
};

enum class SourceOpening { kOpened, kFailed, kNotRegular };

// Opens `path` for reading, or takes standard input for kStandardStream.
// The name is opened without waiting and judged by that descriptor: a
// directory or a device is refused (kNotRegular) before anything is read,
// and a FIFO is then waited for on it, as `cat` waits, until a writer has
// written or come and gone. kFailed leaves the system's error number in
// *sysErrno. On kOpened, *source reads the image.
SourceOpening OpenSource(const char* path, Source* source, int* sysErrno);

// Stamps the file that `stream` reads, as it is now. Returns 0, or -1 with
// errno set.
int StampStream(std::FILE* stream, FileStamp* stamp);

// The codec's callbacks over a source that is not a regular file: its
// stream is read forward, never sought, and its first kSourceHeadBytes
// bytes are kept in source->head as they pass.
BmpCallbacks Callbacks(Source* source);

// Reads a source that is not a regular file on to its end, after a
// refusal, so that the hint knows whether it holds what its headers state:
// the bytes that came through Callbacks() and the rest, at most `limit` in
// all. 0 with *length, or -1 where a read failed.
int ReadToEnd(Source* source, uint64_t limit, uint64_t* length);

// The first bytes of a regular file's image, up to `capacity`, read again
// at their own offsets: for the hint, after a refusal, when the stream is
// read no more. Gives how many it read; 0 where it could read none.
size_t ReadHeadAgain(const Source& source, uint8_t* head, size_t capacity);

#endif  // PIXNEG_TOOL_SOURCE_H_
