// SPDX-License-Identifier: MIT
// guarded_windows.cpp - the temporary guarded on Windows: the state the
// console's handler reads, and the steps that create, move or remove the
// temporary as one with arming or disarming the cleanup.
#include "guarded.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cwchar>

#include "windows_text.h"

namespace {

// Room for the temporary's path, in UTF-16 units.
constexpr size_t kMaxPath = 32768;

// The only process-wide state of the tool: the console's handler runs in a
// thread of its own and is passed nothing, so the temporary's path is kept
// here, under a lock, and gArmed says whether the file exists; gInterrupted
// records that a break came, gReplaced that the destination is replaced.
wchar_t gTemporary[kMaxPath];
SRWLOCK gLock = SRWLOCK_INIT;
volatile LONG gInterrupted = 0;
volatile LONG gArmed = 0;
volatile LONG gReplaced = 0;

// The status a console program ended by Ctrl-C or Ctrl-Break has, as cmd
// and PowerShell know it.
constexpr UINT kBreakStatus = STATUS_CONTROL_C_EXIT;

// Ends the run with kBreakStatus once a break has come. Called with gLock
// held, at the steps where the temporary is made or goes away.
void EndIfInterrupted() {
  if (gInterrupted) ExitProcess(kBreakStatus);
}

}  // namespace

BreakAnswer TakeBreak() {
  AcquireSRWLockExclusive(&gLock);
  bool replaced = gReplaced != 0;
  if (!replaced) gInterrupted = 1;
  bool armed = gArmed != 0;
  ReleaseSRWLockExclusive(&gLock);
  if (replaced) return BreakAnswer::kHandled;
  return armed ? BreakAnswer::kWait : BreakAnswer::kPassOn;
}

int CreateGuarded(const wchar_t* path, int* descriptor) {
  size_t length = std::wcslen(path);
  if (length >= kMaxPath) return ENAMETOOLONG;
  AcquireSRWLockExclusive(&gLock);
  EndIfInterrupted();
  std::wmemcpy(gTemporary, path, length + 1);
  int fd = -1;
  // _SH_DENYWR: while pixneg writes it, no other program may.
  errno_t error = _wsopen_s(&fd, gTemporary, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                            _SH_DENYWR, _S_IREAD | _S_IWRITE);
  if (error == 0) gArmed = 1;
  ReleaseSRWLockExclusive(&gLock);
  if (error == 0) *descriptor = fd;
  return error;
}

// MoveFileExW with MOVEFILE_REPLACE_EXISTING replaces an existing target in
// one step, and with MOVEFILE_WRITE_THROUGH returns only once the move is
// on the disk. After a break the move is not made.
int RenameGuarded(const wchar_t* target) {
  AcquireSRWLockExclusive(&gLock);
  bool moved = !gInterrupted &&
               MoveFileExW(gTemporary, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  DWORD error = GetLastError();
  if (moved) {
    gArmed = 0;
    gReplaced = 1;
  }
  ReleaseSRWLockExclusive(&gLock);
  if (moved) return 0;
  errno = gInterrupted ? EINTR : ErrnoFromWindows(error);
  return -1;
}

void RemoveGuarded() {
  AcquireSRWLockExclusive(&gLock);
  if (gArmed) _wunlink(gTemporary);
  gArmed = 0;
  EndIfInterrupted();
  ReleaseSRWLockExclusive(&gLock);
}
