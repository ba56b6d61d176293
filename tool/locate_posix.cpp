// locate_posix.cpp - the destination's name followed to the file it leads
// to, by descriptors: each directory is opened relative to the one before,
// so only a name's 255 bytes matter, however long the path.
#include "locate.h"

#include <fcntl.h>
#include <unistd.h>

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
// The longest piece of a path handed to the kernel at once; PATH_MAX on
// Linux is 4096 with its terminator.
constexpr size_t kMaxPiece = 4000;

#ifdef O_PATH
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

// Opens the directory `piece` relative to `at`; the last one readable if
// it may be read, so that no other descriptor is needed for its flags.
Descriptor OpenPiece(int at, const char* piece, bool last) {
  if (last) {
    int readable = openat(at, piece, kReadableDirectoryFlags);
    if (readable >= 0 || errno != EACCES) return Descriptor(readable);
  }
  return Descriptor(openat(at, piece, kDirectoryFlags));
}

// Opens the directory `path` relative to `at` (AT_FDCWD or a directory's
// descriptor). A path longer than the kernel takes at once is opened piece
// by piece, each cut at a slash. Returns the descriptor, or none with errno.
Descriptor OpenDirectory(int at, const std::string& path) {
  if (path.empty()) return OpenPiece(at, ".", true);
  Descriptor current;
  size_t start = 0;
  while (start < path.size()) {
    size_t length = path.size() - start;
    if (length > kMaxPiece) {
      // The last slash within reach ends this piece; a single name longer
      // than that is too long anywhere.
      size_t slash = path.rfind('/', start + kMaxPiece);
      if (slash == std::string::npos || slash < start) {
        errno = ENAMETOOLONG;
        return Descriptor();
      }
      length = slash + 1 - start;
    }
    size_t end = start + length;
    Descriptor next = OpenPiece(current.valid() ? current.get() : at,
                                path.substr(start, length).c_str(), end == path.size());
    if (!next.valid()) return next;
    current = std::move(next);
    start = end;
  }
  return current;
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

int Locate(const char* target, Located* where, ReplaceError* error) {
  std::string path = target;
  // A name with a trailing slash must be a directory: what the kernel says
  // of it (ENOTDIR for a file) is what is reported.
  if (path.size() > 1 && path.back() == '/') {
    struct stat st {};
    if (stat(target, &st) != 0) return Fail(error, errno);
  }
  where->directory = OpenDirectory(AT_FDCWD, DirectoryPart(path));
  if (!where->directory.valid()) return Fail(error, errno);
  where->name = NamePart(path);
  for (int links = 0; links <= kMaxLinks; ++links) {
    const int directory = where->directory.get();
    if (fstatat(directory, where->name.c_str(), &where->st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Fail(error, errno);
      if (links > 0) return Fail(error, 0, Message::kDanglingLink);
      where->exists = false;
      return 0;
    }
    if (!S_ISLNK(where->st.st_mode)) {
      where->exists = true;
      return 0;
    }
    where->named = ProcessDescriptor(directory, where->name);
    if (where->named >= 0) return 0;
    if (!MayFollow(directory, where->st)) {
      return Fail(error, 0,
                  Message::kStickyLink);
    }
    // st_size is the link's length, except on file systems that give 0.
    std::vector<char> text(where->st.st_size > 0 ? static_cast<size_t>(where->st.st_size) + 1
                                                 : size_t{4096});
    ssize_t n = readlinkat(directory, where->name.c_str(), text.data(), text.size());
    if (n < 0) return Fail(error, errno);
    if (static_cast<size_t>(n) >= text.size()) return Fail(error, ENAMETOOLONG);
    std::string link(text.data(), static_cast<size_t>(n));
    // The link's own directory is closed once the next one is open.
    where->directory = OpenDirectory(link[0] == '/' ? AT_FDCWD : directory, DirectoryPart(link));
    // The link leads into a directory that does not exist: as dangling as
    // a link to a missing file in one that does.
    if (!where->directory.valid() && errno == ENOENT) {
      return Fail(error, 0, Message::kDanglingLink);
    }
    if (!where->directory.valid()) return Fail(error, errno);
    where->name = NamePart(link);
  }
  return Fail(error, ELOOP);
}
