// SPDX-License-Identifier: MIT
// locate_posix.cpp - the destination's name followed to the file it leads
// to, by descriptors: a path without links in one call, any other a name
// at a time, each relative to the one before, so that every link on the
// way is followed under the sticky directories' rule and only a name's 255
// bytes matter, however long the path.
#include "locate.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef PIXNEG_HAVE_PROC
#include <linux/magic.h>
#include <sys/statfs.h>
#endif
#ifdef PIXNEG_HAVE_OPENAT2
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "replace_internal.h"

namespace {

// Links followed from the destination to its final target, as many as the
// kernel follows in one path.
constexpr int kMaxLinks = 40;

#ifdef PIXNEG_HAVE_O_PATH
// Enough for the *at calls, and opens a directory that may be searched but
// not listed.
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
// The last directory is opened so that its inode flags can be read, where
// it may be read.
constexpr int kReadableDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;

using replace_detail::Fail;

// The directory part of `path`, up to and with its last slash ("" for none).
std::string DirectoryPart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The last part of `path`; "." when it ends in a slash (the directory).
std::string NamePart(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? "." : name;
}

// The descriptor that `name` in `directory` is, when that directory is this
// process's /proc/self/fd (or its thread's): the kernel would open the file
// that descriptor is open on, not a file by name, so `>>` must be kept.
// -1 for any other name.
int ProcessDescriptor(int directory, const std::string& name) {
  size_t count = std::strspn(name.c_str(), "0123456789");
  if (count == 0 || count > 9 || count != name.size()) return -1;
  struct stat here {};
  if (fstat(directory, &here) != 0) return -1;
  for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    struct stat st {};
    if (stat(own, &st) == 0 && S_ISDIR(st.st_mode) && SameFile(st, here)) {
      return static_cast<int>(std::strtol(name.c_str(), nullptr, 10));
    }
  }
  return -1;
}

// The kernel's rule for protected symbolic links, applied whatever the
// system's setting: in a sticky directory that all may write, a link is
// followed only when it belongs to the user following it or to the
// directory's owner, so that another user's link in /tmp cannot lead a
// write to a file she could not write herself.
bool MayFollow(int directory, const struct stat& link) {
  struct stat st {};
  if (fstat(directory, &st) != 0) return false;
  const mode_t shared = S_ISVTX | S_IWOTH;
  return (st.st_mode & shared) != shared || link.st_uid == geteuid() ||
         link.st_uid == st.st_uid;
}

// Opens the directory `piece` relative to `at`, never through a link of
// its own unless `handed` (a magic link, which only the kernel can
// follow); the last one readable if it may be read, so that no other
// descriptor is needed for its flags.
Descriptor OpenPiece(int at, const char* piece, bool last, bool handed = false) {
  Descriptor searched(openat(at, piece, kDirectoryFlags | (handed ? 0 : O_NOFOLLOW)));
  if (!last || !searched.valid()) return searched;
  int readable = openat(searched.get(), ".", kReadableDirectoryFlags);
  if (readable < 0 && errno == EACCES) return searched;
  return Descriptor(readable);
}

// The root directory as the kernel resolves "/" for this process, even
// under a user-mode emulator, which maps the name "/" into a system root
// of its own: /proc/self/root is the process's own root, inside a chroot
// too, and the emulator has no such name to map it to. Taken only when it
// is a root (its own parent); without /proc, "/".
Descriptor OpenRoot() {
#ifdef PIXNEG_HAVE_PROC
  Descriptor own(openat(AT_FDCWD, "/proc/self/root", kDirectoryFlags));
  struct stat st {};
  struct stat up {};
  if (own.valid() && fstat(own.get(), &st) == 0 &&
      fstatat(own.get(), "..", &up, 0) == 0 && SameFile(st, up)) {
    return own;
  }
#endif
  return Descriptor(openat(AT_FDCWD, "/", kDirectoryFlags));
}

// Whether the link `name` in `directory` is one that the kernel resolves
// itself rather than by its text: every link of /proc (a process's root,
// cwd, exe, fd/N, map_files/...), whose text names what it leads to only
// roughly ("/tmp/f (deleted)", "pipe:[…]", a path in another mount
// namespace). Such a link is opened, never followed by its text.
bool IsMagicLink(int directory) {
#ifdef PIXNEG_HAVE_PROC
  struct statfs st {};
  return fstatfs(directory, &st) == 0 && st.f_type == PROC_SUPER_MAGIC;
#else
  (void)directory;
  return false;
#endif
}

// The directory `path` relative to `at` opened in one call that follows
// no link, readable if it may be read; none, with errno ELOOP, when the
// path has a link (or ENOSYS where the kernel cannot say), which is then
// followed by hand.
Descriptor OpenWithoutLinks(int at, const std::string& path) {
#ifdef PIXNEG_HAVE_OPENAT2
  const char* name = path.empty() ? "." : path.c_str();
  struct open_how how {};
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (int flags : {kReadableDirectoryFlags, kDirectoryFlags}) {
    how.flags = static_cast<uint64_t>(flags);
    long opened = syscall(SYS_openat2, at, name, &how, sizeof how);
    if (opened >= 0) return Descriptor(static_cast<int>(opened));
    if (errno != EACCES) break;
  }
  // A path too long for one call is opened in pieces, and so is every
  // path where the call is refused as a whole (EPERM: a seccomp profile,
  // as container runtimes install, that does not know it).
  if (errno == ENAMETOOLONG || errno == EPERM) errno = ENOSYS;
#else
  (void)at;
  (void)path;
  errno = ENOSYS;
#endif
  return Descriptor();
}

// The text of the link `name` in `directory`, whose look is `st`. Returns
// 0, or -1 with errno.
int ReadLink(int directory, const std::string& name, const struct stat& st, std::string* text) {
  // st_size is the link's length, except on file systems that give 0.
  std::vector<char> buffer(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : size_t{4096});
  ssize_t n = readlinkat(directory, name.c_str(), buffer.data(), buffer.size());
  if (n < 0) return -1;
  if (static_cast<size_t>(n) >= buffer.size()) {
    errno = ENAMETOOLONG;
    return -1;
  }
  text->assign(buffer.data(), static_cast<size_t>(n));
  return 0;
}

// Opens the directory `path` relative to `at` (AT_FDCWD or a directory's
// descriptor) one name at a time, each link among them followed by hand
// under MayFollow, as the kernel would only under its own setting; so only
// a name's 255 bytes matter, however long the path. `links` counts the
// links followed, towards kMaxLinks. Returns the descriptor, or none with
// errno, and *refused set when a link was not followed.
Descriptor OpenDirectory(int at, const std::string& path, int* links, bool* refused) {
  // Most paths have no link: one call opens them.
  Descriptor whole = OpenWithoutLinks(at, path);
  if (whole.valid() || (errno != ELOOP && errno != ENOSYS && errno != EXDEV)) return whole;
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> names;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) names.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  Descriptor current = absolute && !names.empty() ? OpenRoot()
                                                 : OpenPiece(at, absolute ? "/" : ".", names.empty());
  // A directory that becomes a link between the look and the open is
  // looked at again, as the kernel would have followed it.
  unsigned retries = 0;
  for (size_t i = 0; i < names.size() && current.valid(); ++i) {
    const bool last = i + 1 == names.size();
    const char* name = names[i].c_str();
    struct stat st {};
    if (fstatat(current.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Descriptor();
    if (!S_ISLNK(st.st_mode)) {
      Descriptor next = OpenPiece(current.get(), name, last);
      if (!next.valid() && (errno == ENOTDIR || errno == ELOOP) &&
          retries++ < replace_detail::kMaxAttempts && fstatat(current.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        --i;
        continue;
      }
      current = std::move(next);
      continue;
    }
    if (++*links > kMaxLinks) {
      errno = ELOOP;
      return Descriptor();
    }
    if (!MayFollow(current.get(), st)) {
      *refused = true;
      return Descriptor();
    }
    if (IsMagicLink(current.get())) {
      current = OpenPiece(current.get(), name, last, true);
      continue;
    }
    std::string text;
    if (ReadLink(current.get(), names[i], st, &text) != 0) return Descriptor();
    current = OpenDirectory(current.get(), text, links, refused);
  }
  // Each name's directory was opened before the one before it was closed:
  // the last takes the lowest number free, as one open of the whole path
  // would, so that the run's descriptors are the same however it was
  // reached.
  if (current.valid()) {
    Descriptor lowest(fcntl(current.get(), F_DUPFD_CLOEXEC, 0));
    if (lowest.valid() && lowest.get() < current.get()) current = std::move(lowest);
  }
  return current;
}

}  // namespace

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int NamedDescriptor(const char* target) {
  if (std::strcmp(target, "/dev/stdout") == 0) return STDOUT_FILENO;
  if (std::strcmp(target, "/dev/stderr") == 0) return STDERR_FILENO;
  const char kPrefix[] = "/dev/fd/";
  if (std::strncmp(target, kPrefix, sizeof kPrefix - 1) != 0) return -1;
  const char* digits = target + sizeof kPrefix - 1;
  size_t count = std::strspn(digits, "0123456789");
  if (count == 0 || count > 9 || digits[count] != '\0') return -1;
  return static_cast<int>(std::strtol(digits, nullptr, 10));
}

namespace {

// The file that the magic link where->name leads to, opened by the kernel
// (O_PATH: nothing is opened for reading or writing yet, and a FIFO is not
// waited for). A directory is continued from; any other file is held as
// where->reached, to be written in place, as `>` and cp write it: what it
// leads to may have no name at all, or one in another mount namespace.
int OpenMagicLink(Located* where, ReplaceError* error) {
#ifdef PIXNEG_HAVE_O_PATH
  Descriptor reached(openat(where->directory.get(), where->name.c_str(), O_PATH | O_CLOEXEC));
#else
  Descriptor reached;
  errno = ENOSYS;
#endif
  if (!reached.valid()) return Fail(error, errno);
  if (fstat(reached.get(), &where->st) != 0) return Fail(error, errno);
  where->exists = true;
  if (S_ISDIR(where->st.st_mode)) {
    where->directory = std::move(reached);
    where->name = ".";
    return 0;
  }
  where->reached = std::move(reached);
  return 0;
}

}  // namespace

int Locate(const char* target, Located* where, ReplaceError* error) {
  std::string path = target;
  // A name with a trailing slash must be a directory: what the kernel says
  // of it (ENOTDIR for a file) is what is reported.
  if (path.size() > 1 && path.back() == '/') {
    struct stat st {};
    if (stat(target, &st) != 0) return Fail(error, errno);
  }
  int links = 0;
  bool refused = false;
  where->directory = OpenDirectory(AT_FDCWD, DirectoryPart(path), &links, &refused);
  if (refused) return Fail(error, 0, Message::kStickyLink);
  if (!where->directory.valid()) return Fail(error, errno);
  where->name = NamePart(path);
  // Whether the name looked at was reached through a link of its own.
  bool followed = false;
  for (;;) {
    const int directory = where->directory.get();
    if (fstatat(directory, where->name.c_str(), &where->st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Fail(error, errno);
      if (followed) return Fail(error, 0, Message::kDanglingLink);
      where->exists = false;
      return 0;
    }
    if (!S_ISLNK(where->st.st_mode)) {
      where->exists = true;
      return 0;
    }
    where->named = ProcessDescriptor(directory, where->name);
    if (where->named >= 0) return 0;
    if (++links > kMaxLinks) return Fail(error, ELOOP);
    if (!MayFollow(directory, where->st)) return Fail(error, 0, Message::kStickyLink);
    if (IsMagicLink(directory)) return OpenMagicLink(where, error);
    std::string link;
    if (ReadLink(directory, where->name, where->st, &link) != 0) return Fail(error, errno);
    followed = true;
    // The link's own directory is closed once the next one is open.
    where->directory = OpenDirectory(directory, DirectoryPart(link), &links, &refused);
    if (refused) return Fail(error, 0, Message::kStickyLink);
    // The link leads into a directory that does not exist: as dangling as
    // a link to a missing file in one that does.
    if (!where->directory.valid() && errno == ENOENT) {
      return Fail(error, 0, Message::kDanglingLink);
    }
    if (!where->directory.valid()) return Fail(error, errno);
    where->name = NamePart(link);
  }
}
