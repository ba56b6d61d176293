// replace.cpp - what both platforms' replacement of the destination share.
#include "replace.h"

namespace {

// How much of the destination's name the temporary's name repeats, so that
// `.NAME.pixneg-XXXXXX` stays within the 255 bytes file systems allow.
constexpr size_t kMaxNameKept = 200;
constexpr char kTag[] = ".pixneg-XXXXXX";

}  // namespace

int replace_detail::Fail(ReplaceError* error, int sysErrno, Message reason,
                         const std::string& name) {
  error->sysErrno = sysErrno;
  error->reason = reason;
  error->name = name;
  error->left = Leftover();
  return -1;
}

int replace_detail::FailAndAbandon(Replacement* r, ReplaceError* error, int sysErrno,
                                   Message reason) {
  AbandonReplacement(r);
  Fail(error, sysErrno, reason);
  error->left = r->left;
  return -1;
}

std::string WithLeftover(const std::string& reason, const Leftover& left) {
  if (left.message == Message::kNone) return reason;
  return MessageText(left.message, reason, left.name, left.sysErrno);
}

std::string ReplaceErrorText(const ReplaceError& error) {
  return WithLeftover(MessageText(error.reason, error.name, error.sysErrno), error.left);
}

std::string TemporaryName(const std::string& name) {
  size_t kept = name.size() < kMaxNameKept ? name.size() : kMaxNameKept;
  // Cut between UTF-8 characters, never inside one, so that the name stays
  // valid where names must be (Windows converts it to UTF-16).
  while (kept > 0 && kept < name.size() &&
         (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) {
    --kept;
  }
  return "." + name.substr(0, kept) + kTag;
}

Replacement::~Replacement() { AbandonReplacement(this); }
