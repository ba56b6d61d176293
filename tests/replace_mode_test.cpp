// SPDX-License-Identifier: MIT
// The choice of the way a destination is written, from what the look at it
// found: one row per fact that changes the answer, and the order in which
// the refusals are made where several apply.
#include <gtest/gtest.h>

#include <cerrno>

#include "messages.h"
#include "mode.h"

namespace {

using Kind = DestinationLook::Kind;

// Checks ChooseWriteMode against a table of hand-filled looks, each paired with the mode, errno
// and message it must give. Of sets the kind alone, so a row also rests on the DestinationLook
// defaults of the fields it leaves unset. Looks that set several facts at once pin down which one
// wins.
DestinationLook Of(Kind kind) {
  DestinationLook look;
  look.kind = kind;
  return look;
}

TEST(WriteMode, FollowsFromTheLook) {
  struct Case {
    const char* name;
    DestinationLook look;
    WriteMode mode;
    // A refusal in the table carries either an errno or a message, not both; rows that are not
    // refused expect 0 and kNone.
    int sysErrno;
    Message reason;
  };
  DestinationLook named;
  named.named = true;
  // Copied from named so that namedBefore is the one difference, which turns kNamed into a refusal
  // with EBADF.
  DestinationLook namedLater = named;
  namedLater.namedBefore = false;
  // Being named outranks the kind: an unnamed socket is refused with kSocket, this one is kNamed.
  DestinationLook namedSocket = named;
  namedSocket.kind = Kind::kSocket;
  DestinationLook reached = Of(Kind::kRegular);
  reached.reached = true;
  reached.writeDenied = EACCES;  // the kernel's descriptor decides
  // Unlike a named descriptor, a reached one is still refused when it is a socket.
  DestinationLook reachedSocket = Of(Kind::kSocket);
  reachedSocket.reached = true;
  // Three facts compete here. Alone, ownerTakeable = false would give kInPlace and the append-only
  // directory its own message; expecting EACCES with kNone shows that writeDenied is judged first.
  DestinationLook denied = Of(Kind::kRegular);
  denied.writeDenied = EACCES;
  denied.ownerTakeable = false;
  denied.appendOnlyDirectory = true;
  DestinationLook deniedDevice = Of(Kind::kOther);
  deniedDevice.writeDenied = EACCES;  // its open says so, in place
  DestinationLook otherOwner = Of(Kind::kRegular);
  otherOwner.ownerTakeable = false;
  otherOwner.appendOnlyDirectory = true;  // never tried: written in place
  DestinationLook unreadable = Of(Kind::kRegular);
  unreadable.attributesReadable = false;
  DestinationLook unheld = Of(Kind::kRegular);
  unheld.holdable = false;
  DestinationLook appendOnly = Of(Kind::kRegular);
  appendOnly.appendOnlyDirectory = true;
  // With no file there yet, the directory still refuses, as it does for a regular file: both would
  // need a temporary. The device below is written in place and passes.
  DestinationLook appendOnlyNew = Of(Kind::kMissing);
  appendOnlyNew.appendOnlyDirectory = true;
  DestinationLook deviceInAppendOnly = Of(Kind::kOther);
  deviceInAppendOnly.appendOnlyDirectory = true;
  // The errno decides for an existing file: EACCES, EROFS and EPERM fall back to writing in place,
  // while ENOSPC is refused and passed on.
  DestinationLook fileRefused = Of(Kind::kRegular);
  DestinationLook fileReadOnlyFs = Of(Kind::kRegular);
  DestinationLook fileNotPermitted = Of(Kind::kRegular);
  DestinationLook fileFull = Of(Kind::kRegular);
  // The same EACCES that sends fileRefused in place refuses a new name, which has no existing file
  // to fall back on.
  DestinationLook newRefused = Of(Kind::kMissing);
  fileRefused.temporaryRefused = EACCES;
  fileReadOnlyFs.temporaryRefused = EROFS;
  fileNotPermitted.temporaryRefused = EPERM;
  fileFull.temporaryRefused = ENOSPC;
  newRefused.temporaryRefused = EACCES;

  const Case kCases[] = {
      {"a new name", Of(Kind::kMissing), WriteMode::kTemporary, 0, Message::kNone},
      {"a regular file", Of(Kind::kRegular), WriteMode::kTemporary, 0, Message::kNone},
      {"a device, a FIFO or a directory", Of(Kind::kOther), WriteMode::kInPlace, 0, Message::kNone},
      {"a socket", Of(Kind::kSocket), WriteMode::kRefused, 0, Message::kSocket},
      {"a descriptor the run was given", named, WriteMode::kNamed, 0, Message::kNone},
      {"a descriptor the look opened", namedLater, WriteMode::kRefused, EBADF, Message::kNone},
      {"a descriptor, whatever it is open on", namedSocket, WriteMode::kNamed, 0, Message::kNone},
      {"what a magic link reached", reached, WriteMode::kReached, 0, Message::kNone},
      {"a socket a magic link reached", reachedSocket, WriteMode::kRefused, 0, Message::kSocket},
      {"a file this user may not write, before all else", denied, WriteMode::kRefused, EACCES,
       Message::kNone},
      {"a device's permission is its open's", deniedDevice, WriteMode::kInPlace, 0, Message::kNone},
      {"another's file that may be written", otherOwner, WriteMode::kInPlace, 0, Message::kNone},
      {"attributes this user may not read", unreadable, WriteMode::kInPlace, 0, Message::kNone},
      {"a file that cannot be held open", unheld, WriteMode::kInPlace, 0, Message::kNone},
      {"a file in an append-only directory", appendOnly, WriteMode::kRefused, 0,
       Message::kAppendOnlyDirectory},
      {"a new name in an append-only directory", appendOnlyNew, WriteMode::kRefused, 0,
       Message::kAppendOnlyDirectory},
      {"a device in an append-only directory", deviceInAppendOnly, WriteMode::kInPlace, 0,
       Message::kNone},
      {"a file whose directory refuses a temporary", fileRefused, WriteMode::kInPlace, 0,
       Message::kNone},
      {"a file on a read-only file system", fileReadOnlyFs, WriteMode::kInPlace, 0, Message::kNone},
      {"a file whose directory does not permit one", fileNotPermitted, WriteMode::kInPlace, 0,
       Message::kNone},
      {"a file whose temporary finds no room", fileFull, WriteMode::kRefused, ENOSPC,
       Message::kNone},
      {"a new name whose directory refuses a temporary", newRefused, WriteMode::kRefused, EACCES,
       Message::kNone},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ModeChoice choice = ChooseWriteMode(c.look);
    // EXPECT rather than ASSERT, so one wrong field hides neither the other two nor the rows after
    // it.
    EXPECT_EQ(choice.mode, c.mode);
    EXPECT_EQ(choice.sysErrno, c.sysErrno);
    EXPECT_EQ(choice.reason, c.reason);
  }
}

}  // namespace
