// replace.h - how pixneg writes its destination: whole or not at all,
// through a temporary file beside it that is renamed over it at the end,
// written through the descriptor that created it and never through a name
// opened again. replace.cpp holds what both platforms share,
// replace_posix.cpp and replace_windows.cpp the platform's rules.
#ifndef PIXNEG_TOOL_REPLACE_H_
#define PIXNEG_TOOL_REPLACE_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "messages.h"

// What a failure left behind, said after its reason ("REASON; temporary
// file NAME left, not removed: TEXT"): kNone for nothing.
struct Leftover {
  Message message = Message::kNone;
  std::string name;  // the temporary's
  int sysErrno = 0;
};

// `reason`, with what `left` says after it.
std::string WithLeftover(const std::string& reason, const Leftover& left);

// Why a destination could not be written: the system's error number, a
// reason of the tool's own (with the name it takes, if any), or both
// ("REASON: system text"), and what the failure left behind.
struct ReplaceError {
  int sysErrno = 0;
  Message reason = Message::kNone;
  std::string name;
  Leftover left;
};

// The text of `error` as a message gives it.
std::string ReplaceErrorText(const ReplaceError& error);

// One destination being written. Its destructor abandons what was not
// finished.
struct Replacement {
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  std::FILE* stream = nullptr;  // what the image is written to
  // The temporary: its name in `directory` on POSIX, its path on Windows;
  // empty when the destination itself is written.
  std::string temporary;
  std::string name;     // the file replaced, in `directory` (POSIX)
  int directory = -1;   // the replaced file's directory (POSIX), or -1
  std::wstring widePath;      // Windows: the file replaced, its final path
  std::wstring wideTemporary;  // Windows: the temporary's path
  bool replacesFile = false;  // an existing file: carry over what it has, flush first
  // Of the file replaced: its permission bits, owner and group.
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
  // The file replaced, held open from the first look at it (POSIX, -1 for
  // none): its attributes are read through this descriptor, never through
  // its name, and its device and inode tell whether the name still holds it
  // when the temporary is renamed over it. `originalIsPath`: opened with
  // O_PATH, as a file that may be written but not read can only be.
  int original = -1;
  bool originalIsPath = false;
  uint64_t originalDevice = 0;
  uint64_t originalInode = 0;
  // Of the file replaced: the inode flags that the temporary is given
  // (Linux: no-dump, no-atime, synchronous, no copy-on-write ...).
  uint32_t inodeFlags = 0;
  // Of the temporary, to tell it from a file put in its place.
  uint64_t device = 0;
  uint64_t inode = 0;
  // POSIX: the temporary, held open from the close of its stream to the
  // last check of its name, so that its inode cannot go to another file
  // in between; -1 for none.
  int held = -1;
  // Set by AbandonReplacement when the temporary could not be removed:
  // what was left, as ReplaceError::left says it.
  Leftover left;
};

// Chooses how `target` is written and opens what the image goes to.
//  - A regular file, or a name that does not exist, gets a temporary
//    `.NAME.pixneg-XXXXXX` beside it. A symbolic link is followed to its
//    final target, which is replaced so, and the link stays a link; a link
//    whose target does not exist is refused.
//    In a sticky directory that all may write, a link is followed only
//    when it belongs to the user running pixneg or to the directory's
//    owner, as the kernel's protected_symlinks has it.
//  - `/dev/stdout`, `/dev/stderr`, `/dev/fd/N`, and any name that leads
//    to one of this process's /proc/self/fd/N, are written to the
//    descriptor already open, from its position (so `>>` appends).
//  - A device or a FIFO is written in place, and so is a file in a
//    directory that refuses new names, a file whose owner or group the
//    temporary could not be given (another user's file that may be
//    written, or one's own in a group one is not in), or one whose
//    extended attributes this user may not read. A socket is refused, and
//    so is a directory whose inode flags make it append-only, where a
//    temporary could be made but neither renamed nor removed.
// Returns 0, or -1 with *error; nothing has then been created or changed.
int BeginReplacement(const char* target, Replacement* out, ReplaceError* error);

// After the image was written to out->stream and flushed: gives the
// temporary what the replaced file had (owner, group, permission bits,
// access lists, extended attributes and inode flags), flushes it to the
// disk, closes it and renames it over the target, then checks that the
// target's name holds the file written. Refused before the rename if the target's name no
// longer holds the file first looked at. Returns 0, or -1 with *error
// after removing the temporary; after the rename, -1 means that another
// file holds the target's name ("replaced by another process after being
// written"), and the target has changed.
int FinishReplacement(Replacement* replacement, ReplaceError* error);

// After a failed write: closes the stream and removes the temporary; the
// target is as it was. On POSIX, only the file this run created is
// removed; one that cannot be (replacement->left says so) is emptied.
void AbandonReplacement(Replacement* replacement);

// For the platform halves: fill `error` and return -1; the second first
// abandons what `r` began.
namespace replace_detail {
int Fail(ReplaceError* error, int sysErrno, Message reason = Message::kNone,
         const std::string& name = std::string());
int FailAndAbandon(Replacement* r, ReplaceError* error, int sysErrno,
                   Message reason = Message::kNone);
}  // namespace replace_detail

// The temporary's name for a destination named `name`: a dot, the start of
// the name and pixneg's tag, whose X's are then made unique. At most 215
// bytes, cut between UTF-8 characters.
std::string TemporaryName(const std::string& name);

#endif  // PIXNEG_TOOL_REPLACE_H_
