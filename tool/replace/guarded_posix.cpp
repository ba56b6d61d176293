// SPDX-License-Identifier: MIT
// guarded_posix.cpp - the temporary guarded on POSIX: the state the
// cleanup handler reads, and every step that creates, names, renames or
// removes the temporary as one with arming or disarming the cleanup.
#include "guarded.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// A file name's limit on every file system pixneg writes to, and its
// terminator.
constexpr size_t kMaxName = 256;

// The only process-wide state of the tool, and why it must be so: a signal
// handler is passed nothing, and may only make async-signal-safe calls (no
// allocation, no locks). So the temporary's directory and name are copied
// here with the signals blocked, and gArmed says whether the file exists;
// the handler (signals_posix.cpp, through RemoveGuardedFromHandler) reads
// nothing else. The directory is a descriptor, so the
// handler's unlinkat needs no path of any length; the file's device and
// inode tell it from one another user put under its name.
char gName[kMaxName];
int gDirectory = -1;
dev_t gDevice = 0;
ino_t gInode = 0;
volatile std::sig_atomic_t gArmed = 0;

// Whether the temporary's name still holds the file created; fstatat is
// async-signal-safe.
bool NameHoldsFile() {
  struct stat st {};
  return fstatat(gDirectory, gName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == gDevice &&
         st.st_ino == gInode;
}

void BlockCleanupSignals(sigset_t* saved) {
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

}  // namespace

void RemoveGuardedFromHandler() {
  if (gArmed && NameHoldsFile()) unlinkat(gDirectory, gName, 0);
}

int CreateGuarded(int directory, const char* name, int flags, unsigned mode) {
  size_t length = std::strlen(name);
  if (length >= kMaxName) {
    errno = ENAMETOOLONG;
    return -1;
  }
  sigset_t saved;
  BlockCleanupSignals(&saved);
  std::memcpy(gName, name, length + 1);
  gDirectory = directory;
  int descriptor = openat(directory, name, flags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  struct stat st {};
  if (descriptor >= 0 && fstat(descriptor, &st) != 0) {
    // Unnamed by identity, it could not be told from another file: gone.
    int kept = errno;
    unlinkat(directory, name, 0);
    close(descriptor);
    descriptor = -1;
    errno = kept;
  }
  if (descriptor >= 0) {
    gDevice = st.st_dev;
    gInode = st.st_ino;
    gArmed = 1;
  }
  RestoreSignals(&saved);
  return descriptor;
}

namespace {

// The guarded file's name given up: the file is named `name` now, the
// cleanup is disarmed, and the signals stay blocked until the exit, which
// discards them, so that the run ends as it succeeded.
void Disarm() { gArmed = 0; }

// Whether an error of a link or a rename says that the file system has no
// such call, rather than that this one failed.
bool Unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EPERM || error == EOPNOTSUPP ||
         error == ENOTSUP;
}

// Creates `name` in `directory` from the guarded file where the file
// system has neither renameat2's RENAME_NOREPLACE nor hard links (FUSE
// exFAT and NTFS, some network file systems): an empty file is created
// under `name` exclusively, so that a file made before is never replaced,
// and the guarded file is renamed over it once its name is found to hold
// it still. Between that look and the rename a file put in its place by
// another process that may write the directory would be replaced, as an
// existing destination's would. Returns 0, or -1 with errno.
int CreateThroughPlaceholder(int directory, const char* name) {
  int placeholder = openat(directory, name,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (placeholder < 0) return -1;
  struct stat held {};
  struct stat st {};
  int result = fstat(placeholder, &held);
  if (result == 0 && (fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                      st.st_dev != held.st_dev || st.st_ino != held.st_ino)) {
    errno = EEXIST;
    result = -1;
  }
  if (result == 0) result = renameat(gDirectory, gName, directory, name);
  if (result != 0) {
    int kept = errno;
    // The placeholder is removed while it is held open and still its.
    if (fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == held.st_dev &&
        st.st_ino == held.st_ino) {
      unlinkat(directory, name, 0);
    }
    errno = kept;
  }
  close(placeholder);
  return result;
}

// A new name for the guarded file where there is no rename that cannot
// replace: a hard link (*linked, its temporary name to be removed), or,
// where the file system has none, the placeholder. Returns 0, or -1 with
// errno.
int LinkOrPlaceholder(int directory, const char* name, bool* linked) {
  if (linkat(gDirectory, gName, directory, name, 0) == 0) {
    *linked = true;
    return 0;
  }
  if (!Unsupported(errno)) return -1;
  return CreateThroughPlaceholder(directory, name);
}

}  // namespace

Renamed RenameGuarded(int directory, const char* name, bool replace) {
  sigset_t saved;
  BlockCleanupSignals(&saved);
  int result = 0;
  bool linked = false;
  if (replace) {
    result = renameat(gDirectory, gName, directory, name);
  } else {
#ifdef PIXNEG_HAVE_RENAMEAT2
    result = renameat2(gDirectory, gName, directory, name, RENAME_NOREPLACE);
    // A file system without the flag says EINVAL (an old kernel ENOSYS).
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
      result = LinkOrPlaceholder(directory, name, &linked);
    }
#else
    result = LinkOrPlaceholder(directory, name, &linked);
#endif
  }
  if (result != 0) {
    RestoreSignals(&saved);
    return Renamed::kFailed;
  }
  Disarm();
  if (linked && NameHoldsFile() && unlinkat(gDirectory, gName, 0) != 0) return Renamed::kNameKept;
  return Renamed::kDone;
}

int ExchangeGuarded(int directory, const char* name) {
#ifdef PIXNEG_HAVE_RENAMEAT2
  sigset_t saved;
  BlockCleanupSignals(&saved);
  if (renameat2(gDirectory, gName, directory, name, RENAME_EXCHANGE) != 0) {
    RestoreSignals(&saved);
    return -1;
  }
  Disarm();
  return 0;
#else
  (void)directory;
  (void)name;
  errno = ENOSYS;
  return -1;
#endif
}

int LinkGuarded(int descriptor, const char* own, int directory, const char* name) {
  size_t length = std::strlen(name);
  if (length >= kMaxName) {
    errno = ENAMETOOLONG;
    return -1;
  }
  struct stat st {};
  if (fstat(descriptor, &st) != 0) return -1;
  sigset_t saved;
  BlockCleanupSignals(&saved);
  std::memcpy(gName, name, length + 1);
  gDirectory = directory;
  int result = linkat(AT_FDCWD, own, directory, name, AT_SYMLINK_FOLLOW);
  if (result == 0) {
    gDevice = st.st_dev;
    gInode = st.st_ino;
    gArmed = 1;
  }
  RestoreSignals(&saved);
  return result;
}

int PublishUnnamed(const char* own, int directory, const char* name) {
  sigset_t saved;
  BlockCleanupSignals(&saved);
  // A file under `name` already, made however late, makes linkat fail
  // (EEXIST): nothing is replaced.
  if (linkat(AT_FDCWD, own, directory, name, AT_SYMLINK_FOLLOW) != 0) {
    RestoreSignals(&saved);
    return -1;
  }
  return 0;
}

int RemoveGuarded() {
  sigset_t saved;
  BlockCleanupSignals(&saved);
  int result = 0;
  if (gArmed && NameHoldsFile() && unlinkat(gDirectory, gName, 0) != 0) result = -1;
  gArmed = 0;
  RestoreSignals(&saved);
  return result;
}
