// replace.cpp - the source looked at without opening it, the destination
// written through a temporary file beside it. The platform's calls sit in
// small helpers, POSIX first, then Windows; the logic that uses them is
// shared and comes last.
#include "replace.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cwchar>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Room for the temporary's path; PATH_MAX on Linux. A longer path is
// written in place.
constexpr size_t kMaxTemporary = 4096;
// How much of the destination's name the temporary's name repeats, so that
// `.NAME.pixneg-XXXXXX` stays within the 255 bytes file systems allow.
constexpr size_t kMaxNameKept = 200;
constexpr char kTag[] = ".pixneg-XXXXXX";

// The only process-wide state of the tool, and why it must be so: a signal
// handler is passed nothing, and may only make async-signal-safe calls (no
// allocation, no locks). So the temporary's path is copied here, with the
// signals blocked, before the file is created, and gArmed says whether the
// file exists; the handler reads nothing else. On Windows the handler runs
// in a thread of its own, and a lock takes the place of the blocked
// signals; gInterrupted records that it ran.
#ifdef _WIN32
wchar_t gTemporary[kMaxTemporary];
SRWLOCK gLock = SRWLOCK_INIT;
volatile LONG gInterrupted = 0;
#else
char gTemporary[kMaxTemporary];
#endif
volatile std::sig_atomic_t gArmed = 0;

// What the destination is before anything is written.
enum class TargetKind { kMissing, kRegular, kOther };
struct TargetState {
  TargetKind kind;
  uint32_t mode;   // permission bits the new file is to have
  uint32_t owner;  // of an existing file
  uint32_t group;
};

// Names that a failed creation of the temporary may leave to an in-place
// write: the directory refuses new names, or this one is too long. Other
// failures (a full disk, a missing directory) would fail in place too, and
// a full disk would truncate the destination first: they are reported.
bool WritesInPlaceAfter(int error) {
  return error == EACCES || error == EPERM || error == EROFS ||
         error == ENAMETOOLONG;
}

#ifndef _WIN32

// ---- POSIX ----

constexpr char kSeparators[] = "/";
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" {
static void RemoveTemporaryAndResignal(int signalNumber) {
  if (gArmed) unlink(gTemporary);
  // The default action, once the handler returns and the signal is
  // unblocked, ends the run with the status the caller expects for it.
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}
}

void InstallSignalHandlers() {
  // A write beyond RLIMIT_FSIZE then fails with EFBIG, as on a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = RemoveTemporaryAndResignal;
  sigemptyset(&action.sa_mask);
  for (int s : kCleanupSignals) sigaddset(&action.sa_mask, s);
  for (int s : kCleanupSignals) {
    struct sigaction old {};
    // nohup and background jobs start with some ignored: keep them so.
    if (sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

// Creating or removing the temporary and arming or disarming the handler
// happen as one step, so the handler never removes a name that is not ours.
void BlockSignals(sigset_t* saved) {
  sigset_t block;
  sigemptyset(&block);
  for (int s : kCleanupSignals) sigaddset(&block, s);
  sigprocmask(SIG_BLOCK, &block, saved);
}

void RestoreSignals(const sigset_t* saved) {
  int kept = errno;
  sigprocmask(SIG_SETMASK, saved, nullptr);
  errno = kept;
}

int StampPath(const char* path, FileStamp* stamp) {
  struct stat st {};
  if (stat(path, &st) != 0) return -1;
  stamp->regular = S_ISREG(st.st_mode);
  stamp->device = static_cast<uint64_t>(st.st_dev);
  stamp->inode = static_cast<uint64_t>(st.st_ino);
  stamp->size = static_cast<uint64_t>(st.st_size);
  stamp->modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  stamp->modifiedNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return 0;
}

// lstat, so that a symbolic link is seen as one and not as its target.
TargetState LookAtTarget(const char* target) {
  TargetState state{TargetKind::kOther, 0, 0, 0};
  struct stat st {};
  if (lstat(target, &st) != 0) {
    if (errno != ENOENT) return state;  // left to the in-place open to report
    mode_t mask = umask(0);
    umask(mask);
    state.kind = TargetKind::kMissing;
    state.mode = 0666u & ~static_cast<uint32_t>(mask);
    return state;
  }
  if (!S_ISREG(st.st_mode)) return state;
  state.kind = TargetKind::kRegular;
  state.mode = static_cast<uint32_t>(st.st_mode) & 07777u;
  state.owner = static_cast<uint32_t>(st.st_uid);
  state.group = static_cast<uint32_t>(st.st_gid);
  return state;
}

// `path` ends in XXXXXX, which mkstemp replaces.
int CreateTemporary(std::string* path, int* descriptor) {
  if (path->size() >= kMaxTemporary) {
    errno = ENAMETOOLONG;
    return -1;
  }
  sigset_t saved;
  BlockSignals(&saved);
  std::memcpy(gTemporary, path->c_str(), path->size() + 1);
  *descriptor = mkstemp(gTemporary);
  if (*descriptor >= 0) {
    gArmed = 1;
    path->assign(gTemporary);
  }
  RestoreSignals(&saved);
  return *descriptor >= 0 ? 0 : -1;
}

// The owner first: fchown clears the set-user-ID and set-group-ID bits.
int MatchOwnerAndMode(int descriptor, const TargetState& state) {
  if (state.kind == TargetKind::kRegular) {
    struct stat st {};
    if (fstat(descriptor, &st) != 0) return -1;
    bool sameOwner = static_cast<uint32_t>(st.st_uid) == state.owner &&
                     static_cast<uint32_t>(st.st_gid) == state.group;
    if (!sameOwner && fchown(descriptor, static_cast<uid_t>(state.owner),
                             static_cast<gid_t>(state.group)) != 0) {
      return -1;
    }
  }
  return fchmod(descriptor, static_cast<mode_t>(state.mode));
}

int FlushFile(int descriptor) { return fsync(descriptor); }

int CloseFile(int descriptor) { return close(descriptor); }

// rename(2) replaces an existing target in one step.
int RenameOver(const Replacement& r) {
  sigset_t saved;
  BlockSignals(&saved);
  int result = rename(r.temporary.c_str(), r.target.c_str());
  if (result == 0) gArmed = 0;
  RestoreSignals(&saved);
  return result;
}

void RemoveTemporary() {
  sigset_t saved;
  BlockSignals(&saved);
  unlink(gTemporary);
  gArmed = 0;
  RestoreSignals(&saved);
}

#else

// ---- Windows ----
// Paths are converted with the code page the C library's narrow calls use,
// so that the temporary and the codec's fopen name the same files.

constexpr char kSeparators[] = "/\\:";

std::wstring WidePath(const char* path) {
  int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path, -1, &wide[0], n);
  wide.resize(static_cast<size_t>(n - 1));
  return wide;
}

int ErrnoFromWindows(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_INVALID_NAME: return EINVAL;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return EIO;
  }
}

// The status a console program ended by Ctrl-C or Ctrl-Break has, as cmd
// and PowerShell know it.
constexpr UINT kBreakStatus = STATUS_CONTROL_C_EXIT;

// Ends the run with kBreakStatus once a break has come. Called with gLock
// held, at the steps where the temporary is made or goes away.
void EndIfInterrupted() {
  if (gInterrupted) ExitProcess(kBreakStatus);
}

// Ctrl-C, Ctrl-Break, a closed console window, a log-off or a shutdown.
// The codec holds the temporary open without delete sharing, so this thread
// cannot remove it: while it exists, the main thread is left to finish the
// write it is in, remove the temporary instead of moving it, and end the
// run (EndIfInterrupted); this thread waits for that. Without a temporary
// the system's own handler, the next one, ends the run at once.
BOOL WINAPI RemoveTemporaryOnBreak(DWORD) {
  AcquireSRWLockExclusive(&gLock);
  gInterrupted = 1;
  bool armed = gArmed != 0;
  ReleaseSRWLockExclusive(&gLock);
  if (!armed) return FALSE;
  Sleep(INFINITE);
  return TRUE;
}

// A process started with Ctrl-C disabled (a new process group, or
// `start /b`) gets no Ctrl-C event, and keeps it so.
void InstallSignalHandlers() { SetConsoleCtrlHandler(RemoveTemporaryOnBreak, TRUE); }

// Opens `path` for its attributes only, sharing everything, so that no
// other program is disturbed; backup semantics let a directory be opened.
// Fills `info` for a file on a disk; `onDisk` is false for a device or a
// pipe. Returns 0, or -1 with errno set.
int LookAtPath(const char* path, DWORD flags, bool* onDisk, BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE file = CreateFileW(WidePath(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    errno = ErrnoFromWindows(GetLastError());
    return -1;
  }
  *onDisk = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, info);
  CloseHandle(file);
  return 0;
}

constexpr DWORD kNotAFile = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY |
                            FILE_ATTRIBUTE_DEVICE;

// Follows links, as the codec's fopen does. The volume's serial number and
// the file's index tell a file renamed into the source's place.
int StampPath(const char* path, FileStamp* stamp) {
  bool onDisk = false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (LookAtPath(path, 0, &onDisk, &info) != 0) return -1;
  *stamp = FileStamp{};
  if (!onDisk) return 0;
  stamp->regular = (info.dwFileAttributes & kNotAFile) == 0;
  stamp->device = info.dwVolumeSerialNumber;
  stamp->inode = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  stamp->size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  // FILETIME counts 100-nanosecond ticks.
  uint64_t ticks = static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                   info.ftLastWriteTime.dwLowDateTime;
  stamp->modifiedSeconds = static_cast<int64_t>(ticks / 10000000u);
  stamp->modifiedNanoseconds = static_cast<int64_t>(ticks % 10000000u * 100u);
  return 0;
}

// The link itself, not its target, is looked at: a reparse point (a
// symbolic link, a junction), a directory or a device such as NUL is
// written in place.
TargetState LookAtTarget(const char* target) {
  TargetState state{TargetKind::kOther, 0, 0, 0};
  bool onDisk = false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (LookAtPath(target, FILE_FLAG_OPEN_REPARSE_POINT, &onDisk, &info) != 0) {
    if (errno == ENOENT) state.kind = TargetKind::kMissing;
    return state;
  }
  if (onDisk && (info.dwFileAttributes & kNotAFile) == 0) state.kind = TargetKind::kRegular;
  return state;
}

// `path` ends in XXXXXX, replaced by hexadecimal digits until a name is
// free; _O_EXCL makes the creation fail rather than open someone's file.
int CreateTemporary(std::string* path, int* descriptor) {
  std::wstring wide = WidePath(path->c_str());
  if (wide.size() < 6 || wide.size() >= kMaxTemporary) {
    errno = ENAMETOOLONG;
    return -1;
  }
  unsigned seed = static_cast<unsigned>(GetCurrentProcessId()) * 2654435761u ^
                  static_cast<unsigned>(GetTickCount());
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    wchar_t unique[8];
    std::swprintf(unique, 8, L"%06x", (seed + attempt * 40503u) & 0xFFFFFFu);
    wide.replace(wide.size() - 6, 6, unique);
    AcquireSRWLockExclusive(&gLock);
    EndIfInterrupted();
    std::wmemcpy(gTemporary, wide.c_str(), wide.size() + 1);
    int fd = -1;
    errno_t error = _wsopen_s(&fd, gTemporary, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                              _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (error == 0) gArmed = 1;
    ReleaseSRWLockExclusive(&gLock);
    if (error == 0) {
      *descriptor = fd;
      char narrow[8];
      std::snprintf(narrow, sizeof narrow, "%06x", (seed + attempt * 40503u) & 0xFFFFFFu);
      path->replace(path->size() - 6, 6, narrow);
      return 0;
    }
    if (error != EEXIST) {
      errno = error;
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// Windows files have no permission bits to carry over: the new file takes
// the access list its directory passes on, as any new file there does.
int MatchOwnerAndMode(int, const TargetState&) { return 0; }

int FlushFile(int descriptor) { return _commit(descriptor); }

int CloseFile(int descriptor) { return _close(descriptor); }

// A plain rename fails over an existing file on Windows; MoveFileExW with
// MOVEFILE_REPLACE_EXISTING replaces it in one step, and returns only once
// the move is on the disk. The temporary must be closed, which it is by now.
// After a break the move is not made, and the temporary is removed instead.
int RenameOver(const Replacement& r) {
  std::wstring target = WidePath(r.target.c_str());
  AcquireSRWLockExclusive(&gLock);
  bool moved = !gInterrupted && MoveFileExW(gTemporary, target.c_str(),
                                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  DWORD error = GetLastError();
  if (moved) gArmed = 0;
  ReleaseSRWLockExclusive(&gLock);
  if (moved) return 0;
  errno = gInterrupted ? EINTR : ErrnoFromWindows(error);
  return -1;
}

void RemoveTemporary() {
  AcquireSRWLockExclusive(&gLock);
  _wunlink(gTemporary);
  gArmed = 0;
  EndIfInterrupted();
  ReleaseSRWLockExclusive(&gLock);
}

#endif

// The temporary's name: the destination's directory, a dot, the start of
// the destination's name and pixneg's tag, whose X's become a unique part.
std::string TemporaryTemplate(const std::string& target) {
  size_t slash = target.find_last_of(kSeparators);
  size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  size_t kept = target.size() - nameStart < kMaxNameKept ? target.size() - nameStart : kMaxNameKept;
  // Cut between UTF-8 characters, never inside one, so that the name stays
  // valid where names must be (Windows converts it to UTF-16).
  while (kept > 0 && nameStart + kept < target.size() &&
         (static_cast<unsigned char>(target[nameStart + kept]) & 0xC0) == 0x80) {
    --kept;
  }
  return target.substr(0, nameStart) + "." + target.substr(nameStart, kept) + kTag;
}

int FailReplacement(Replacement* r, int* sysErrno) {
  *sysErrno = errno;
  AbandonReplacement(r);
  return -1;
}

}  // namespace

int StampFile(const char* path, FileStamp* stamp) { return StampPath(path, stamp); }

bool SameStamp(const FileStamp& a, const FileStamp& b) {
  return a.regular == b.regular && a.device == b.device && a.inode == b.inode &&
         a.size == b.size && a.modifiedSeconds == b.modifiedSeconds &&
         a.modifiedNanoseconds == b.modifiedNanoseconds;
}

void PrepareSignals() { InstallSignalHandlers(); }

int BeginReplacement(const char* target, Replacement* out, int* sysErrno) {
  out->target = target;
  out->temporary.clear();
  out->descriptor = -1;
  out->replacesFile = false;
  // An empty name names no file: fail before the image is written anywhere.
  if (target[0] == '\0') {
    *sysErrno = ENOENT;
    return -1;
  }
  TargetState state = LookAtTarget(target);
  if (state.kind == TargetKind::kOther) return 0;

  std::string temporary = TemporaryTemplate(out->target);
  int descriptor = -1;
  if (CreateTemporary(&temporary, &descriptor) != 0) {
    if (WritesInPlaceAfter(errno)) return 0;
    *sysErrno = errno;
    return -1;
  }
  out->temporary = temporary;
  out->descriptor = descriptor;
  out->replacesFile = state.kind == TargetKind::kRegular;
  // A file whose owner or mode cannot be carried over is written in place,
  // as before, rather than handed to someone else.
  if (MatchOwnerAndMode(descriptor, state) != 0) AbandonReplacement(out);
  return 0;
}

const char* WritePath(const Replacement& replacement) {
  return replacement.temporary.empty() ? replacement.target.c_str()
                                       : replacement.temporary.c_str();
}

int FinishReplacement(Replacement* replacement, int* sysErrno) {
  if (replacement->temporary.empty()) return 0;
  // Without the flush, a crash soon after the rename could leave an empty
  // file where the old image was. A new file has nothing to lose.
  if (replacement->replacesFile && FlushFile(replacement->descriptor) != 0) {
    return FailReplacement(replacement, sysErrno);
  }
  int descriptor = replacement->descriptor;
  replacement->descriptor = -1;
  if (CloseFile(descriptor) != 0) return FailReplacement(replacement, sysErrno);
  if (RenameOver(*replacement) != 0) return FailReplacement(replacement, sysErrno);
  replacement->temporary.clear();
  return 0;
}

void AbandonReplacement(Replacement* replacement) {
  if (replacement->descriptor >= 0) CloseFile(replacement->descriptor);
  replacement->descriptor = -1;
  if (!replacement->temporary.empty()) RemoveTemporary();
  replacement->temporary.clear();
}
