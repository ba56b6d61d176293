// replace.cpp - what both platforms' replacement of the destination share.
#include "replace.h"

#include <cstring>

namespace {

// How much of the destination's name the temporary's name repeats, so that
// `.NAME.pixneg-XXXXXX` stays within the 255 bytes file systems allow.
constexpr size_t kMaxNameKept = 200;
constexpr char kTag[] = ".pixneg-XXXXXX";

}  // namespace

int replace_detail::Fail(ReplaceError* error, int sysErrno, const std::string& reason) {
  error->sysErrno = sysErrno;
  error->reason = reason;
  error->left.clear();
  return -1;
}

int replace_detail::FailAndAbandon(Replacement* r, ReplaceError* error, int sysErrno,
                                   const std::string& reason) {
  AbandonReplacement(r);
  Fail(error, sysErrno, reason);
  error->left = r->left;
  return -1;
}

std::string ReplaceErrorText(const ReplaceError& error) {
  std::string text;
  if (error.reason.empty()) {
    text = std::strerror(error.sysErrno);
  } else if (error.sysErrno == 0) {
    text = error.reason;
  } else {
    text = error.reason + ": " + std::strerror(error.sysErrno);
  }
  if (!error.left.empty()) text += "; " + error.left;
  return text;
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
