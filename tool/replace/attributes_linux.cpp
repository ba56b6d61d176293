// SPDX-License-Identifier: MIT
// attributes_linux.cpp - what Linux adds to a file that a replacement
// carries over: extended attributes, among them the access list
// (system.posix_acl_access), and the inode flags that say how the file is
// kept (chattr's).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "attributes.h"
#include "replace_internal.h"

namespace {

using replace_detail::Fail;

// The extended attributes of the file being replaced, read through the
// descriptor held since the first look at it: directly, or, for one opened
// with O_PATH (which the f*xattr calls refuse), through its /proc name,
// which leads to that same file whatever its own name now holds.
class AttributeReader {
 public:
  explicit AttributeReader(const OriginalFile& original) : descriptor_(original.descriptor.get()) {
    if (original.isPath) procPath_ = replace_detail::OwnDescriptorName(descriptor_);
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
  for (unsigned attempt = 0; attempt < replace_detail::kMaxAttempts; ++attempt) {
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
  return std::find(names.begin(), names.end(), name) != names.end();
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
int CarryInodeFlags(const OriginalFile& original, int temporary, uint32_t which,
                    ReplaceError* error) {
  const uint32_t want = original.inodeFlags & which;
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

}  // namespace

// Gives the temporary exactly the extended attributes of the file it
// replaces; `system.posix_acl_access`, the access list, is one of them. An
// attribute the temporary already has with the same value is left as it
// is, and one the file lacks (an access list passed on by the directory)
// is removed, so that the new file's access is the old one's. A file system
// without extended attributes has none to carry.
int CarryExtendedAttributes(const OriginalFile& original, int temporary, ReplaceError* error) {
  const AttributeReader old(original);
  std::vector<char> list;
  if (ReadSized([&](char* b, size_t n) { return old.List(b, n); }, &list) != 0) {
    if (errno == ENOTSUP) return 0;
    return Fail(error, errno, Message::kAttributeListNotRead);
  }
  const std::vector<std::string> oldNames = Names(list);
  std::vector<char> value;
  std::vector<char> present;
  for (const std::string& name : oldNames) {
    if (ReadSized([&](char* b, size_t n) { return old.Get(name.c_str(), b, n); }, &value) != 0) {
      return Fail(error, errno, Message::kAttributeValueNotRead, name);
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
    return Fail(error, errno, Message::kAttributeListNotRead);
  }
  for (const std::string& name : Names(list)) {
    if (Contains(oldNames, name)) continue;
    if (fremovexattr(temporary, name.c_str()) != 0) {
      return Fail(error, errno, Message::kAttributeNotRemoved, name);
    }
  }
  return 0;
}

// Whether the file looked at has an extended attribute that this
// user may not read (a file of one's own that one may write but not
// read): the temporary could not be given it, so the file is written in
// place, as it would be by a shell's `>`.
// Looked at through the directory's /proc name, so that no descriptor is
// opened for it before the temporary's.
bool AttributesUnreadable(int directory, const std::string& name) {
  if (faccessat(directory, name.c_str(), R_OK, AT_EACCESS) == 0) return false;
  const std::string path = replace_detail::OwnDescriptorName(directory) + "/" + name;
  std::vector<char> list;
  if (ReadSized([&](char* b, size_t n) { return llistxattr(path.c_str(), b, n); }, &list) != 0) {
    // Without /proc, the attributes of a file that may not be read cannot
    // be read through any descriptor either: it is written in place.
    return errno == ENOENT;
  }
  for (const std::string& attribute : Names(list)) {
    if (lgetxattr(path.c_str(), attribute.c_str(), nullptr, 0) < 0 && errno == EACCES) return true;
  }
  return false;
}

// Whether the directory's inode flags make it append-only: a temporary
// could be created there but neither renamed nor removed. A directory
// that may not be read was opened with O_PATH, which gives no flags to the
// ioctl; statx still tells the append-only attribute through it. Where
// neither answers, the run finds out at the rename.
bool AppendOnlyDirectory(int directory) {
  uint32_t flags = 0;
  if (GetInodeFlags(directory, &flags) == 0) return (flags & FS_APPEND_FL) != 0;
#ifdef PIXNEG_HAVE_STATX
  struct statx st {};
  if (statx(directory, "", AT_EMPTY_PATH, 0, &st) != 0) return false;
  return (st.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
         (st.stx_attributes & STATX_ATTR_APPEND) != 0;
#else
  return false;
#endif
}

// Reads the replaced file's flags through the descriptor held on it. A
// file that may be written but not read is held with O_PATH, through
// which no flag can be read: it is taken to have none.
int ReadInodeFlags(OriginalFile* original, ReplaceError* error) {
  uint32_t flags = 0;
  if (original->isPath) return 0;
  if (GetInodeFlags(original->descriptor.get(), &flags) != 0) {
    if (NoInodeFlags(errno)) return 0;
    return Fail(error, errno, Message::kFlagsNotRead);
  }
  original->inodeFlags = flags & kCarriedFlags;
  return 0;
}

int CarryEmptyOnlyFlags(const OriginalFile& original, int temporary, ReplaceError* error) {
  return CarryInodeFlags(original, temporary, kEmptyOnlyFlags, error);
}

int CarryOtherFlags(const OriginalFile& original, int temporary, ReplaceError* error) {
  return CarryInodeFlags(original, temporary, kCarriedFlags & ~kEmptyOnlyFlags, error);
}
