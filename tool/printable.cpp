// SPDX-License-Identifier: MIT
// printable.cpp - escaping for messages.
#include "printable.h"

#include <cstdint>
#include <cstdio>

namespace {

void AppendHex(std::string* out, unsigned char c) {
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02x", c);
  *out += hex;
}

// The length of the valid UTF-8 character at `p` (1 to 4 bytes) and its
// code point, or 0 for a byte that starts none: a stray continuation, an
// overlong form, a surrogate, a value above U+10FFFF or a cut sequence.
size_t DecodeUtf8(const unsigned char* p, uint32_t* codePoint) {
  if (p[0] < 0x80) {
    *codePoint = p[0];
    return 1;
  }
  size_t length = 0;
  uint32_t value = 0;
  uint32_t least = 0;
  if ((p[0] & 0xE0) == 0xC0) {
    length = 2;
    value = p[0] & 0x1Fu;
    least = 0x80;
  } else if ((p[0] & 0xF0) == 0xE0) {
    length = 3;
    value = p[0] & 0x0Fu;
    least = 0x800;
  } else if ((p[0] & 0xF8) == 0xF0) {
    length = 4;
    value = p[0] & 0x07u;
    least = 0x10000;
  } else {
    return 0;
  }
  // The terminator is not a continuation byte, so a cut sequence stops at it.
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    value = value << 6 | (p[i] & 0x3Fu);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

bool BreaksTheLine(uint32_t codePoint) {
  return (codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x2028 || codePoint == 0x2029;
}

}  // namespace

std::string Printable(const char* text) {
  if (text[0] == '\0') return "''";
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != '\0') {
    uint32_t codePoint = 0;
    size_t length = DecodeUtf8(p, &codePoint);
    if (length == 0) {
      AppendHex(&out, *p++);
    } else if (codePoint == '\n') {
      out += "\\n";
    } else if (codePoint == '\t') {
      out += "\\t";
    } else if (codePoint == '\r') {
      out += "\\r";
    } else if (codePoint < 0x20 || codePoint == 0x7f || BreaksTheLine(codePoint)) {
      for (size_t i = 0; i < length; ++i) AppendHex(&out, p[i]);
    } else {
      out.append(reinterpret_cast<const char*>(p), length);
    }
    if (length != 0) p += length;
  }
  return out;
}
