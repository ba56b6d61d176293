// replace.h - how pixneg touches files beyond what the codec does: it looks
// at the source without opening it, and writes the destination whole or not
// at all, through a temporary file beside it that is renamed over it at the
// end. The system calls live in replace.cpp, one set a platform.
#ifndef PIXNEG_TOOL_REPLACE_H_
#define PIXNEG_TOOL_REPLACE_H_

#include <cstdint>
#include <string>

// What tells one state of a file from another between two looks at it.
struct FileStamp {
  bool regular;  // a regular file, not a pipe, device or directory
  uint64_t device;
  uint64_t inode;  // 0 where the platform has none
  uint64_t size;
  int64_t modifiedSeconds;
  int64_t modifiedNanoseconds;
};

// Fills `stamp` for the file at `path`, following links. The file is not
// opened, so a FIFO does not block. Returns 0, or -1 with errno set.
int StampFile(const char* path, FileStamp* stamp);

// True when both stamps name the same file with the same size and time.
bool SameStamp(const FileStamp& a, const FileStamp& b);

// Ignores SIGXFSZ, so that a write beyond the file-size limit fails like one
// on a full disk, and makes SIGINT, SIGTERM and SIGHUP remove the temporary
// file before they end the run. A signal ignored at start stays ignored.
// On Windows, Ctrl-C, Ctrl-Break and a closed console do the same; a break
// that comes while the temporary exists ends the run once the write under
// way returns.
void PrepareSignals();

// One destination being written.
struct Replacement {
  std::string target;     // the destination as named
  std::string temporary;  // the file written; empty when writing in place
  int descriptor;         // the temporary, kept open for the flush; or -1
  bool replacesFile;      // an existing file is replaced: flush it first
};

// Chooses how `target` is written. A regular file reached by its own name,
// or a name that does not exist, gets a temporary file beside it, named
// `.NAME.pixneg-XXXXXX`, with the existing file's permission bits (a new
// file's follow the umask). Anything else (a symbolic link, a device, a FIFO,
// a socket) is written in place, and so is a file whose directory refuses
// the temporary or whose owner the temporary cannot take. Returns 0, or -1
// with the system's error number in *sysErrno.
int BeginReplacement(const char* target, Replacement* out, int* sysErrno);

// The path that the image is to be written to.
const char* WritePath(const Replacement& replacement);

// After every write and the close succeeded: flushes the data to the disk
// when an existing file is replaced, then renames the temporary over the
// target. Returns 0, or -1 with *sysErrno after removing the temporary.
int FinishReplacement(Replacement* replacement, int* sysErrno);

// After a failed write: removes the temporary; the target is as it was.
void AbandonReplacement(Replacement* replacement);

#endif  // PIXNEG_TOOL_REPLACE_H_
