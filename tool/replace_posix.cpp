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

// Opens the directory `path` relative to `at` (AT_FDCWD or a directory's
// descriptor). A path longer than the kernel takes at once is opened piece
// by piece, each cut at a slash. Returns the descriptor, or -1 with errno.
int OpenDirectory(int at, const std::string& path) {
  if (path.empty()) return openat(at, ".", kDirectoryFlags);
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
    int next = openat(current, path.substr(start, length).c_str(), kDirectoryFlags);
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
// that is to be replaced or written, after every symbolic link.
struct Located {
  int directory = -1;
  std::string name;
  bool exists = false;
  struct stat st {};
};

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
// `inode`. Sound only while that file is held open, or its inode could
// have gone to another file.
bool Holds(const Replacement& r, const char* name, uint64_t device, uint64_t inode) {
  struct stat st {};
  return fstatat(r.directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

bool HoldsTemporary(const Replacement& r, const char* name) {
  return Holds(r, name, r.device, r.inode);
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

}  // namespace

int BeginReplacement(const char* target, Replacement* out, ReplaceError* error) {
  // An empty name names no file: fail before the image is written anywhere.
  if (target[0] == '\0') return Fail(error, ENOENT);
  int named = NamedDescriptor(target);
  if (named >= 0) {
    int flags = fcntl(named, F_GETFL);
    if (flags < 0) return Fail(error, errno);
    if ((flags & O_ACCMODE) == O_RDONLY) return Fail(error, EBADF);
    int descriptor = fcntl(named, F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) return Fail(error, errno);
    return OpenStream(descriptor, out, error);
  }

  Located where;
  if (Locate(target, &where, error) != 0) {
    CloseIfOpen(&where.directory);
    return -1;
  }
  out->directory = where.directory;
  out->name = where.name;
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
    inPlace = !CanTakeOwner(where.st);
    out->replacesFile = true;
    out->mode = static_cast<uint32_t>(where.st.st_mode) & 07777u;
    out->owner = static_cast<uint32_t>(where.st.st_uid);
    out->group = static_cast<uint32_t>(where.st.st_gid);
  }
  int descriptor = -1;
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
    descriptor = openat(where.directory, where.name.c_str(),
                        O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
      int kept = errno;
      AbandonReplacement(out);
      return Fail(error, kept);
    }
    CloseIfOpen(&out->directory);
    return OpenStream(descriptor, out, error);
  }
  struct stat st {};
  if (fstat(descriptor, &st) != 0) {
    int kept = errno;
    close(descriptor);
    AbandonReplacement(out);
    return Fail(error, kept);
  }
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  if (OpenStream(descriptor, out, error) != 0) {
    AbandonReplacement(out);
    return -1;
  }
  // The replaced file is held after the temporary is made, so that the
  // temporary is descriptor 4 in every run, whether or not a file is
  // replaced; a flag that must be set while the temporary is empty is set
  // now.
  if (out->replacesFile &&
      (HoldOriginal(where, out, error) != 0 || ReadInodeFlags(out, error) != 0 ||
       CarryInodeFlags(*out, fileno(out->stream), kEmptyOnlyFlags, error) != 0)) {
    ReplaceError kept = *error;
    AbandonReplacement(out);
    *error = kept;
    return -1;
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
  if (r->replacesFile && CarryOver(*r, descriptor, error) != 0) {
    ReplaceError kept = *error;
    AbandonReplacement(r);
    *error = kept;
    return -1;
  }
  // Without the flush, a crash soon after the rename could leave an empty
  // file where the old image was. A new file has nothing to lose.
  if (r->replacesFile && fsync(descriptor) != 0) return FailAndAbandon(r, error, errno);
  std::FILE* stream = r->stream;
  r->stream = nullptr;
  if (std::fclose(stream) != 0) return FailAndAbandon(r, error, errno);
  // Another user who may write the directory could have put a link or a
  // file of her own under the temporary's name: it is not renamed over the
  // destination.
  if (!HoldsTemporary(*r, r->temporary.c_str())) {
    return FailAndAbandon(r, error, 0, Message::kTemporaryReplaced);
  }
  // Nor is it renamed over a file that another process put under the
  // destination's name during the run: that file is hers, and what was
  // carried over came from the one replaced.
  if (r->replacesFile && !Holds(*r, r->name.c_str(), r->originalDevice, r->originalInode)) {
    return FailAndAbandon(r, error, 0, Message::kReplaced);
  }
  if (RenameGuarded(r->directory, r->name.c_str()) != 0) return FailAndAbandon(r, error, errno);
  r->temporary.clear();
  bool ours = HoldsTemporary(*r, r->name.c_str());
  CloseIfOpen(&r->directory);
  CloseIfOpen(&r->original);
  if (!ours) return Fail(error, 0, Message::kReplacedAfterWritten);
  return 0;
}

void AbandonReplacement(Replacement* r) {
  if (r->stream) std::fclose(r->stream);
  r->stream = nullptr;
  if (!r->temporary.empty()) RemoveGuarded();
  r->temporary.clear();
  CloseIfOpen(&r->directory);
  CloseIfOpen(&r->original);
}
