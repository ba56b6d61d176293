// SPDX-License-Identifier: MIT
// attributes_plain.cpp - a system with neither extended attributes nor
// inode flags that pixneg knows: the owner, group and permission bits are
// all a replaced file keeps.
#include "attributes.h"

bool AttributesUnreadable(int, const std::string&) { return false; }
bool AppendOnlyDirectory(int) { return false; }
int ReadInodeFlags(OriginalFile*, ReplaceError*) { return 0; }
int CarryEmptyOnlyFlags(const OriginalFile&, int, ReplaceError*) { return 0; }
int CarryExtendedAttributes(const OriginalFile&, int, ReplaceError*) { return 0; }
int CarryOtherFlags(const OriginalFile&, int, ReplaceError*) { return 0; }
