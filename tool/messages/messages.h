// SPDX-License-Identifier: MIT
// messages.h - the tool's own reasons for a failure, each written once.
//
// A failure is one line on standard error, "pixneg: PATH: REASON". REASON
// is the system's error text, the codec's text for a refused image
// (BmpErrorText), or one of the reasons below, some followed by ": " and the
// system's text. The manual page's DIAGNOSTICS lists every one of them word
// for word, and tests/messages_test.cpp fails when one is missing there or
// is listed there but no longer given: a new reason is an enumerator here,
// an entry in the table of messages.cpp and an entry in DIAGNOSTICS.
#ifndef PIXNEG_TOOL_MESSAGES_H_
#define PIXNEG_TOOL_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <string>

enum class Message : int32_t {
  kNone = 0,              // no reason of the tool's own: the system's text alone
  // The source.
  kNotRegular,            // a pipe, a device or a directory
  kChangedWhileRead,      // its stamp moved during the reads
  kReadFailed,            // a read failed
  kConvertHint,           // a refusal of an image that the manual's recipe converts
  kNegativeTooLarge,      // the negative, with its colour table, exceeds what BMP can state
  // The destination, before anything is written.
  kDanglingLink,          // a link to nothing
  kStickyLink,            // another user's link in a sticky directory
  kSocket,
  kAppendOnlyDirectory,   // a temporary could be neither renamed nor removed
  // The checks around the rename.
  kTemporaryNotChecked,
  kTemporaryRemoved,
  kTemporaryMoved,        // its name gone, the file still named elsewhere
  kTemporaryReplaced,     // the temporary's name holds another file
  kNotCheckedBefore,
  kReplaced,              // the destination's name holds another file
  kRemoved,               // the destination's name holds none
  kCreated,               // a new destination's name holds another file
  kNotCheckedAfter,
  kReplacedAfterWritten,  // ... and it did only after the rename
  kTemporaryNameKept,     // the image is in place, its temporary name too
  kReplacedNameKept,      // the image is in place, the old file under the temporary's name
  // Of the file replaced, what the temporary could not be given.
  kOwnerNotCarried,
  kModeNotCarried,
  kAttributeListNotRead,
  kAttributeValueNotRead,
  kAttributeNotCarried,
  kAttributeNotRemoved,   // one the temporary had from its directory
  kFlagsNotRead,
  kFlagsNotCarried,
  // What a failure left behind, after its reason.
  kTemporaryLeft,
  kTemporaryLeftEmpty,
  kCount,                 // not a message: the number of messages before it
};

// The most values a reason takes: the reason it follows, and a name.
constexpr size_t kMaxMessageArguments = 2;

// A reason's text: `text` has a `%s` for each value it takes, in order,
// and `placeholders` name them as the manual page does ("reason", "name"),
// the rest null. `systemText`: the system's text follows where the system
// gave an error, as "REASON: text", and DIAGNOSTICS shows it so; without it
// the reason stands alone, whatever error number comes with it.
struct MessageEntry {
  Message message;
  bool systemText;
  const char* name;  // the enumerator, for tests
  const char* text;
  const char* placeholders[kMaxMessageArguments];
};

// The text of `message` with the arguments in place of its placeholders,
// and ": " and the system's text for `sysErrno` after it when that is not 0
// and the entry takes it; the system's text alone for kNone.
std::string MessageText(Message message, int sysErrno = 0);
std::string MessageText(Message message, const std::string& argument, int sysErrno = 0);
std::string MessageText(Message message, const std::string& first, const std::string& second,
                        int sysErrno = 0);

// The system's text for the error number `sysErrno`, as the codec gives it
// for a failed read (BmpErrorText, which is safe between threads): the one
// way the program words a system error.
std::string SystemErrorText(int sysErrno);

// Every entry, in the enum's order; *count gets their number.
const MessageEntry* MessageEntries(size_t* count);

#endif  // PIXNEG_TOOL_MESSAGES_H_
