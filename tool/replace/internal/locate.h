// SPDX-License-Identifier: MIT
// locate.h - where a destination's name leads on POSIX: through its
// symbolic links, followed by hand as the kernel would follow them (with
// its rule for links in sticky directories, also for those among the
// directories on the way), to the directory and name of the file to write,
// or to one of this process's descriptors. Paths of any length.
#ifndef PIXNEG_TOOL_REPLACE_LOCATE_H_
#define PIXNEG_TOOL_REPLACE_LOCATE_H_

#ifndef PIXNEG_REPLACE_INTERNAL
#error "locate.h is private to the replacement: link the pixneg_replace_internal target"
#endif

#include <sys/stat.h>

#include <string>

#include "descriptor.h"
#include "replace.h"

// Where the destination's name leads: the directory and name of the file
// that is to be replaced or written, after every symbolic link; or, for a
// name that leads to one of this process's descriptors, that descriptor.
struct Located {
  Descriptor directory;
  std::string name;
  bool exists = false;
  struct stat st {};  // of `name`, when it exists
  int named = -1;     // the descriptor /proc/self/fd/N leads to, or -1
  // The file a magic link (/proc/PID/fd/N, /proc/PID/exe ...) led to, as
  // the kernel opened it (O_PATH), when the name ended in one: `st` is its,
  // and it is written in place through this descriptor.
  Descriptor reached;
};

// The descriptor that `/dev/stdout`, `/dev/stderr` or `/dev/fd/N` names, or
// -1 for any other name.
int NamedDescriptor(const char* target);

// Follows `target` link by link, each link's target taken relative to the
// link's own directory; a magic link of /proc is handed to the kernel,
// never followed by its text, and an absolute path starts at the
// process's own root. A link to a missing file is refused: replacing it
// would create a file where the link points, which the user may not
// expect. Returns 0, or -1 with *error.
int Locate(const char* target, Located* where, ReplaceError* error);

// Whether `a` and `b` are one file.
bool SameFile(const struct stat& a, const struct stat& b);

#endif  // PIXNEG_TOOL_REPLACE_LOCATE_H_
