// SPDX-License-Identifier: MIT
// replace.cpp - what both platforms' replacement of the destination share:
// the stream, the finish of what is written in place, the abandonment's
// frame, and the temporary's name.
#include "replace.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif
#ifdef PIXNEG_HAVE_GETRANDOM
#include <sys/random.h>
#endif

#include <cerrno>
#include <ctime>
#include <utility>

#include "replace_internal.h"

namespace {

// How much of the destination's name the temporary's name repeats, so that
// `.NAME.pixneg-XXXXXX` stays within the 255 bytes file systems allow.
constexpr size_t kMaxNameKept = 200;
constexpr char kTagStart[] = ".pixneg-";
// The characters that the temporary's X's become.
constexpr char kUniqueCharacters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The stream, if any, closed without a check: what it held is abandoned.
void CloseStream(Replacement* r) {
  if (r->stream) std::fclose(r->stream);
  r->stream = nullptr;
}

unsigned long ProcessNumber() {
#ifdef _WIN32
  return static_cast<unsigned long>(_getpid());
#else
  return static_cast<unsigned long>(getpid());
#endif
}

}  // namespace

int replace_detail::Fail(ReplaceError* error, int sysErrno, Message reason,
                         const std::string& name) {
  error->sysErrno = sysErrno;
  error->reason = reason;
  error->name = name;
  error->left = Leftover();
  return -1;
}

int replace_detail::Abandoned(Replacement* r, ReplaceError* error) {
  AbandonReplacement(r);
  error->left = r->left;
  return -1;
}

int replace_detail::FailAndAbandon(Replacement* r, ReplaceError* error, int sysErrno,
                                   Message reason) {
  Fail(error, sysErrno, reason);
  return Abandoned(r, error);
}

std::string WithLeftover(const std::string& reason, const Leftover& left) {
  if (left.message == Message::kNone) return reason;
  return MessageText(left.message, reason, left.name, left.sysErrno);
}

std::string ReplaceErrorText(const ReplaceError& error) {
  return WithLeftover(MessageText(error.reason, error.name, error.sysErrno), error.left);
}

int replace_detail::OpenStream(Descriptor* descriptor, ReplacementState state, Replacement* r,
                               ReplaceError* error) {
#ifdef _WIN32
  r->stream = _fdopen(descriptor->get(), "wb");
#else
  r->stream = fdopen(descriptor->get(), "wb");
#endif
  if (!r->stream) return Fail(error, errno);
  descriptor->Release();
  std::setvbuf(r->stream, nullptr, _IONBF, 0);
  r->state = state;
  return 0;
}

std::string replace_detail::OwnDescriptorName(int descriptor) {
#ifdef PIXNEG_HAVE_PROC
  return "/proc/self/fd/" + std::to_string(descriptor);
#else
  (void)descriptor;
  return std::string();
#endif
}

std::string replace_detail::TemporaryName(const std::string& name) {
  size_t kept = name.size() < kMaxNameKept ? name.size() : kMaxNameKept;
  // Cut between UTF-8 characters, never inside one, so that the name stays
  // valid where names must be (Windows converts it to UTF-16).
  while (kept > 0 && kept < name.size() &&
         (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) {
    --kept;
  }
  return "." + name.substr(0, kept) + kTagStart + std::string(kUniqueLength, 'X');
}

void replace_detail::MakeUnique(std::string* name, unsigned attempt) {
  unsigned char bytes[replace_detail::kUniqueLength] = {};
#ifdef PIXNEG_HAVE_GETRANDOM
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes))
#endif
  {
    unsigned long seed = ProcessNumber() * 2654435761u ^
                         static_cast<unsigned long>(std::time(nullptr)) ^
                         static_cast<unsigned long>(attempt) * 40503u;
    for (unsigned char& b : bytes) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<unsigned char>(seed >> 16);
    }
  }
  for (size_t i = 0; i < sizeof bytes; ++i) {
    (*name)[name->size() - sizeof bytes + i] =
        kUniqueCharacters[bytes[i] % (sizeof kUniqueCharacters - 1)];
  }
}

int BeginReplacement(const char* target, Replacement* out, ReplaceError* error) {
  return replace_detail::Begin(target, out, error, false);
}

int BeginTemporaryReplacement(const char* target, Replacement* out, ReplaceError* error) {
  return replace_detail::Begin(target, out, error, true);
}

int FinishReplacement(Replacement* r, ReplaceError* error) {
  if (r->state == ReplacementState::kTemporary) return replace_detail::FinishTemporary(r, error);
  // Written in place, or to a descriptor the run was given: only the close
  // is left, and its failure is the run's.
  std::FILE* stream = r->stream;
  r->stream = nullptr;
  r->state = ReplacementState::kIdle;
  if (stream && std::fclose(stream) != 0) return replace_detail::Fail(error, errno);
  return 0;
}

void AbandonReplacement(Replacement* r) {
  if (r->state == ReplacementState::kTemporary) replace_detail::RemoveTemporary(r);
  CloseStream(r);
  r->state = ReplacementState::kIdle;
  // Closes what the platform held: the directory, the file replaced.
  r->platform = ReplacementPlatform();
}

Replacement::~Replacement() { AbandonReplacement(this); }
