// SPDX-License-Identifier: MIT
// mode.cpp - the choice of the way a destination is written.
#include "mode.h"

#include <cerrno>

namespace {

ModeChoice Chosen(WriteMode mode) {
  ModeChoice choice;
  choice.mode = mode;
  return choice;
}

ModeChoice Refused(int sysErrno, Message reason = Message::kNone) {
  ModeChoice choice;
  choice.sysErrno = sysErrno;
  choice.reason = reason;
  return choice;
}

// Whether the directory refused a temporary for want of the right to
// make one (not for want of room, or because of a fault).
bool DirectoryRefuses(int sysErrno) {
  return sysErrno == EACCES || sysErrno == EPERM || sysErrno == EROFS;
}

}  // namespace

ModeChoice ChooseWriteMode(const DestinationLook& look) {
  using Kind = DestinationLook::Kind;
  if (look.named) return look.namedBefore ? Chosen(WriteMode::kNamed) : Refused(EBADF);
  // A socket cannot be opened; it is refused before anything is written.
  if (look.kind == Kind::kSocket) return Refused(0, Message::kSocket);
  if (look.reached) return Chosen(WriteMode::kReached);
  const bool regular = look.kind == Kind::kRegular;
  // Refused as a write in place would be: the replacement must not get
  // round the file's own permission.
  if (regular && look.writeDenied != 0) return Refused(look.writeDenied);
  const bool inPlace = look.kind == Kind::kOther ||
                       (regular && (!look.ownerTakeable || !look.attributesReadable ||
                                    !look.holdable));
  if (inPlace) return Chosen(WriteMode::kInPlace);
  if (look.appendOnlyDirectory) return Refused(0, Message::kAppendOnlyDirectory);
  if (look.temporaryRefused == 0) return Chosen(WriteMode::kTemporary);
  // A directory that refuses new names leaves an existing file to be
  // written in place, as it always was; every other failure is reported.
  if (regular && DirectoryRefuses(look.temporaryRefused)) return Chosen(WriteMode::kInPlace);
  return Refused(look.temporaryRefused);
}
