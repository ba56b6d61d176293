// SPDX-License-Identifier: MIT
// replace.h - how pixneg writes its destination: whole or not at all,
// through a temporary file beside it that is renamed over it at the end,
// written through the descriptor that created it and never through a name
// opened again.
//
// The calling sequence, and the state (Replacement::state) each call
// leaves:
//
//   kIdle --BeginReplacement--> kTemporary, kInPlace or kNamed
//       A failure leaves kIdle: nothing was created or changed, and
//       nothing is open.
//   Then the image is written to `stream` and flushed, and either
//   kTemporary --FinishReplacement--> kIdle
//       The temporary, given what the replaced file had, flushed to the
//       disk and checked, is renamed over the destination. A failure
//       before the rename removes the temporary, and the destination is as
//       it was; after it, the destination holds the image (or another
//       process's file, which the error says).
//   kInPlace, kNamed --FinishReplacement--> kIdle
//       The stream is closed; a failure is its close's.
//   or, after a failed write, in any state,
//   --AbandonReplacement--> kIdle
//       The stream is closed and the temporary, if any, removed; what
//       could not be removed is said in `left`. The destructor abandons
//       what was not finished.
//
// This is the replacement's one public header (CMake target
// pixneg_replace). replace.cpp holds what both platforms share;
// replace_posix.cpp (with locate_posix.cpp and the attributes units) and
// replace_windows.cpp the platform's rules; the guarded units the
// temporary's creation, naming, rename and removal, which the cleanup
// handlers of the signals units undo; internal/ the headers only they use.
#ifndef PIXNEG_TOOL_REPLACE_REPLACE_H_
#define PIXNEG_TOOL_REPLACE_REPLACE_H_

#include <cstdio>
#include <string>

#include "messages.h"

// Each platform's own state of a replacement, which only its half reads.
#ifdef _WIN32
#include "replace_windows.h"
#else
#include "replace_posix.h"
#endif

// What ends a run from outside, and the one file it must not leave behind:
// SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and a closed
// console) remove the temporary file before they end the run, and once the
// temporary has replaced the destination they no longer end it: the run
// then ends with status 0. Also ignores SIGXFSZ, so that a write beyond the
// file-size limit fails like one on a full disk. A signal ignored at start
// (nohup, a background job) stays ignored. Called once, before any
// replacement begins.
void PrepareSignals();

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

// How the destination is being written.
enum class ReplacementState {
  kIdle,       // nothing begun, or all of it finished or abandoned
  kInPlace,    // the destination itself: a device, a FIFO, or a file that
               // cannot be replaced (see BeginReplacement)
  kNamed,      // a descriptor the run was given: /dev/stdout, /dev/fd/N ...
  kTemporary,  // a temporary beside the destination, renamed over it
};

// One destination being written.
struct Replacement {
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  std::FILE* stream = nullptr;  // what the image is written to
  ReplacementState state = ReplacementState::kIdle;
  // Set by AbandonReplacement when the temporary could not be removed:
  // what was left, as ReplaceError::left says it.
  Leftover left;
  ReplacementPlatform platform;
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

// BeginReplacement where `target` gets a temporary, so that the image may
// be written to it before the source is read to its end: a failure midway
// removes it. Where `target` would be written in place or through a
// descriptor, nothing is opened or changed and `out` stays kIdle, for
// BeginReplacement once the source is read whole. Returns 0, or -1 with
// *error as BeginReplacement fails.
int BeginTemporaryReplacement(const char* target, Replacement* out, ReplaceError* error);

// BeginReplacement for standard output (the destination `-`): written in
// place from its position, as `/dev/stdout` is (kNamed), in binary mode.
int BeginStandardOutput(Replacement* out, ReplaceError* error);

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

#endif  // PIXNEG_TOOL_REPLACE_REPLACE_H_
