// SPDX-License-Identifier: MIT
// attributes_posix.cpp - the owner, group and permission bits of a
// replaced file, carried over in the order that keeps the file closed to
// those it was closed to.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "attributes.h"
#include "replace_internal.h"

using replace_detail::Fail;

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

// The owner first: fchown clears the set-user-ID and set-group-ID bits,
// and the file capability. The group and other bits wait until the
// attributes are in place, so that the moment between the two never lets
// the file's group in where an access list kept it out; then every bit is
// set and checked, as the system may drop a set-group-ID bit without an
// error.
int CarryOver(const OriginalFile& original, int temporary, ReplaceError* error) {
  struct stat st {};
  if (fstat(temporary, &st) != 0) return Fail(error, errno);
  const struct stat& looked = original.looked;
  bool sameOwner = st.st_uid == looked.st_uid && st.st_gid == looked.st_gid;
  if (!sameOwner && fchown(temporary, looked.st_uid, looked.st_gid) != 0) {
    return Fail(error, errno, Message::kOwnerNotCarried);
  }
  const mode_t mode = looked.st_mode & 07777;
  if (fchmod(temporary, mode & ~static_cast<mode_t>(S_IRWXG | S_IRWXO)) != 0) {
    return Fail(error, errno, Message::kModeNotCarried);
  }
  if (CarryExtendedAttributes(original, temporary, error) != 0) return -1;
  if (CarryOtherFlags(original, temporary, error) != 0) return -1;
  if (fchmod(temporary, mode) != 0) return Fail(error, errno, Message::kModeNotCarried);
  if (fstat(temporary, &st) != 0) return Fail(error, errno);
  if ((st.st_mode & 07777) != mode) return Fail(error, 0, Message::kModeNotCarried);
  return 0;
}
