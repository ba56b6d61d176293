// SPDX-License-Identifier: MIT
// replace_posix.h - a replacement's state on POSIX, which only
// replace_posix.cpp and the units it calls read. Every step works relative
// to the destination's directory, held open from the first look.
#ifndef PIXNEG_TOOL_REPLACE_POSIX_H_
#define PIXNEG_TOOL_REPLACE_POSIX_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "descriptor.h"

// The file replaced, held open from the first look at it: its attributes
// are read through this descriptor, never through its name, and the name
// must still hold it when the temporary is renamed over it. `isPath`:
// opened with O_PATH, as a file that may be written but not read can only
// be.
struct OriginalFile {
  Descriptor descriptor;
  bool isPath = false;
  // The first look at it, whose device and inode the descriptor was
  // checked against, and whose owner, group and permission bits the
  // temporary is given.
  struct stat looked {};
  // Its inode flags that the temporary is given (Linux: no-dump, no-atime,
  // synchronous, no copy-on-write ...).
  uint32_t inodeFlags = 0;
};

struct ReplacementPlatform {
  Descriptor directory;      // the destination's directory
  std::string name;          // the file replaced or created, in `directory`
  std::string temporary;     // the temporary's name in `directory`, if it has one
  // The temporary has no name (O_TMPFILE) until it is linked, whole, to
  // the destination's or, to replace a file, to `temporary` just before the
  // exchange: nothing is left behind however the run ends before.
  bool unnamed = false;
  bool replacesFile = false;  // an existing file: carry over what it has, flush first
  OriginalFile original;     // when replacesFile
  // The temporary, held open from the close of its stream to the last
  // check of its name, so that its inode cannot go to another file in
  // between.
  Descriptor held;
};

#endif  // PIXNEG_TOOL_REPLACE_POSIX_H_
