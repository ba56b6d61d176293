// SPDX-License-Identifier: MIT
// The tool's reasons against the manual page: DIAGNOSTICS lists every
// reason that pixneg can give, its own (tool/messages/messages.h) and the codec's
// (BmpErrorText), and nothing else. Each is an entry's tag there, with the
// page's placeholders (n, name, reason, text) where the tool puts a value.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <bmp/bmp.h>

#include "messages.h"

namespace {

// The words of a roff request's arguments: separated by spaces, a quoted
// one running to the next lone quote ("" inside is a quote).
std::vector<std::string> Arguments(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    if (text[i] == '"') {
      for (++i; i < text.size(); ++i) {
        if (text[i] != '"') {
          word += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
          word += '"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
    } else {
      while (i < text.size() && text[i] != ' ') word += text[i++];
    }
    words.push_back(word);
  }
  return words;
}

// `text` as the reader sees it: font changes dropped, the escapes the page
// uses turned into their characters. An escape not known here is kept as
// written, so that a tag using it matches no reason and the test says so.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'f') {
      if (i + 1 < text.size() && text[i + 1] == '(') {
        i += 3;
      } else if (i + 1 < text.size() && text[i + 1] == '[') {
        i = text.find(']', i);
        if (i == std::string::npos) i = text.size();
      } else {
        ++i;
      }
    } else if (c == '-') {
      out += '-';
    } else if (c == 'e' || c == '\\') {
      out += '\\';
    } else if (c == ' ') {
      out += ' ';
    } else if (c == '&' || c == '%') {
    } else if (c == '(' && text.compare(i + 1, 2, "aq") == 0) {
      out += '\'';
      i += 2;
    } else if (c == '(' && text.compare(i + 1, 2, "dq") == 0) {
      out += '"';
      i += 2;
    } else {
      out += '\\';
      out += c;
    }
  }
  return out;
}

// A line of the page as text: a font request's words joined (with spaces
// for .B and .I, without for the alternating ones), other requests and
// comments as nothing.
std::string LineText(const std::string& line) {
  if (line.empty() || (line[0] != '.' && line[0] != '\'')) return Unescape(line);
  size_t space = line.find(' ');
  std::string request = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
  std::vector<std::string> words =
      Arguments(space == std::string::npos ? std::string() : line.substr(space + 1));
  const std::set<std::string> kSpaced = {"B", "I", "SM", "SB"};
  const std::set<std::string> kAlternating = {"BI", "IB", "BR", "RB", "IR", "RI"};
  std::string joined;
  if (kSpaced.count(request) != 0) {
    for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
  } else if (kAlternating.count(request) != 0) {
    for (const std::string& w : words) joined += w;
  }
  return Unescape(joined);
}

// The DIAGNOSTICS section: the tag of each of its entries (the line after
// .TP) and all its text.
struct Diagnostics {
  std::vector<std::string> tags;
  std::string text;
};

Diagnostics ReadDiagnostics() {
  Diagnostics d;
  std::ifstream page(PIXNEG_MAN_PAGE);
  EXPECT_TRUE(page) << "cannot read " << PIXNEG_MAN_PAGE;
  std::string line;
  bool in = false;
  bool tagNext = false;
  while (std::getline(page, line)) {
    if (line.rfind(".SH", 0) == 0) {
      in = line == ".SH DIAGNOSTICS";
      continue;
    }
    if (!in) continue;
    if (line.rfind(".TP", 0) == 0) {
      tagNext = true;
      continue;
    }
    std::string text = LineText(line);
    if (tagNext) d.tags.push_back(text);
    tagNext = false;
    d.text += text + "\n";
  }
  EXPECT_FALSE(d.tags.empty()) << "no DIAGNOSTICS entries in " << PIXNEG_MAN_PAGE;
  return d;
}

bool Has(const std::vector<std::string>& tags, const std::string& tag) {
  for (const std::string& t : tags) {
    if (t == tag) return true;
  }
  return false;
}

// A reason of the tool's own as DIAGNOSTICS shows it.
std::string ManForm(const MessageEntry& entry) {
  auto word = [&entry](size_t i) {
    return entry.placeholders[i] ? std::string(entry.placeholders[i]) : std::string();
  };
  static_assert(kMaxMessageArguments == 2, "ManForm passes two placeholders");
  std::string form = MessageText(entry.message, word(0), word(1));
  if (entry.systemText) form += ": text";
  return form;
}

// A value that no text holds otherwise, to be shown as n.
constexpr int64_t kValue = 987654321;

// The codec's text for `code` as DIAGNOSTICS shows it, its value as n.
std::string CodecForm(BmpErrorCode code, int64_t value = kValue) {
  char text[128];
  BmpError error{code, value, 0};
  std::string form = BmpErrorText(&error, text, sizeof text);
  size_t at = form.find(std::to_string(value));
  if (at != std::string::npos) form.replace(at, std::to_string(value).size(), "n");
  return form;
}

// Whether the tool can print the codec's text for a code, and why not. A
// code the codec gains fails the test until it is placed here.
struct CodecCode {
  BmpErrorCode code;
  bool printed;
  const char* why;
};

const CodecCode kCodecCodes[] = {
    {BmpErrorCode::kOk, false, "not a failure"},
    {BmpErrorCode::kNullArgument, false, "the tool passes no null argument"},
    {BmpErrorCode::kOpen, false, "the tool opens its files itself"},
    {BmpErrorCode::kRead, false, "the tool names a read error itself: read failed"},
    {BmpErrorCode::kWrite, true, "write failed, or the system's text"},
    {BmpErrorCode::kSignature, true, ""},
    {BmpErrorCode::kFileSize, true, ""},
    {BmpErrorCode::kPixelOffset, true, ""},
    {BmpErrorCode::kHeaderSize, true, ""},
    {BmpErrorCode::kWidth, true, ""},
    {BmpErrorCode::kHeight, true, ""},
    {BmpErrorCode::kPlanes, true, ""},
    {BmpErrorCode::kBitCount, true, ""},
    {BmpErrorCode::kCompression, true, "also with the method's name, below"},
    {BmpErrorCode::kColorsUsed, true, ""},
    {BmpErrorCode::kColorsImportant, true, ""},
    {BmpErrorCode::kTruncated, true, ""},
    {BmpErrorCode::kTooLarge, true, ""},
    {BmpErrorCode::kStride, false, "the tool saves the record the codec gave it"},
    {BmpErrorCode::kNoMemory, true, ""},
    {BmpErrorCode::kRecordMismatch, false,
     "the tool loads with the record its reader gave, from the one head it read"},
    {BmpErrorCode::kBufferTooSmall, false, "the tool writes to no buffer of its own"},
    {BmpErrorCode::kLimit, false, "the tool sets no ceilings"},
    {BmpErrorCode::kCallOrder, false, "the tool calls the reader and writer in their order"},
};

// The compressions the codec names (1 to 6, "unsupported compression 4
// (JPEG)"): the name, as DIAGNOSTICS must give it.
std::string CompressionName(int64_t value) {
  std::string base = CodecForm(BmpErrorCode::kCompression);
  std::string named = CodecForm(BmpErrorCode::kCompression, value);
  if (named.size() < base.size() + 3 || named.compare(0, base.size(), base) != 0) return "";
  return named.substr(base.size() + 2, named.size() - base.size() - 3);
}

// Every reason the tool can give, as DIAGNOSTICS shows it.
std::vector<std::string> AllForms() {
  std::vector<std::string> forms;
  size_t count = 0;
  const MessageEntry* entries = MessageEntries(&count);
  for (size_t i = 0; i < count; ++i) {
    if (entries[i].message != Message::kNone) forms.push_back(ManForm(entries[i]));
  }
  for (const CodecCode& c : kCodecCodes) {
    if (c.printed) forms.push_back(CodecForm(c.code));
  }
  forms.push_back(CodecForm(BmpErrorCode::kCompression) + " (name)");
  forms.push_back(CodecForm(BmpErrorCode::kHeaderSize) + ", kind");
  return forms;
}

TEST(Messages, EveryReasonOfTheToolIsInTheManualPage) {
  const Diagnostics d = ReadDiagnostics();
  size_t count = 0;
  const MessageEntry* entries = MessageEntries(&count);
  ASSERT_EQ(count, static_cast<size_t>(Message::kCount));
  for (size_t i = 0; i < count; ++i) {
    const MessageEntry& entry = entries[i];
    SCOPED_TRACE(entry.name);
    if (entry.message == Message::kNone) continue;
    EXPECT_TRUE(Has(d.tags, ManForm(entry)))
        << "have no DIAGNOSTICS entry \"" << ManForm(entry) << "\", want one";
  }
}

TEST(Messages, EveryCodecTextTheToolPrintsIsInTheManualPage) {
  const Diagnostics d = ReadDiagnostics();
  for (int32_t i = 0; i < static_cast<int32_t>(BmpErrorCode::kCount); ++i) {
    const auto code = static_cast<BmpErrorCode>(i);
    SCOPED_TRACE(BmpErrorName(code));
    const CodecCode* known = nullptr;
    for (const CodecCode& c : kCodecCodes) {
      if (c.code == code) known = &c;
    }
    if (!known) {
      ADD_FAILURE() << "a code this test does not know: say whether the tool prints it";
      continue;
    }
    if (!known->printed) continue;
    EXPECT_TRUE(Has(d.tags, CodecForm(code)))
        << "have no DIAGNOSTICS entry \"" << CodecForm(code) << "\", want one";
  }
  const std::string named = CodecForm(BmpErrorCode::kCompression) + " (name)";
  EXPECT_TRUE(Has(d.tags, named)) << "have no DIAGNOSTICS entry \"" << named << "\", want one";
  for (int64_t value = 1; !CompressionName(value).empty(); ++value) {
    SCOPED_TRACE("compression " + std::to_string(value));
    EXPECT_NE(d.text.find(CompressionName(value)), std::string::npos)
        << "DIAGNOSTICS does not give the name " << CompressionName(value);
  }
  EXPECT_FALSE(CompressionName(1).empty()) << "the codec names no compression";
  // The header sizes the codec names ("unsupported header size 124, a
  // version 5 header, ..."), each as "size, kind" in the entry's text.
  const std::string kinded = CodecForm(BmpErrorCode::kHeaderSize) + ", kind";
  EXPECT_TRUE(Has(d.tags, kinded)) << "have no DIAGNOSTICS entry \"" << kinded << "\", want one";
  const std::string base = CodecForm(BmpErrorCode::kHeaderSize);
  size_t kinds = 0;
  for (int64_t size = 0; size <= 256; ++size) {
    std::string form = CodecForm(BmpErrorCode::kHeaderSize, size);
    if (form == base) continue;
    ++kinds;
    std::string listed = std::to_string(size) + form.substr(base.size());
    EXPECT_NE(d.text.find(listed), std::string::npos)
        << "DIAGNOSTICS does not give \"" << listed << "\"";
  }
  EXPECT_GT(kinds, 0u) << "the codec names no header size";
}

TEST(Messages, TheManualPageListsNoReasonThatIsNotGiven) {
  const Diagnostics d = ReadDiagnostics();
  const std::vector<std::string> forms = AllForms();
  for (const std::string& tag : d.tags) {
    if (tag == "the system's error text") continue;
    EXPECT_TRUE(Has(forms, tag)) << "have a DIAGNOSTICS entry \"" << tag
                                 << "\" that is no reason the tool gives";
  }
}

// A reason's argument goes where its placeholder is, whatever it holds,
// and the system's text follows only the reasons that take one.
TEST(Messages, ArgumentsAndSystemTextsGoWhereTheTableSays) {
  EXPECT_EQ(MessageText(Message::kAttributeNotRemoved, "user.%s"),
            "extended attribute user.%s not removed");
  EXPECT_EQ(MessageText(Message::kTemporaryLeft, "No space left on device", ".a.pixneg-%sXXXXX",
                        EROFS),
            std::string("No space left on device; temporary file .a.pixneg-%sXXXXX left, not "
                        "removed: ") + std::strerror(EROFS));
  EXPECT_EQ(MessageText(Message::kReadFailed, EIO),
            std::string("read failed: ") + std::strerror(EIO));
  EXPECT_EQ(MessageText(Message::kReadFailed), "read failed");
  EXPECT_EQ(MessageText(Message::kDanglingLink, ENOENT), "dangling symbolic link");
  EXPECT_EQ(MessageText(Message::kNone, ENOSPC), std::strerror(ENOSPC));
}

}  // namespace
