// SPDX-License-Identifier: MIT
// printable.h - a path as it goes into a message.
#ifndef PIXNEG_TOOL_PRINTABLE_H_
#define PIXNEG_TOOL_PRINTABLE_H_

#include <string>

// `text` with everything that could break the message's one line or drive a
// terminal escaped: C0 controls and DEL (`\n`, `\t`, `\r`, else `\xHH`), the
// C1 controls U+0080 to U+009F (U+009B starts a terminal's control
// sequence; U+0085 is a line break), U+2028 and U+2029 (line and paragraph
// separators), each byte of them as `\xHH`, and every byte that is not part
// of valid UTF-8 as `\xHH`. An empty text is shown as ''.
std::string Printable(const char* text);

#endif  // PIXNEG_TOOL_PRINTABLE_H_
