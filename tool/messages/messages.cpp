// SPDX-License-Identifier: MIT
// messages.cpp - the table of the tool's reasons.
#include "messages.h"

#include <bmp/bmp.h>

#include <cstring>
#include <iterator>

namespace {

// In the enum's order. The texts are the tool's output, byte for byte: a
// change here is a change of what users and their scripts see.
constexpr MessageEntry kMessages[] = {
    {Message::kNone, true, "kNone", "", {}},
    {Message::kNotRegular, false, "kNotRegular", "not a regular file", {}},
    {Message::kChangedWhileRead, false, "kChangedWhileRead", "file changed while being read", {}},
    {Message::kReadFailed, true, "kReadFailed", "read failed", {}},
    {Message::kConvertHint, false, "kConvertHint",
     "%s (convert it: see pixneg(1) or README.md, \"Converting a refused image\")", {"reason"}},
    {Message::kNegativeTooLarge, false, "kNegativeTooLarge",
     "image too large: its negative, with the colour table it is written with, would exceed 4 GiB",
     {}},
    {Message::kDanglingLink, false, "kDanglingLink", "dangling symbolic link", {}},
    {Message::kStickyLink, false, "kStickyLink",
     "symbolic link in a sticky directory not followed: owned by another user", {}},
    {Message::kSocket, false, "kSocket", "is a socket", {}},
    {Message::kAppendOnlyDirectory, false, "kAppendOnlyDirectory",
     "directory is append-only: no temporary file could be renamed or removed", {}},
    {Message::kTemporaryNotChecked, true, "kTemporaryNotChecked", "temporary file not checked", {}},
    {Message::kTemporaryRemoved, false, "kTemporaryRemoved",
     "temporary file removed by another process", {}},
    {Message::kTemporaryMoved, false, "kTemporaryMoved",
     "temporary file moved by another process", {}},
    {Message::kTemporaryReplaced, false, "kTemporaryReplaced",
     "temporary file replaced by another process", {}},
    {Message::kNotCheckedBefore, true, "kNotCheckedBefore", "not checked before the rename", {}},
    {Message::kReplaced, false, "kReplaced", "replaced by another process", {}},
    {Message::kRemoved, false, "kRemoved", "removed by another process", {}},
    {Message::kCreated, false, "kCreated", "created by another process", {}},
    {Message::kNotCheckedAfter, true, "kNotCheckedAfter",
     "written, but not checked after the rename", {}},
    {Message::kReplacedAfterWritten, false, "kReplacedAfterWritten",
     "replaced by another process after being written", {}},
    {Message::kTemporaryNameKept, true, "kTemporaryNameKept",
     "written, but its temporary name %s not removed", {"name"}},
    {Message::kReplacedNameKept, true, "kReplacedNameKept",
     "written, but the file replaced not removed from %s", {"name"}},
    {Message::kOwnerNotCarried, true, "kOwnerNotCarried", "owner and group not carried over", {}},
    {Message::kModeNotCarried, true, "kModeNotCarried", "permission bits not carried over", {}},
    {Message::kAttributeListNotRead, true, "kAttributeListNotRead",
     "extended attributes not read", {}},
    {Message::kAttributeValueNotRead, true, "kAttributeValueNotRead",
     "extended attribute %s not read", {"name"}},
    {Message::kAttributeNotCarried, true, "kAttributeNotCarried",
     "extended attribute %s not carried over", {"name"}},
    {Message::kAttributeNotRemoved, true, "kAttributeNotRemoved",
     "extended attribute %s not removed", {"name"}},
    {Message::kFlagsNotRead, true, "kFlagsNotRead", "inode flags not read", {}},
    {Message::kFlagsNotCarried, true, "kFlagsNotCarried", "inode flags not carried over", {}},
    {Message::kTemporaryLeft, true, "kTemporaryLeft",
     "%s; temporary file %s left, not removed", {"reason", "name"}},
    {Message::kTemporaryLeftEmpty, true, "kTemporaryLeftEmpty",
     "%s; temporary file %s left empty, not removed", {"reason", "name"}},
};

// Format takes an enumerator's value as its row number, so a row out of place would word one
// failure as another. Here kStickyLink, value 7, must be the eighth row. A table that is too short
// still passes; the length has its own assertion below.
constexpr bool EntriesInEnumOrder() {
  for (size_t i = 0; i < std::size(kMessages); ++i) {
    if (static_cast<size_t>(kMessages[i].message) != i) return false;
  }
  return true;
}

// A text has a `%s` for each placeholder, the placeholders come first, and
// no other `%` is in a text: each argument can only go where the table
// says.
constexpr bool PlaceholdersMatch() {
  for (const MessageEntry& entry : kMessages) {
    size_t marks = 0;
    for (const char* c = entry.text; *c != '\0'; ++c) {
      if (*c != '%') continue;
      // A `%` at the end of a text is compared with the terminator and rejected, so the scan never
      // reads past the string.
      if (c[1] != 's') return false;
      ++marks;
    }
    // Counts the placeholders up to the first null: {"reason", "name"} gives 2, {"name"} gives 1
    // and {} gives 0.
    size_t named = 0;
    while (named < kMaxMessageArguments && entry.placeholders[named]) ++named;
    // A name after a null, as in {nullptr, "name"}, would escape the count above, so the remaining
    // slots must all be null.
    for (size_t i = named; i < kMaxMessageArguments; ++i) {
      if (entry.placeholders[i]) return false;
    }
    if (marks != named) return false;
  }
  return true;
}

static_assert(EntriesInEnumOrder(), "kMessages lists the messages in the enum's order");
// kCount stands after the last message, so its value is their number, and a new enumerator before
// it without a row here stops the build.
static_assert(std::size(kMessages) == static_cast<size_t>(Message::kCount),
              "kMessages has an entry for every message");
static_assert(PlaceholdersMatch(), "a text has a %s for each placeholder and no other %");

// The text of entry `message`, its `%s` marks taken in turn by `arguments`
// (as many as it has placeholders).
std::string Format(Message message, const std::string* arguments, int sysErrno) {
  size_t i = static_cast<size_t>(message);
  // kNone has no text of its own, and a value of kCount or more has no row; both give the system's
  // text alone, and the arguments are ignored.
  if (message == Message::kNone || i >= std::size(kMessages)) return SystemErrorText(sysErrno);
  std::string text;
  size_t next = 0;
  // Builds the result in one pass over the table's text and never scans an argument, so a file
  // name that contains `%s` is copied unchanged. For kTemporaryLeft with "read failed" and "a.tmp"
  // it gives "read failed; temporary file a.tmp left, not removed".
  for (const char* c = kMessages[i].text; *c != '\0'; ++c) {
    // The bound on `next` keeps the index within the kMaxMessageArguments strings that each
    // MessageText overload passes.
    if (c[0] == '%' && c[1] == 's' && next < kMaxMessageArguments) {
      text += arguments[next++];
      // Steps over the `s`; the loop's own increment then passes to the character after the mark.
      ++c;
    } else {
      text += *c;
    }
  }
  // The system's text comes after the whole reason, arguments included. A row with systemText
  // false drops the error number even when it is not 0.
  if (kMessages[i].systemText && sysErrno != 0) text += ": " + SystemErrorText(sysErrno);
  return text;
}

}  // namespace

std::string MessageText(Message message, int sysErrno) {
  // Format expects a full array whatever the message, so this overload passes empty strings. A
  // text with a placeholder would show nothing in its place, so such messages belong to the
  // overloads below.
  const std::string none[kMaxMessageArguments];
  return Format(message, none, sysErrno);
}

std::string MessageText(Message message, const std::string& argument, int sysErrno) {
  // The second element is left an empty string; a reason with two placeholders needs the overload
  // that takes both.
  const std::string arguments[kMaxMessageArguments] = {argument};
  return Format(message, arguments, sysErrno);
}

std::string MessageText(Message message, const std::string& first, const std::string& second,
                        int sysErrno) {
  // The order matters: `first` fills the first mark and `second` the next, so for kTemporaryLeft
  // the reason comes before the temporary's name.
  const std::string arguments[kMaxMessageArguments] = {first, second};
  return Format(message, arguments, sysErrno);
}

std::string SystemErrorText(int sysErrno) {
  // The number is wrapped as a failed read because the codec words a system error through a
  // BmpError, not from a bare number.
  const BmpError error{BmpErrorCode::kRead, 0, sysErrno};
  char text[256];
  // The buffer is local, but the return type makes a std::string of the result before the buffer
  // goes out of scope, so the caller owns its copy.
  return BmpErrorText(&error, text, sizeof text);
}

// Gives out the table itself, not a copy: it lasts as long as the program and is read-only.
// `count` must point to a valid size_t, as it is written without a test.
const MessageEntry* MessageEntries(size_t* count) {
  *count = std::size(kMessages);
  return kMessages;
}
