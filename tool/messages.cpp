// messages.cpp - the table of the tool's reasons.
#include "messages.h"

#include <cstring>
#include <iterator>

namespace {

// In the enum's order. The texts are the tool's output, byte for byte: a
// change here is a change of what users and their scripts see.
constexpr MessageEntry kMessages[] = {
    {Message::kNone, true, "kNone", "", nullptr},
    {Message::kNotRegular, false, "kNotRegular", "not a regular file", nullptr},
    {Message::kChangedWhileRead, false, "kChangedWhileRead",
     "file changed while being read", nullptr},
    {Message::kReadFailed, true, "kReadFailed", "read failed", nullptr},
    {Message::kConvertHint, false, "kConvertHint", "%s (convert it: see pixneg(1))", "reason"},
    {Message::kDanglingLink, false, "kDanglingLink", "dangling symbolic link", nullptr},
    {Message::kTemporaryReplaced, false, "kTemporaryReplaced",
     "temporary file replaced by another process", nullptr},
    {Message::kReplaced, false, "kReplaced", "replaced by another process", nullptr},
    {Message::kReplacedAfterWritten, false, "kReplacedAfterWritten",
     "replaced by another process after being written", nullptr},
    {Message::kOwnerNotCarried, true, "kOwnerNotCarried",
     "owner and group not carried over", nullptr},
    {Message::kModeNotCarried, true, "kModeNotCarried",
     "permission bits not carried over", nullptr},
    {Message::kAttributesNotRead, true, "kAttributesNotRead",
     "extended attributes not read", nullptr},
    {Message::kAttributeNotRead, true, "kAttributeNotRead",
     "extended attribute %s not read", "name"},
    {Message::kAttributeNotCarried, true, "kAttributeNotCarried",
     "extended attribute %s not carried over", "name"},
    {Message::kAttributeNotRemoved, true, "kAttributeNotRemoved",
     "extended attribute %s not removed", "name"},
    {Message::kFlagsNotCarried, true, "kFlagsNotCarried", "inode flags not carried over", nullptr},
    {Message::kFlagsNotRead, true, "kFlagsNotRead", "inode flags not read", nullptr},
};

// MessageText indexes the table by the enumerator's value, so two swapped rows would silently give
// each other's text. Each row's enumerator must equal its index, as kReadFailed must be 3 in the
// fourth row.
constexpr bool EntriesInEnumOrder() {
  for (size_t i = 0; i < std::size(kMessages); ++i) {
    if (static_cast<size_t>(kMessages[i].message) != i) return false;
  }
  return true;
}

// A text has one `%s` where it has a placeholder, none where it has not,
// and no other `%`: the argument can only go where the table says.
constexpr bool PlaceholdersMatch() {
  for (const MessageEntry& entry : kMessages) {
    int marks = 0;
    for (const char* c = entry.text; *c != '\0'; ++c) {
      if (*c != '%') continue;
      // Reading c[1] stays inside the string even for a final `%`, since it is then the
      // terminator, which fails the test. `%%` fails too: MessageText has no escape for a percent
      // sign.
      if (c[1] != 's') return false;
      ++marks;
    }
    // The kConvertHint text has one mark and names "reason", so 1 equals 1; a text with two marks
    // fails, as MessageText fills only the first.
    if (marks != (entry.placeholder ? 1 : 0)) return false;
  }
  return true;
}

static_assert(EntriesInEnumOrder(), "kMessages lists the messages in the enum's order");
// The order check passes a table that stops short, so the length is checked apart: 17 rows for a
// last value of 16. A message added after kFlagsNotRead must take its place here.
static_assert(std::size(kMessages) == static_cast<size_t>(Message::kFlagsNotRead) + 1,
              "kMessages has an entry for every message up to the last, kFlagsNotRead");
static_assert(PlaceholdersMatch(), "a text has one %s exactly where it has a placeholder");

}  // namespace

std::string MessageText(Message message, const std::string& argument, int sysErrno) {
  size_t i = static_cast<size_t>(message);
  // kNone's row has an empty text, so it is answered before the lookup; a value past the table
  // takes the same way out instead of reading beyond it.
  if (message == Message::kNone || i >= std::size(kMessages)) return std::strerror(sysErrno);
  std::string text = kMessages[i].text;
  size_t mark = text.find("%s");
  // The mark is sought once, before the argument goes in, so a `%s` within a file's or attribute's
  // name stays as it is.
  if (mark != std::string::npos) text.replace(mark, 2, argument);
  // An error number of 0 means the system gave none, and the reason then ends without a colon.
  if (kMessages[i].systemText && sysErrno != 0) text += std::string(": ") + std::strerror(sysErrno);
  return text;
}

// The rows have static storage: the caller frees nothing and may keep the pointer. `count` is
// written unconditionally, so it must not be null.
const MessageEntry* MessageEntries(size_t* count) {
  *count = std::size(kMessages);
  return kMessages;
}
