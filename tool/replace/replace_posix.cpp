// SPDX-License-Identifier: MIT
// replace_posix.cpp - the steps of replacing the destination on POSIX.
// Every step works on descriptors: the directory that Locate opened is
// where the temporary is created, checked and renamed, and the image is
// written through the descriptor that O_EXCL created, which no name
// swapped into its place can redirect. What is carried over is in the
// attributes units.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <utility>

#include "attributes.h"
#include "guarded.h"
#include "locate.h"
#include "mode.h"
#include "replace.h"
#include "replace_internal.h"

namespace {

using replace_detail::Abandoned;
using replace_detail::Fail;
using replace_detail::FailAndAbandon;
using replace_detail::OpenStream;

// Creates the temporary beside `where`: with the permission bits a new file
// gets (0666 less the umask, or the directory's default access list), or,
// for an existing file, readable and writable by its creator alone until
// the file's own are carried over. Sets p->temporary to its name.
Descriptor CreateTemporary(const Located& where, ReplacementPlatform* p) {
  unsigned mode = where.exists ? 0600u : 0666u;
#if defined(PIXNEG_HAVE_O_TMPFILE) && defined(PIXNEG_HAVE_PROC)
  // Unnamed where the file system allows it and /proc can name it for the
  // link at the end; otherwise a named temporary.
  Descriptor unnamed(openat(where.directory.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                            static_cast<mode_t>(mode)));
  if (unnamed.valid()) {
    const std::string own = replace_detail::OwnDescriptorName(unnamed.get());
    struct stat held {};
    struct stat st {};
    if (fstat(unnamed.get(), &held) == 0 && stat(own.c_str(), &st) == 0 && SameFile(held, st)) {
      p->unnamed = true;
      return unnamed;
    }
  }
#endif
  std::string name = replace_detail::TemporaryName(where.name);
  for (unsigned attempt = 0; attempt < replace_detail::kMaxAttempts; ++attempt) {
    replace_detail::MakeUnique(&name, attempt);
    Descriptor descriptor(CreateGuarded(where.directory.get(), name.c_str(),
                                        O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
    if (descriptor.valid()) {
      p->temporary = name;
      return descriptor;
    }
    if (errno != EEXIST) return descriptor;
  }
  errno = EEXIST;
  return Descriptor();
}

// What a name holds, against the file expected there.
enum class Holding {
  kFile,       // the file expected
  kOther,      // another file, or a link
  kNone,       // no file at all
  kUnchecked,  // the name could not be looked at (errno says why)
};

// What `name` in p.directory holds against the file `file`. Sound only
// while that file is held open, or its inode could have gone to another
// file.
Holding Holds(const ReplacementPlatform& p, const char* name, const struct stat& file) {
  struct stat st {};
  if (fstatat(p.directory.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Holding::kNone : Holding::kUnchecked;
  }
  return SameFile(st, file) ? Holding::kFile : Holding::kOther;
}

// What `name` holds against the temporary, which p.held keeps open.
Holding HoldsTemporary(const ReplacementPlatform& p, const char* name) {
  struct stat st {};
  if (fstat(p.held.get(), &st) != 0) return Holding::kUnchecked;
  return Holds(p, name, st);
}

// The run's failure when the temporary's name no longer holds the file
// written, as Holds() found it.
int TemporaryLost(Replacement* r, ReplaceError* error, Holding holds) {
  if (holds == Holding::kUnchecked) {
    return FailAndAbandon(r, error, errno, Message::kTemporaryNotChecked);
  }
  if (holds == Holding::kNone) {
    // Held open, the file says whether it still has a name elsewhere.
    struct stat st {};
    bool moved = fstat(r->platform.held.get(), &st) == 0 && st.st_nlink > 0;
    return FailAndAbandon(r, error, 0, moved ? Message::kTemporaryMoved : Message::kTemporaryRemoved);
  }
  return FailAndAbandon(r, error, 0, Message::kTemporaryReplaced);
}

// Opens for writing the very file that the O_PATH descriptor `path` holds,
// through the process's own name for it, so that no name swapped in can
// lead elsewhere. A FIFO is waited for, as a shell's `>` waits for a
// reader; anything else is opened without waiting. Returns the descriptor,
// or -1 with errno (ENOENT: there is no /proc).
int Reopen(int path, bool fifo) {
  const std::string own = replace_detail::OwnDescriptorName(path);
  return open(own.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (fifo ? 0 : O_NONBLOCK));
}

// Makes a descriptor opened without waiting wait again, so that the
// image's writes wait for room as they would through a shell's `>`.
// 0, or -1 with errno.
int Blocking(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  return flags < 0 ? -1 : fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
}

// Whether `name` in `directory` still holds the file `looked`.
bool StillHolds(int directory, const std::string& name, const struct stat& looked) {
  struct stat st {};
  return fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, looked);
}

// How long a FIFO's name is left between two looks while no reader has
// opened it, where there is no /proc to wait on the FIFO itself.
constexpr long kFifoPollNanoseconds = 10L * 1000 * 1000;

// A FIFO that `where` looked at, opened for writing: waited for, as a
// shell's `>` waits for a reader, but only once the name is known to hold
// the FIFO looked at. The name is opened without following it and without
// opening the FIFO (O_PATH), compared, and then that very FIFO is opened
// through the process's own descriptor, so that another FIFO renamed over
// the name meanwhile can neither be written nor make the run wait. Without
// /proc, the name is opened without waiting, again every 10 ms until a
// reader has opened the FIFO, and each time compared first: a FIFO put in
// its place ends the wait. Returns the descriptor, blocking, or -1 with
// errno (EXDEV: not the FIFO looked at).
int OpenLookedAtFifo(const Located& where) {
  const int directory = where.directory.get();
#if defined(PIXNEG_HAVE_O_PATH) && defined(PIXNEG_HAVE_PROC)
  Descriptor path(openat(directory, where.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!path.valid()) return -1;
  if (fstat(path.get(), &st) != 0) return -1;
  if (!SameFile(st, where.st)) {
    errno = EXDEV;
    return -1;
  }
  int reopened = Reopen(path.get(), true);
  if (reopened >= 0 || errno != ENOENT) return reopened;
#endif
  for (;;) {
    if (!StillHolds(directory, where.name, where.st)) {
      errno = EXDEV;
      return -1;
    }
    Descriptor descriptor(openat(directory, where.name.c_str(),
                                 O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (descriptor.valid()) {
      if (Blocking(descriptor.get()) != 0) return -1;
      return descriptor.Release();
    }
    if (errno != ENXIO) return -1;
    struct timespec pause = {0, kFifoPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
}

// What a magic link led to (where.reached), opened for writing through the
// descriptor the kernel gave, compared and, a regular file, emptied: as
// `>` writes it. Returns 0 with *out, or -1 with *error.
int OpenReached(const Located& where, Descriptor* out, ReplaceError* error) {
  const bool fifo = S_ISFIFO(where.st.st_mode);
  Descriptor descriptor(Reopen(where.reached.get(), fifo));
  struct stat st {};
  if (!descriptor.valid() || fstat(descriptor.get(), &st) != 0) return Fail(error, errno);
  if (!SameFile(st, where.st)) return Fail(error, 0, Message::kReplaced);
  if (Blocking(descriptor.get()) != 0 ||
      (S_ISREG(st.st_mode) && ftruncate(descriptor.get(), 0) != 0)) {
    return Fail(error, errno);
  }
  *out = std::move(descriptor);
  return 0;
}

// The failure when `name` in `directory` no longer holds the file looked
// at: removed (no file there now) or replaced.
int Gone(int directory, const std::string& name, ReplaceError* error) {
  struct stat st {};
  bool removed = fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  return Fail(error, 0, removed ? Message::kRemoved : Message::kReplaced);
}

// Writes the file `where` looked at in place: opened without waiting, so
// that a FIFO put under its name cannot block the run (one looked at is
// waited for, as a shell's `>` waits, see OpenLookedAtFifo), compared with
// what was looked at, and only then emptied. Returns 0 with *out, or -1
// with *error.
int OpenInPlace(const Located& where, Descriptor* out, ReplaceError* error) {
  const bool fifo = S_ISFIFO(where.st.st_mode);
  const int directory = where.directory.get();
  Descriptor descriptor(fifo ? OpenLookedAtFifo(where)
                             : openat(directory, where.name.c_str(),
                                      O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!descriptor.valid() && errno == EXDEV) return Gone(directory, where.name, error);
  struct stat st {};
  if (!descriptor.valid()) {
    int kept = errno;
    // A link (ELOOP), a FIFO without a reader or a socket (ENXIO) put in
    // its place, or none.
    if (!StillHolds(directory, where.name, where.st)) return Gone(directory, where.name, error);
    return Fail(error, kept);
  }
  if (fstat(descriptor.get(), &st) != 0) return Fail(error, errno);
  if (!SameFile(st, where.st)) return Gone(directory, where.name, error);
  if ((!fifo && Blocking(descriptor.get()) != 0) ||
      (S_ISREG(st.st_mode) && ftruncate(descriptor.get(), 0) != 0)) {
    return Fail(error, errno);
  }
  *out = std::move(descriptor);
  return 0;
}

// Holds the file that `where` looked at open, so that what is carried over
// comes from it and not from a file another user who may write the
// directory puts under its name meanwhile. Read-only where it may be read;
// otherwise (where there is O_PATH) a descriptor that reads nothing.
int HoldOriginal(const Located& where, OriginalFile* original, ReplaceError* error) {
  const int directory = where.directory.get();
  original->descriptor = Descriptor(openat(directory, where.name.c_str(),
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                               O_CLOEXEC));
#ifdef PIXNEG_HAVE_O_PATH
  if (!original->descriptor.valid() && errno == EACCES) {
    original->descriptor =
        Descriptor(openat(directory, where.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    original->isPath = original->descriptor.valid();
  }
#endif
  const bool held = original->descriptor.valid();
  // A link put in its place refuses O_NOFOLLOW (ELOOP), a FIFO or a socket
  // opens with ENXIO: each is a swap too, and so is a name now missing.
  if (!held) {
    int kept = errno;
    if (!StillHolds(directory, where.name, where.st)) return Gone(directory, where.name, error);
    return Fail(error, kept);
  }
  struct stat st {};
  if (fstat(original->descriptor.get(), &st) != 0) return Fail(error, errno);
  if (!SameFile(st, where.st)) return Gone(directory, where.name, error);
  return 0;
}

// Writes to descriptor `named`, from its position, through a copy of it.
int OpenNamed(int named, Replacement* out, ReplaceError* error) {
  int flags = fcntl(named, F_GETFL);
  if (flags < 0) return Fail(error, errno);
  if ((flags & O_ACCMODE) == O_RDONLY) return Fail(error, EBADF);
  Descriptor descriptor(fcntl(named, F_DUPFD_CLOEXEC, 0));
  if (!descriptor.valid()) return Fail(error, errno);
  return OpenStream(&descriptor, ReplacementState::kNamed, out, error);
}

// What `where` found, as the choice of the write mode takes it: the
// checks of a regular file (write permission, its owner, its attributes)
// and of its directory's flags are made here, and nothing is opened.
DestinationLook LookAt(const Located& where) {
  DestinationLook look;
  if (where.named >= 0) {
    look.named = true;
    look.namedBefore = where.named != where.directory.get();
    return look;
  }
  using Kind = DestinationLook::Kind;
  look.reached = where.reached.valid();
  if (where.exists) {
    look.kind = S_ISREG(where.st.st_mode)    ? Kind::kRegular
                : S_ISSOCK(where.st.st_mode) ? Kind::kSocket
                                             : Kind::kOther;
  }
  if (look.reached || look.kind == Kind::kSocket) return look;
  const int directory = where.directory.get();
  if (look.kind == Kind::kRegular) {
    if (faccessat(directory, where.name.c_str(), W_OK, AT_EACCESS) != 0) {
      look.writeDenied = errno;
      return look;
    }
    look.ownerTakeable = CanTakeOwner(where.st);
    look.attributesReadable = !AttributesUnreadable(directory, where.name);
#ifndef PIXNEG_HAVE_O_PATH
    // Without O_PATH, only a file that may be read can be held open.
    look.holdable = faccessat(directory, where.name.c_str(), R_OK, AT_EACCESS) == 0;
#endif
    if (!look.ownerTakeable || !look.attributesReadable || !look.holdable) return look;
  }
  if (look.kind != Kind::kOther) look.appendOnlyDirectory = AppendOnlyDirectory(directory);
  return look;
}

// The modes of a located destination, one function each (the named
// descriptor's is OpenNamed). Each returns 0 with `out` begun, or -1 with
// *error and nothing created or changed.

// In place, through the descriptor that a magic link gave.
int BeginReached(const Located& where, Replacement* out, ReplaceError* error) {
  Descriptor descriptor;
  if (OpenReached(where, &descriptor, error) != 0) return -1;
  return OpenStream(&descriptor, ReplacementState::kInPlace, out, error);
}

// In place, opened by its name once it is found to be the file looked at.
int BeginInPlace(Located* where, Replacement* out, ReplaceError* error) {
  Descriptor descriptor;
  if (OpenInPlace(*where, &descriptor, error) != 0) return -1;
  where->directory.Reset();
  return OpenStream(&descriptor, ReplacementState::kInPlace, out, error);
}

// Through a temporary beside the destination, made here (*refused: the
// system's error number when it could not be, and nothing was begun); an
// existing file is held, and its flags that need an empty file given to
// the temporary.
int BeginTemporary(Located* where, Replacement* out, ReplaceError* error, int* refused) {
  ReplacementPlatform& p = out->platform;
  Descriptor descriptor = CreateTemporary(*where, &p);
  if (!descriptor.valid()) {
    *refused = errno;
    p = ReplacementPlatform();
    return -1;
  }
  p.replacesFile = where->exists;
  p.original.looked = where->st;
  out->state = ReplacementState::kTemporary;
  if (OpenStream(&descriptor, ReplacementState::kTemporary, out, error) != 0) {
    // Held, so that the removal compares its name with the file made.
    p.held = std::move(descriptor);
    return Abandoned(out, error);
  }
  // The replaced file is held after the temporary is made, so that the
  // temporary is descriptor 4 in every run, whether or not a file is
  // replaced; a flag that must be set while the temporary is empty is set
  // now.
  if (p.replacesFile &&
      (HoldOriginal(*where, &p.original, error) != 0 || ReadInodeFlags(&p.original, error) != 0 ||
       CarryEmptyOnlyFlags(p.original, fileno(out->stream), error) != 0)) {
    return Abandoned(out, error);
  }
  p.directory = std::move(where->directory);
  p.name = std::move(where->name);
  return 0;
}

}  // namespace

int replace_detail::Begin(const char* target, Replacement* out, ReplaceError* error,
                          bool temporaryOnly) {
  // An empty name names no file: fail before the image is written anywhere.
  if (target[0] == '\0') return Fail(error, ENOENT);
  // `where` holds the directory until the replacement has begun; then the
  // replacement does, for the checks and the rename.
  Located where;
  DestinationLook look;
  int named = NamedDescriptor(target);
  if (named >= 0) {
    look.named = true;
  } else {
    if (Locate(target, &where, error) != 0) return -1;
    look = LookAt(where);
    named = where.named;
  }
  // A descriptor is looked at only when it is to be written.
  if (look.named && temporaryOnly) return 0;
  ModeChoice choice = ChooseWriteMode(look);
  if (choice.mode == WriteMode::kTemporary) {
    if (BeginTemporary(&where, out, error, &look.temporaryRefused) == 0) return 0;
    if (look.temporaryRefused == 0) return -1;
    choice = ChooseWriteMode(look);
  }
  if (choice.mode == WriteMode::kRefused) return Fail(error, choice.sysErrno, choice.reason);
  // BeginTemporaryReplacement leaves every other mode to BeginReplacement,
  // once the source is read whole.
  if (temporaryOnly) return 0;
  switch (choice.mode) {
    case WriteMode::kNamed:
      // The directory's descriptor was not open when the run began: closed
      // first, so that the copy of `named` takes the lowest number free.
      where.directory.Reset();
      return OpenNamed(named, out, error);
    case WriteMode::kReached: return BeginReached(where, out, error);
    case WriteMode::kInPlace: return BeginInPlace(&where, out, error);
    case WriteMode::kTemporary:
    case WriteMode::kRefused: break;
  }
  return Fail(error, EINVAL);  // not reached: a temporary was begun or refused above
}

int BeginStandardOutput(Replacement* out, ReplaceError* error) {
  return OpenNamed(STDOUT_FILENO, out, error);
}

namespace {

// Gives the unnamed temporary a name beside the destination, to be
// exchanged with it: p->temporary. Returns 0, or -1 with errno.
int NameUnnamed(ReplacementPlatform* p) {
  std::string name = replace_detail::TemporaryName(p->name);
  for (unsigned attempt = 0; attempt < replace_detail::kMaxAttempts; ++attempt) {
    replace_detail::MakeUnique(&name, attempt);
    if (LinkGuarded(p->held.get(), replace_detail::OwnDescriptorName(p->held.get()).c_str(),
                    p->directory.get(), name.c_str()) == 0) {
      p->temporary = name;
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// After the exchange: the temporary's name holds what the destination's
// held. When that is the file looked at, its name is removed (kNameKept if
// it could not be, with errno); when it is another, put under the
// destination's name between the last check and the exchange, the two are
// exchanged back, her file keeps its name, and the run fails (kFailed,
// with *error).
Renamed SettleExchange(Replacement* r, ReplaceError* error) {
  ReplacementPlatform& p = r->platform;
  if (Holds(p, p.temporary.c_str(), p.original.looked) == Holding::kFile) {
    return unlinkat(p.directory.get(), p.temporary.c_str(), 0) == 0 ? Renamed::kDone
                                                                    : Renamed::kNameKept;
  }
#ifdef PIXNEG_HAVE_RENAMEAT2
  const int directory = p.directory.get();
  if (renameat2(directory, p.temporary.c_str(), directory, p.name.c_str(), RENAME_EXCHANGE) != 0) {
    Fail(error, 0, Message::kReplacedAfterWritten);
    return Renamed::kFailed;
  }
  // The temporary is under its own name again: removed while held.
  if (HoldsTemporary(p, p.temporary.c_str()) == Holding::kFile) {
    unlinkat(directory, p.temporary.c_str(), 0);
  }
  r->state = ReplacementState::kIdle;
  r->platform = ReplacementPlatform();
  Fail(error, 0, Message::kReplaced);
  return Renamed::kFailed;
#else
  (void)r;
  Fail(error, 0, Message::kReplacedAfterWritten);
  return Renamed::kFailed;
#endif
}

}  // namespace

int replace_detail::FinishTemporary(Replacement* r, ReplaceError* error) {
  ReplacementPlatform& p = r->platform;
  int descriptor = fileno(r->stream);
  // Unnamed, the temporary can be given its owner now: no one can open it
  // before it is whole and linked.
  if (p.replacesFile && CarryOver(p.original, descriptor, error) != 0) return Abandoned(r, error);
  // Without the flush, a crash soon after the rename could leave an empty
  // file where the old image was. A new file has nothing to lose.
  if (p.replacesFile && fsync(descriptor) != 0) return FailAndAbandon(r, error, errno);
  // The temporary stays open until its name is checked for the last time:
  // closed, its inode could go to a file another user creates under its
  // name, which would then pass for it.
  p.held = Descriptor(fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
  if (!p.held.valid()) return FailAndAbandon(r, error, errno);
  std::FILE* stream = r->stream;
  r->stream = nullptr;
  if (std::fclose(stream) != 0) return FailAndAbandon(r, error, errno);
  Holding holds = Holding::kFile;
  // A new destination gets the unnamed temporary linked straight to its
  // name: the kernel refuses the link if any file has that name, however
  // late it was made.
  if (p.unnamed && !p.replacesFile) {
    const std::string own = replace_detail::OwnDescriptorName(p.held.get());
    if (PublishUnnamed(own.c_str(), p.directory.get(), p.name.c_str()) != 0) {
      if (errno == EEXIST) return FailAndAbandon(r, error, 0, Message::kCreated);
      return FailAndAbandon(r, error, errno);
    }
    r->state = ReplacementState::kIdle;
    holds = HoldsTemporary(p, p.name.c_str());
    const int kept = errno;
    r->platform = ReplacementPlatform();
    if (holds == Holding::kUnchecked) return Fail(error, kept, Message::kNotCheckedAfter);
    if (holds != Holding::kFile) return Fail(error, 0, Message::kReplacedAfterWritten);
    return 0;
  }
  // Nor is it renamed over a file that another process put under the
  // destination's name during the run: that file is hers, and what was
  // carried over came from the one replaced.
  if (p.replacesFile) {
    holds = Holds(p, p.name.c_str(), p.original.looked);
    if (holds == Holding::kUnchecked) {
      return FailAndAbandon(r, error, errno, Message::kNotCheckedBefore);
    }
    if (holds == Holding::kNone) return FailAndAbandon(r, error, 0, Message::kRemoved);
    if (holds == Holding::kOther) return FailAndAbandon(r, error, 0, Message::kReplaced);
  }
  if (p.unnamed && NameUnnamed(&p) != 0) return FailAndAbandon(r, error, errno);
  // Another user who may write the directory could have removed the
  // temporary or put a link or a file of her own under its name: that is
  // not renamed over the destination.
  holds = HoldsTemporary(p, p.temporary.c_str());
  if (holds != Holding::kFile) return TemporaryLost(r, error, holds);
  // An existing destination is exchanged with the temporary, so that the
  // file it held can be checked after the swap: one put in its place
  // after the check above is given its name back. Where there is no
  // exchange, a rename replaces it.
  Renamed renamed = Renamed::kFailed;
  bool exchanged = false;
  if (p.replacesFile) {
    exchanged = ExchangeGuarded(p.directory.get(), p.name.c_str()) == 0;
    if (exchanged) {
      renamed = SettleExchange(r, error);
      if (renamed == Renamed::kFailed) return -1;
    } else if (errno == EINVAL || errno == ENOSYS) {
      renamed = RenameGuarded(p.directory.get(), p.name.c_str(), true);
    }
  } else {
    // A new destination is only created, never replaced: a file that
    // another process made under its name meanwhile is hers.
    renamed = RenameGuarded(p.directory.get(), p.name.c_str(), false);
  }
  if (renamed == Renamed::kFailed) {
    int kept = errno;
    if (!p.replacesFile && kept == EEXIST) {
      return FailAndAbandon(r, error, 0, Message::kCreated);
    }
    // A temporary removed or replaced after its check fails the rename
    // (ENOENT) or could: the destination is as it was.
    holds = HoldsTemporary(p, p.temporary.c_str());
    if (holds == Holding::kNone || holds == Holding::kOther) return TemporaryLost(r, error, holds);
    return FailAndAbandon(r, error, kept);
  }
  const int linkKept = errno;
  r->state = ReplacementState::kIdle;
  holds = HoldsTemporary(p, p.name.c_str());
  const int kept = errno;
  const std::string temporary = p.temporary;
  r->platform = ReplacementPlatform();
  if (holds == Holding::kUnchecked) return Fail(error, kept, Message::kNotCheckedAfter);
  if (holds != Holding::kFile) return Fail(error, 0, Message::kReplacedAfterWritten);
  if (renamed == Renamed::kNameKept) {
    return Fail(error, linkKept, exchanged ? Message::kReplacedNameKept : Message::kTemporaryNameKept,
                temporary);
  }
  return 0;
}

void replace_detail::RemoveTemporary(Replacement* r) {
  // The temporary is removed while it is still open, so that its name is
  // compared with the file itself and not with an inode set free.
  int open = r->stream ? fileno(r->stream) : r->platform.held.get();
  if (RemoveGuarded() != 0) {
    int kept = errno;
    // What cannot be removed (an append-only directory) is at least
    // emptied of the image.
    bool emptied = open >= 0 && ftruncate(open, 0) == 0;
    r->left.message = emptied ? Message::kTemporaryLeftEmpty : Message::kTemporaryLeft;
    r->left.name = r->platform.temporary;
    r->left.sysErrno = kept;
  }
}
