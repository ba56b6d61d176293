// SPDX-License-Identifier: MIT
// attributes.h - what a replaced file keeps on POSIX: its owner, group and
// permission bits (attributes_posix.cpp), and what the system adds, where
// it has them: access lists, extended attributes and inode flags
// (attributes_linux.cpp; attributes_plain.cpp, for systems without them,
// has none to carry). Everything is read through the descriptor that holds
// the file replaced, never through its name.
#ifndef PIXNEG_TOOL_REPLACE_ATTRIBUTES_H_
#define PIXNEG_TOOL_REPLACE_ATTRIBUTES_H_

#ifndef PIXNEG_REPLACE_INTERNAL
#error "attributes.h is private to the replacement: link the pixneg_replace_internal target"
#endif

#include <sys/stat.h>

#include <string>

#include "replace.h"

// Whether the temporary, which this process creates, can be given `st`'s
// owner and group: by root, or by the owner for a group it belongs to.
bool CanTakeOwner(const struct stat& st);

// Gives the temporary the replaced file's owner, group, permission bits,
// access list, extended attributes and inode flags. Returns 0, or -1 with
// *error.
int CarryOver(const OriginalFile& original, int temporary, ReplaceError* error);

// Per system:

// Whether `name` in `directory` has an extended attribute that this user
// may not read: the temporary could not be given it.
bool AttributesUnreadable(int directory, const std::string& name);
// Whether the directory's inode flags make it append-only: a temporary
// could be created there but neither renamed nor removed.
bool AppendOnlyDirectory(int directory);
// Reads original->inodeFlags, those carried over, through its descriptor.
int ReadInodeFlags(OriginalFile* original, ReplaceError* error);
// Gives the temporary the flags that can only be set while it is empty.
int CarryEmptyOnlyFlags(const OriginalFile& original, int temporary, ReplaceError* error);
// For CarryOver: the extended attributes (the access list among them), and
// the inode flags but those set while the temporary was empty.
int CarryExtendedAttributes(const OriginalFile& original, int temporary, ReplaceError* error);
int CarryOtherFlags(const OriginalFile& original, int temporary, ReplaceError* error);

#endif  // PIXNEG_TOOL_REPLACE_ATTRIBUTES_H_
