// replace_posix.cpp - the destination replaced on POSIX. Every step works
// on descriptors: the directory is opened once and the temporary created,
// checked and renamed relative to it (so only a name's 255 bytes matter,
// however long the path), and the image is written through the descriptor
// that O_EXCL created, which no name swapped into its place can redirect.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "replace.h"
#include "signals.h"

namespace {

// Links followed from the destination to its final target, as many as the
// kernel follows in one path.
constexpr int kMaxLinks = 40;
// Attempts at a free temporary name before giving up.
constexpr int kMaxAttempts = 100;
// The longest piece of a path handed to the kernel at once; PATH_MAX on
// Linux is 4096 with its terminator.
constexpr size_t kMaxPiece = 4000;
// The characters that the temporary's X's become.
constexpr char kUniqueCharacters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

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
using replace_detail::FailAndAbandon;

void CloseIfOpen(int* descriptor) {
  if (*descriptor >= 0 && *descriptor != AT_FDCWD) close(*descriptor);
  *descriptor = -1;
}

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
int OpenPiece(int at, const char* piece, bool last) {
  if (last) {
    int readable = openat(at, piece, kReadableDirectoryFlags);
    if (readable >= 0 || errno != EACCES) return readable;
  }
  return openat(at, piece, kDirectoryFlags);
}

// Opens the directory `path` relative to `at` (AT_FDCWD or a directory's
// descriptor). A path longer than the kernel takes at once is opened piece
// by piece, each cut at a slash. Returns the descriptor, or -1 with errno.
int OpenDirectory(int at, const std::string& path) {
  if (path.empty()) return OpenPiece(at, ".", true);
  int current = at;
  size_t start = 0;
  while (start < path.size()) {
    size_t length = path.size() - start;
    if (length > kMaxPiece) {
      // The last slash within reach ends this piece; a single name longer
      // than that is too long anywhere.
      size_t slash = path.rfind('/', start + kMaxPiece);
      if (slash == std::string::npos || slash < start) {
        if (current != at) CloseIfOpen(&current);
        errno = ENAMETOOLONG;
        return -1;
      }
      length = slash + 1 - start;
    }
    size_t end = start + length;
    int next = OpenPiece(current, path.substr(start, length).c_str(), end == path.size());
    int kept = errno;
    if (current != at) CloseIfOpen(&current);
    if (next < 0) {
      errno = kept;
      return -1;
    }
    current = next;
    start = end;
  }
  return current;
}

// The descriptor that `/dev/stdout`, `/dev/stderr` or `/dev/fd/N` names, or
// -1 for any other name.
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

// Where the destination's name leads: the directory and name of the file
// that is to be replaced or written, after every symbolic link; or, for a
// name that leads to one of this process's descriptors, that descriptor.
struct Located {
  int directory = -1;
  std::string name;
  bool exists = false;
  struct stat st {};
  int named = -1;
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

// Follows `target` link by link with readlinkat, each link's target taken
// relative to the link's own directory. A link to a missing file is
// refused: replacing it would create a file where the link points, which
// the user may not expect.
int Locate(const char* target, Located* where, ReplaceError* error) {
  std::string path = target;
  // A name with a trailing slash must be a directory: what the kernel says
  // of it (ENOTDIR for a file) is what is reported.
  if (path.size() > 1 && path.back() == '/') {
    struct stat st {};
    if (stat(target, &st) != 0) return Fail(error, errno);
  }
  where->directory = OpenDirectory(AT_FDCWD, DirectoryPart(path));
  if (where->directory < 0) return Fail(error, errno);
  where->name = NamePart(path);
  for (int links = 0; links <= kMaxLinks; ++links) {
    if (fstatat(where->directory, where->name.c_str(), &where->st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Fail(error, errno);
      if (links > 0) return Fail(error, 0, Message::kDanglingLink);
      where->exists = false;
      return 0;
    }
    if (!S_ISLNK(where->st.st_mode)) {
      where->exists = true;
      return 0;
    }
    where->named = ProcessDescriptor(where->directory, where->name);
    if (where->named >= 0) return 0;
    if (!MayFollow(where->directory, where->st)) {
      return Fail(error, 0,
                  Message::kStickyLink);
    }
    // st_size is the link's length, except on file systems that give 0.
    std::vector<char> text(where->st.st_size > 0 ? static_cast<size_t>(where->st.st_size) + 1
                                                 : size_t{4096});
    ssize_t n = readlinkat(where->directory, where->name.c_str(), text.data(), text.size());
    if (n < 0) return Fail(error, errno);
    if (static_cast<size_t>(n) >= text.size()) return Fail(error, ENAMETOOLONG);
    std::string link(text.data(), static_cast<size_t>(n));
    int at = link[0] == '/' ? AT_FDCWD : where->directory;
    int next = OpenDirectory(at, DirectoryPart(link));
    int kept = errno;
    CloseIfOpen(&where->directory);
    // The link leads into a directory that does not exist: as dangling as
    // a link to a missing file in one that does.
    if (next < 0 && kept == ENOENT) return Fail(error, 0, Message::kDanglingLink);
    if (next < 0) return Fail(error, kept);
    where->directory = next;
    where->name = NamePart(link);
  }
  return Fail(error, ELOOP);
}

// Whether the temporary, which this process creates, can be given `st`'s
// owner and group: by root, or by the owner for a group it belongs to.
bool CanTakeOwner(const struct stat& st) {
  if (geteuid() == 0) return true;
  if (st.st_uid != geteuid()) return false;
  if (st.st_gid == getegid()) return true;
  int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  count = getgroups(count, groups.data());
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == st.st_gid) return true;
  }
  return false;
}

// Six characters for the X's; a guessed name costs an attempt, never the
// file, as O_EXCL refuses to open what exists.
void MakeUnique(std::string* name, unsigned attempt) {
  unsigned char bytes[6] = {0, 0, 0, 0, 0, 0};
#if defined(__linux__)
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes))
#endif
  {
    unsigned long seed = static_cast<unsigned long>(getpid()) * 2654435761u ^
                         static_cast<unsigned long>(std::time(nullptr)) ^
                         static_cast<unsigned long>(attempt) * 40503u;
    for (unsigned char& b : bytes) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<unsigned char>(seed >> 16);
    }
  }
  for (size_t i = 0; i < sizeof bytes; ++i) {
    (*name)[name->size() - sizeof bytes + i] = kUniqueCharacters[bytes[i] % (sizeof kUniqueCharacters - 1)];
  }
}

// Creates the temporary beside `where`: with the permission bits a new file
// gets (0666 less the umask, or the directory's default access list), or,
// for an existing file, readable and writable by its creator alone until
// the file's own are carried over.
int CreateTemporary(const Located& where, Replacement* r) {
  std::string name = TemporaryName(where.name);
  unsigned mode = where.exists ? 0600u : 0666u;
  for (unsigned attempt = 0; attempt < kMaxAttempts; ++attempt) {
    MakeUnique(&name, attempt);
    int descriptor = CreateGuarded(where.directory, name.c_str(),
                                   O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (descriptor >= 0) {
      r->temporary = name;
      return descriptor;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// The stream the image is written through; unbuffered, as the codec writes
// whole blocks. Closes `descriptor` if no stream can be had.
int OpenStream(int descriptor, Replacement* r, ReplaceError* error) {
  r->stream = fdopen(descriptor, "wb");
  if (!r->stream) {
    int kept = errno;
    close(descriptor);
    return Fail(error, kept);
  }
  std::setvbuf(r->stream, nullptr, _IONBF, 0);
  return 0;
}

#if defined(__linux__)

// The extended attributes of the file being replaced, read through the
// descriptor held since the first look at it: directly, or, for one opened
// with O_PATH (which the f*xattr calls refuse), through its /proc name,
// which leads to that same file whatever its own name now holds.
class AttributeReader {
 public:
  explicit AttributeReader(const Replacement& r) : descriptor_(r.original) {
    if (r.originalIsPath) procPath_ = "/proc/self/fd/" + std::to_string(descriptor_);
  }

  ssize_t List(char* names, size_t size) const {
    return procPath_.empty() ? flistxattr(descriptor_, names, size)
                             : listxattr(procPath_.c_str(), names, size);
  }
  ssize_t Get(const char* name, void* value, size_t size) const {
    return procPath_.empty() ? fgetxattr(descriptor_, name, value, size)
                             : getxattr(procPath_.c_str(), name, value, size);
  }

 private:
  int descriptor_;
  std::string procPath_;
};

// Reads a list or a value whose size may change between the two calls.
template <typename Call>
int ReadSized(Call call, std::vector<char>* out) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t size = call(nullptr, 0);
    if (size < 0) return -1;
    out->resize(static_cast<size_t>(size));
    if (size == 0) return 0;
    ssize_t got = call(out->data(), out->size());
    if (got >= 0) {
      out->resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return -1;
  }
  return -1;
}

// The NUL-separated names of a list, each once.
std::vector<std::string> Names(const std::vector<char>& list) {
  std::vector<std::string> names;
  for (size_t at = 0; at < list.size();) {
    std::string name(list.data() + at);
    at += name.size() + 1;
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

// Gives the temporary exactly the extended attributes of the file it
// replaces; `system.posix_acl_access`, the access list, is one of them. An
// attribute the temporary already has with the same value is left as it
// is, and one the file lacks (an access list passed on by the directory)
// is removed, so that the new file's access is the old one's. A file system
// without extended attributes has none to carry.
int CarryAttributes(const Replacement& r, int temporary, ReplaceError* error) {
  const AttributeReader old(r);
  std::vector<char> list;
  if (ReadSized([&](char* b, size_t n) { return old.List(b, n); }, &list) != 0) {
    if (errno == ENOTSUP) return 0;
    return Fail(error, errno, Message::kAttributesNotRead);
  }
  const std::vector<std::string> oldNames = Names(list);
  std::vector<char> value;
  std::vector<char> present;
  for (const std::string& name : oldNames) {
    if (ReadSized([&](char* b, size_t n) { return old.Get(name.c_str(), b, n); }, &value) != 0) {
      return Fail(error, errno, Message::kAttributeNotRead, name);
    }
    bool same = ReadSized([&](char* b, size_t n) {
                  return fgetxattr(temporary, name.c_str(), b, n);
                }, &present) == 0 && present == value;
    if (same) continue;
    if (fsetxattr(temporary, name.c_str(), value.data(), value.size(), 0) != 0) {
      return Fail(error, errno, Message::kAttributeNotCarried, name);
    }
  }
  if (ReadSized([&](char* b, size_t n) { return flistxattr(temporary, b, n); }, &list) != 0) {
    return Fail(error, errno, Message::kAttributesNotRead);
  }
  for (const std::string& name : Names(list)) {
    if (Contains(oldNames, name)) continue;
    if (fremovexattr(temporary, name.c_str()) != 0) {
      return Fail(error, errno, Message::kAttributeNotRemoved, name);
    }
  }
  return 0;
}

// The inode flags that a user may set on a file and that say how it is
// kept, each carried over as the file's owner would expect: secure
// deletion and undeletion (s, u), compression (c) or not (m), synchronous
// updates (S), no dump (d), no access times (A), data journalling (j), no
// tail merging (t), no copy-on-write (C). Not the immutable and
// append-only ones, which forbid the replacement itself, nor those of
// directories or of the file system's own keeping.
constexpr uint32_t kCarriedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                                   FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOMP_FL |
                                   FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL;
// Copy-on-write can only be turned off while the file is empty.
constexpr uint32_t kEmptyOnlyFlags = FS_NOCOW_FL;

// A file system without inode flags says so with one of these.
bool NoInodeFlags(int sysErrno) {
  return sysErrno == ENOTTY || sysErrno == EOPNOTSUPP || sysErrno == ENOTSUP ||
         sysErrno == EINVAL;
}

// The inode flags of `descriptor`'s file (the kernel passes an int).
int GetInodeFlags(int descriptor, uint32_t* flags) {
  int value = 0;
  if (ioctl(descriptor, FS_IOC_GETFLAGS, &value) != 0) return -1;
  *flags = static_cast<uint32_t>(value);
  return 0;
}

// Gives the temporary the replaced file's flags among `which`, and takes
// away those it got from its directory that the replaced file lacks.
// Refused, rather than dropped, when the file system will not set them.
int CarryInodeFlags(const Replacement& r, int temporary, uint32_t which, ReplaceError* error) {
  const uint32_t want = r.inodeFlags & which;
  uint32_t flags = 0;
  if (GetInodeFlags(temporary, &flags) != 0) {
    if (want == 0 && NoInodeFlags(errno)) return 0;
    return Fail(error, errno, Message::kFlagsNotCarried);
  }
  if ((flags & which) == want) return 0;
  int value = static_cast<int>((flags & ~which) | want);
  if (ioctl(temporary, FS_IOC_SETFLAGS, &value) != 0) {
    return Fail(error, errno, Message::kFlagsNotCarried);
  }
  if (GetInodeFlags(temporary, &flags) != 0) {
    return Fail(error, errno, Message::kFlagsNotCarried);
  }
  if ((flags & which) != want) return Fail(error, 0, Message::kFlagsNotCarried);
  return 0;
}

// Whether the file `where` looked at has an extended attribute that this
// user may not read (a file of one's own that one may write but not
// read): the temporary could not be given it, so the file is written in
// place, as it would be by a shell's `>`.
// Looked at through the directory's /proc name, so that no descriptor is
// opened for it before the temporary's.
bool AttributesUnreadable(const Located& where) {
  if (faccessat(where.directory, where.name.c_str(), R_OK, AT_EACCESS) == 0) return false;
  const std::string path = "/proc/self/fd/" + std::to_string(where.directory) + "/" + where.name;
  std::vector<char> list;
  if (ReadSized([&](char* b, size_t n) { return llistxattr(path.c_str(), b, n); }, &list) != 0) {
    return false;
  }
  for (const std::string& name : Names(list)) {
    if (lgetxattr(path.c_str(), name.c_str(), nullptr, 0) < 0 && errno == EACCES) return true;
  }
  return false;
}

// Whether the directory's inode flags make it append-only: a temporary
// could be created there but neither renamed nor removed. A directory
// that may not be read was opened with O_PATH and gives no flags; the run
// then finds out at the rename.
bool AppendOnlyDirectory(int directory) {
  uint32_t flags = 0;
  return GetInodeFlags(directory, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

// Reads the replaced file's flags through the descriptor held on it. A
// file that may be written but not read is held with O_PATH, through
// which no flag can be read: it is taken to have none.
int ReadInodeFlags(Replacement* r, ReplaceError* error) {
  uint32_t flags = 0;
  if (r->originalIsPath) return 0;
  if (GetInodeFlags(r->original, &flags) != 0) {
    if (NoInodeFlags(errno)) return 0;
    return Fail(error, errno, Message::kFlagsNotRead);
  }
  r->inodeFlags = flags & kCarriedFlags;
  return 0;
}

#else

constexpr uint32_t kCarriedFlags = 0;
constexpr uint32_t kEmptyOnlyFlags = 0;
int CarryAttributes(const Replacement&, int, ReplaceError*) { return 0; }
int CarryInodeFlags(const Replacement&, int, uint32_t, ReplaceError*) { return 0; }
int ReadInodeFlags(Replacement*, ReplaceError*) { return 0; }
bool AttributesUnreadable(const Located&) { return false; }
bool AppendOnlyDirectory(int) { return false; }

#endif

// Gives the temporary the replaced file's owner, group, permission bits,
// access list and extended attributes. The owner first: fchown clears the
// set-user-ID and set-group-ID bits, and the file capability. The group and
// other bits wait until the attributes are in place, so that the moment
// between the two never lets the file's group in where an access list kept
// it out; then every bit is set and checked, as the system may drop a
// set-group-ID bit without an error.
int CarryOver(const Replacement& r, int temporary, ReplaceError* error) {
  struct stat st {};
  if (fstat(temporary, &st) != 0) return Fail(error, errno);
  bool sameOwner = static_cast<uint32_t>(st.st_uid) == r.owner &&
                   static_cast<uint32_t>(st.st_gid) == r.group;
  if (!sameOwner && fchown(temporary, static_cast<uid_t>(r.owner),
                           static_cast<gid_t>(r.group)) != 0) {
    return Fail(error, errno, Message::kOwnerNotCarried);
  }
  const mode_t mode = static_cast<mode_t>(r.mode);
  if (fchmod(temporary, mode & ~static_cast<mode_t>(S_IRWXG | S_IRWXO)) != 0) {
    return Fail(error, errno, Message::kModeNotCarried);
  }
  if (CarryAttributes(r, temporary, error) != 0) return -1;
  if (CarryInodeFlags(r, temporary, kCarriedFlags & ~kEmptyOnlyFlags, error) != 0) return -1;
  if (fchmod(temporary, mode) != 0) return Fail(error, errno, Message::kModeNotCarried);
  if (fstat(temporary, &st) != 0) return Fail(error, errno);
  if ((st.st_mode & 07777) != mode) return Fail(error, 0, Message::kModeNotCarried);
  return 0;
}

// Whether `name` in r.directory is the file identified by `device` and
// `inode`: 1 if it is, 0 if it names another file or none (errno ENOENT
// for none), -1 with errno if it could not be looked at. Sound only while
// that file is held open, or its inode could have gone to another file.
int Holds(const Replacement& r, const char* name, uint64_t device, uint64_t inode) {
  struct stat st {};
  if (fstatat(r.directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  errno = 0;
  bool same =
      static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
  return same ? 1 : 0;
}

// Whether `name` holds the temporary, which r.held keeps open.
int HoldsTemporary(const Replacement& r, const char* name) {
  struct stat st {};
  if (fstat(r.held, &st) != 0) return -1;
  return Holds(r, name, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

// The run's failure when the temporary's name no longer holds the file
// written, as Holds() found it (`holds` 0 or -1, with errno).
int TemporaryLost(Replacement* r, ReplaceError* error, int holds) {
  if (holds < 0) return FailAndAbandon(r, error, errno, Message::kTemporaryNotChecked);
  if (errno == ENOENT) {
    return FailAndAbandon(r, error, 0, Message::kTemporaryRemoved);
  }
  return FailAndAbandon(r, error, 0, Message::kTemporaryReplaced);
}

// Writes the file `where` looked at in place: opened without waiting, so
// that a FIFO put under its name cannot block the run (one looked at is
// waited for, as a shell's `>` waits), compared with what was looked at,
// and only then emptied.
int OpenInPlace(const Located& where, ReplaceError* error) {
  const bool fifo = S_ISFIFO(where.st.st_mode);
  int descriptor = openat(where.directory, where.name.c_str(),
                          O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (fifo ? 0 : O_NONBLOCK));
  struct stat st {};
  if (descriptor < 0) {
    int kept = errno;
    // A link (ELOOP), or a FIFO without a reader (ENXIO), put in its place.
    bool swapped = fstatat(where.directory, where.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                   !SameFile(st, where.st);
    if (swapped) return Fail(error, 0, Message::kReplaced);
    return Fail(error, kept);
  }
  if (fstat(descriptor, &st) != 0) {
    int kept = errno;
    close(descriptor);
    return Fail(error, kept);
  }
  if (!SameFile(st, where.st)) {
    close(descriptor);
    return Fail(error, 0, Message::kReplaced);
  }
  int flags = fcntl(descriptor, F_GETFL);
  if ((!fifo && (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0)) ||
      (S_ISREG(st.st_mode) && ftruncate(descriptor, 0) != 0)) {
    int kept = errno;
    close(descriptor);
    return Fail(error, kept);
  }
  return descriptor;
}

// Holds the file that `where` looked at open, so that what is carried over
// comes from it and not from a file another user who may write the
// directory puts under its name meanwhile. Read-only where it may be read;
// otherwise (where there is O_PATH) a descriptor that reads nothing.
int HoldOriginal(const Located& where, Replacement* r, ReplaceError* error) {
  r->original = openat(where.directory, where.name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#ifdef O_PATH
  if (r->original < 0 && errno == EACCES) {
    r->original = openat(where.directory, where.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    r->originalIsPath = r->original >= 0;
  }
#endif
  // A link put in its place refuses O_NOFOLLOW (ELOOP): it is a swap too.
  if (r->original < 0 && errno != ELOOP) return Fail(error, errno);
  struct stat st {};
  if (r->original >= 0 && fstat(r->original, &st) != 0) return Fail(error, errno);
  if (r->original < 0 || st.st_dev != where.st.st_dev || st.st_ino != where.st.st_ino) {
    return Fail(error, 0, Message::kReplaced);
  }
  r->originalDevice = static_cast<uint64_t>(st.st_dev);
  r->originalInode = static_cast<uint64_t>(st.st_ino);
  return 0;
}

// Abandons what `r` began after a failure that *error already describes,
// and adds what the abandonment left behind.
int AbandonKeeping(Replacement* r, ReplaceError* error) {
  ReplaceError kept = *error;
  AbandonReplacement(r);
  *error = kept;
  error->left = r->left;
  return -1;
}

// Writes to descriptor `named`, from its position, through a copy of it.
int OpenNamed(int named, Replacement* out, ReplaceError* error) {
  int flags = fcntl(named, F_GETFL);
  if (flags < 0) return Fail(error, errno);
  if ((flags & O_ACCMODE) == O_RDONLY) return Fail(error, EBADF);
  int descriptor = fcntl(named, F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) return Fail(error, errno);
  return OpenStream(descriptor, out, error);
}

}  // namespace

int BeginReplacement(const char* target, Replacement* out, ReplaceError* error) {
  // An empty name names no file: fail before the image is written anywhere.
  if (target[0] == '\0') return Fail(error, ENOENT);
  int named = NamedDescriptor(target);
  if (named >= 0) return OpenNamed(named, out, error);

  Located where;
  if (Locate(target, &where, error) != 0) {
    CloseIfOpen(&where.directory);
    return -1;
  }
  if (where.named >= 0) {
    // The directory's descriptor was not open when the run began.
    named = where.named == where.directory ? -1 : where.named;
    CloseIfOpen(&where.directory);
    return named < 0 ? Fail(error, EBADF) : OpenNamed(named, out, error);
  }
  out->directory = where.directory;
  out->name = where.name;
  // A socket cannot be opened; it is refused before anything is written.
  if (where.exists && S_ISSOCK(where.st.st_mode)) {
    AbandonReplacement(out);
    return Fail(error, 0, Message::kSocket);
  }
  const bool regular = where.exists && S_ISREG(where.st.st_mode);
  bool inPlace = where.exists && !regular;
  if (regular) {
    // Refused as a write in place would be: the replacement must not get
    // round the file's own permission.
    if (faccessat(where.directory, where.name.c_str(), W_OK, AT_EACCESS) != 0) {
      int kept = errno;
      AbandonReplacement(out);
      return Fail(error, kept);
    }
    inPlace = !CanTakeOwner(where.st) || AttributesUnreadable(where);
    out->replacesFile = true;
    out->mode = static_cast<uint32_t>(where.st.st_mode) & 07777u;
    out->owner = static_cast<uint32_t>(where.st.st_uid);
    out->group = static_cast<uint32_t>(where.st.st_gid);
  }
  int descriptor = -1;
  if (!inPlace && AppendOnlyDirectory(where.directory)) {
    AbandonReplacement(out);
    return Fail(error, 0,
                Message::kAppendOnlyDirectory);
  }
  if (!inPlace) {
    descriptor = CreateTemporary(where, out);
    // A directory that refuses new names leaves an existing file to be
    // written in place, as it always was; every other failure is reported.
    bool refused = errno == EACCES || errno == EPERM || errno == EROFS;
    if (descriptor < 0 && !(regular && refused)) {
      int kept = errno;
      AbandonReplacement(out);
      return Fail(error, kept);
    }
    inPlace = descriptor < 0;
  }
  if (inPlace) {
    out->replacesFile = false;
    descriptor = OpenInPlace(where, error);
    if (descriptor < 0) return AbandonKeeping(out, error);
    CloseIfOpen(&out->directory);
    return OpenStream(descriptor, out, error);
  }
  struct stat st {};
  if (fstat(descriptor, &st) != 0) {
    // Closed by the abandonment, once the temporary has been removed.
    out->held = descriptor;
    return FailAndAbandon(out, error, errno);
  }
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  if (OpenStream(descriptor, out, error) != 0) return AbandonKeeping(out, error);
  // The replaced file is held after the temporary is made, so that the
  // temporary is descriptor 4 in every run, whether or not a file is
  // replaced; a flag that must be set while the temporary is empty is set
  // now.
  if (out->replacesFile &&
      (HoldOriginal(where, out, error) != 0 || ReadInodeFlags(out, error) != 0 ||
       CarryInodeFlags(*out, fileno(out->stream), kEmptyOnlyFlags, error) != 0)) {
    return AbandonKeeping(out, error);
  }
  return 0;
}

int FinishReplacement(Replacement* r, ReplaceError* error) {
  if (r->temporary.empty()) {
    std::FILE* stream = r->stream;
    r->stream = nullptr;
    if (stream && std::fclose(stream) != 0) return Fail(error, errno);
    return 0;
  }
  int descriptor = fileno(r->stream);
  if (r->replacesFile && CarryOver(*r, descriptor, error) != 0) return AbandonKeeping(r, error);
  // Without the flush, a crash soon after the rename could leave an empty
  // file where the old image was. A new file has nothing to lose.
  if (r->replacesFile && fsync(descriptor) != 0) return FailAndAbandon(r, error, errno);
  // The temporary stays open until its name is checked for the last time:
  // closed, its inode could go to a file another user creates under its
  // name, which would then pass for it.
  r->held = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (r->held < 0) return FailAndAbandon(r, error, errno);
  std::FILE* stream = r->stream;
  r->stream = nullptr;
  if (std::fclose(stream) != 0) return FailAndAbandon(r, error, errno);
  // Another user who may write the directory could have removed the
  // temporary or put a link or a file of her own under its name: that is
  // not renamed over the destination.
  int holds = HoldsTemporary(*r, r->temporary.c_str());
  if (holds != 1) return TemporaryLost(r, error, holds);
  // Nor is it renamed over a file that another process put under the
  // destination's name during the run: that file is hers, and what was
  // carried over came from the one replaced.
  if (r->replacesFile) {
    holds = Holds(*r, r->name.c_str(), r->originalDevice, r->originalInode);
    if (holds < 0) return FailAndAbandon(r, error, errno, Message::kNotCheckedBefore);
    if (holds == 0) return FailAndAbandon(r, error, 0, Message::kReplaced);
  }
  // A new destination is only created, never replaced: a file that another
  // process made under its name meanwhile is hers.
  int renamed = RenameGuarded(r->directory, r->name.c_str(), r->replacesFile);
  if (renamed < 0) {
    int kept = errno;
    if (!r->replacesFile && kept == EEXIST) {
      return FailAndAbandon(r, error, 0, Message::kCreated);
    }
    // A temporary removed or replaced after its check fails the rename
    // (ENOENT) or could: the destination is as it was.
    holds = HoldsTemporary(*r, r->temporary.c_str());
    if (holds == 0) return TemporaryLost(r, error, holds);
    return FailAndAbandon(r, error, kept);
  }
  const std::string temporary = r->temporary;
  const int linkKept = errno;
  r->temporary.clear();
  holds = HoldsTemporary(*r, r->name.c_str());
  int kept = errno;
  CloseIfOpen(&r->held);
  CloseIfOpen(&r->directory);
  CloseIfOpen(&r->original);
  if (holds < 0) return Fail(error, kept, Message::kNotCheckedAfter);
  if (holds == 0) return Fail(error, 0, Message::kReplacedAfterWritten);
  if (renamed > 0) {
    return Fail(error, linkKept, Message::kTemporaryNameKept, temporary);
  }
  return 0;
}

void AbandonReplacement(Replacement* r) {
  // The temporary is removed while it is still open, so that its name is
  // compared with the file itself and not with an inode set free.
  int open = r->stream ? fileno(r->stream) : r->held;
  if (!r->temporary.empty() && RemoveGuarded() != 0) {
    int kept = errno;
    // What cannot be removed (an append-only directory) is at least
    // emptied of the image.
    bool emptied = open >= 0 && ftruncate(open, 0) == 0;
    r->left.message = emptied ? Message::kTemporaryLeftEmpty : Message::kTemporaryLeft;
    r->left.name = r->temporary;
    r->left.sysErrno = kept;
  }
  if (r->stream) std::fclose(r->stream);
  r->stream = nullptr;
  r->temporary.clear();
  CloseIfOpen(&r->held);
  CloseIfOpen(&r->directory);
  CloseIfOpen(&r->original);
}
