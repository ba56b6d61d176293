// SPDX-License-Identifier: MIT
// guarded.h - the temporary, the one file that what ends a run from
// outside must not leave behind: the state the cleanup handlers read
// (guarded_posix.cpp, guarded_windows.cpp) and the calls that change it,
// each as one step with arming or disarming the cleanup. The handlers
// themselves are in signals_posix.cpp and signals_windows.cpp.
#ifndef PIXNEG_TOOL_REPLACE_GUARDED_H_
#define PIXNEG_TOOL_REPLACE_GUARDED_H_

#ifndef PIXNEG_REPLACE_INTERNAL
#error "guarded.h is private to the replacement: link the pixneg_replace_internal target"
#endif

#ifndef _WIN32
#include <csignal>

// The signals that end a run only once the temporary is removed: blocked
// around each guarded step, and handled from PrepareSignals on.
inline constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// For the cleanup handler, and async-signal-safe: removes the guarded
// file, if there is one and its name still holds the file created.
void RemoveGuardedFromHandler();
#else
// What the console's handler does with a break (Ctrl-C, Ctrl-Break, a
// closed console), as the guarded state says: the break is recorded, so
// that the temporary is removed instead of moved.
enum class BreakAnswer {
  kHandled,  // the destination is replaced: the run ends as it succeeded
  kPassOn,   // there is no temporary: the system's handler ends the run
  kWait,     // the main thread removes the temporary and ends the run
};
BreakAnswer TakeBreak();
#endif

// The guarded file is the temporary: created, removed and renamed here as
// one step with arming or disarming the cleanup, so that a signal never
// removes a name that is not ours, nor one that already names the
// destination.
#ifdef _WIN32
// Creates `path` (_O_CREAT | _O_EXCL, write-only, binary) and guards it.
// Returns 0 with *descriptor, or the C library's error number.
int CreateGuarded(const wchar_t* path, int* descriptor);
// Moves the guarded file over `target` in one step (replacing it). Returns
// 0, or -1 with errno set; after a break the move is not made (EINTR).
int RenameGuarded(const wchar_t* target);
#else
// What a rename of the guarded file did.
enum class Renamed {
  kDone,      // the file has the new name, and no other
  kFailed,    // nothing changed (errno says why)
  kNameKept,  // the file has the new name, but a name it had before is
              // still there (errno says why it was not removed)
};
// Creates `name` in the directory open as `directory` with O_CREAT |
// O_EXCL | `flags` and `mode`, and guards it. `name` is at most 255 bytes.
// Returns the descriptor, or -1 with errno set.
int CreateGuarded(int directory, const char* name, int flags, unsigned mode);
// Renames the guarded file to `name` in `directory`; without `replace`,
// only if `name` does not exist (EEXIST if it does), with renameat2's
// RENAME_NOREPLACE or, where the file system has no such rename, a hard
// link and the removal of the temporary's name, or, where it has no hard
// links either, an empty file created exclusively under `name` and
// replaced once checked. On success the cleanup
// signals stay blocked until the run ends, so that they are discarded at
// its exit; on failure (kFailed) the file is still guarded. kNameKept: the
// file was linked to `name` but its temporary name could not be removed.
Renamed RenameGuarded(int directory, const char* name, bool replace);
// Exchanges the guarded file and the file `name` in `directory`
// (RENAME_EXCHANGE): the guarded file's name then holds the file that was
// replaced, which the caller checks, and removes or exchanges back, with
// the signals still blocked. Returns 0 with the cleanup disarmed and the
// signals blocked until the run ends, or -1 with errno (EINVAL or ENOSYS
// where the file system or the system has no such exchange).
int ExchangeGuarded(int directory, const char* name);
// Gives the unnamed file open as `descriptor` (O_TMPFILE), whose name as
// one of this process's descriptors is `own` (/proc/self/fd/N), the name
// `name` in `directory` and guards it. Returns 0, or -1 with errno (EEXIST
// for a name taken).
int LinkGuarded(int descriptor, const char* own, int directory, const char* name);
// Gives the unnamed file that `own` (/proc/self/fd/N) names the name
// `name` in `directory`, only if no file has it. Returns 0 with the signals
// blocked until the run ends, or -1 with errno (EEXIST if a file has the
// name).
int PublishUnnamed(const char* own, int directory, const char* name);
// Removes the guarded file, if there is one and its name still holds the
// file created (another user may have put hers there: it is left), and
// disarms the cleanup. Sound only while the file is held open. Returns 0,
// or -1 with errno set when the name held the file and was not removed.
int RemoveGuarded();
#endif

#ifdef _WIN32
// Removes the guarded file, if there is one, and disarms the cleanup.
void RemoveGuarded();
#endif

#endif  // PIXNEG_TOOL_REPLACE_GUARDED_H_
