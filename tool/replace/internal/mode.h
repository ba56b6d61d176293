// SPDX-License-Identifier: MIT
// mode.h - which way a destination is written, chosen from what the look
// at it found and nothing else: no call is made here, so the choice is
// tested on its own, as a table (tests/replace_mode_test.cpp).
#ifndef PIXNEG_TOOL_REPLACE_MODE_H_
#define PIXNEG_TOOL_REPLACE_MODE_H_

#ifndef PIXNEG_REPLACE_INTERNAL
#error "mode.h is private to the replacement: link the pixneg_replace_internal target"
#endif

#include "messages.h"

// What the look at a destination found, before anything is opened or
// created. The defaults are those of a name that leads to no file.
struct DestinationLook {
  enum class Kind {
    kMissing,  // no file: a new destination
    kRegular,
    kSocket,
    kOther,    // a device, a FIFO, a directory
  };
  // A descriptor the run was given (/dev/stdout, /dev/fd/N, a name that
  // leads to /proc/self/fd/N); `namedBefore`: one open when the run
  // began, and not the directory the look itself opened.
  bool named = false;
  bool namedBefore = true;
  // A magic link led to the file, which the kernel's descriptor holds.
  bool reached = false;
  Kind kind = Kind::kMissing;
  // Of a regular file: why this user may not write it (the system's error
  // number), or 0; whether the temporary can be given its owner and group;
  // whether this user may read all of its extended attributes; whether it
  // can be held open from the look to the rename (read-only, or where the
  // system has O_PATH, whatever its permission).
  int writeDenied = 0;
  bool ownerTakeable = true;
  bool attributesReadable = true;
  bool holdable = true;
  // Whether the directory's inode flags make it append-only.
  bool appendOnlyDirectory = false;
  // Once a temporary was tried and not made: the system's error number.
  int temporaryRefused = 0;
};

enum class WriteMode {
  kTemporary,  // a temporary beside the destination, renamed over it
  kInPlace,    // the destination itself, opened by its name
  kReached,    // in place, through the descriptor a magic link gave
  kNamed,      // a descriptor the run was given, from its position
  kRefused,    // not written: ModeChoice says why
};

struct ModeChoice {
  WriteMode mode = WriteMode::kRefused;
  // For kRefused: the system's error number, or the tool's reason.
  int sysErrno = 0;
  Message reason = Message::kNone;
};

// The way `look` is written, or why it is refused. A regular file is
// replaced through a temporary unless the temporary could not carry what
// it has (another's owner or group, attributes this user may not read), the
// file cannot be held open while it is replaced, or
// the directory refuses the temporary (permission, a read-only file
// system): it is then written in place, as a shell's `>` writes it. A
// directory whose flags make it append-only is refused where a temporary
// would be made there, as one that could be neither renamed nor removed.
ModeChoice ChooseWriteMode(const DestinationLook& look);

#endif  // PIXNEG_TOOL_REPLACE_MODE_H_
