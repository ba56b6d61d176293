// SPDX-License-Identifier: MIT
// convert_hint.cpp - which refusals the manual's conversion recipes mend.
// The answer depends on how the converters read a file, not only on the
// codec's refusal, so a few header fields are looked at here again: only
// those whose values decide whether a converter reads the file.
#include "convert_hint.h"

#include <cstdint>
#include <cstdio>

namespace {

// Where the fields that the converter's quirks below depend on lie in the
// file: bfOffBits, biBitCount, biClrUsed, and the bytes after a 16-byte
// OS/2 header, where the 40-byte one has biCompression.
constexpr long kOffBitsField = 10;
constexpr long kBitCountField = 28;
constexpr long kAfterOs2Header = 30;
constexpr long kColorsUsedField = 46;
constexpr uint32_t kHeadersBytes = 54;  // the file header and a 40-byte one

// A little-endian field of the source at `offset`; false when the file does
// not hold it.
bool SourceField(std::FILE* stream, long offset, size_t bytes, uint32_t* value) {
  unsigned char field[4] = {0, 0, 0, 0};
  if (bytes > sizeof field || std::fseek(stream, offset, SEEK_SET) != 0) return false;
  if (std::fread(field, 1, bytes, stream) != bytes) return false;
  *value = 0;
  for (size_t i = bytes; i > 0; --i) *value = *value << 8 | field[i - 1];
  return true;
}

// The source's length in bytes; false where the stream cannot tell it (a
// file past what a long holds on Windows: no hint then).
bool SourceLength(std::FILE* stream, uint64_t* length) {
  if (std::fseek(stream, 0, SEEK_END) != 0) return false;
  const long end = std::ftell(stream);
  if (end < 0) return false;
  *length = static_cast<uint64_t>(end);
  return true;
}

// Whether ImageMagick reads the colour table that biClrUsed states (0: 2 or
// 256 at 1 and 8 bits): at 1 and 8 bits it takes at most 2 or 256 entries,
// which must fit in the room between the headers and bfOffBits; at 24 and
// 32 bits it ignores the table but still reads its biClrUsed entries, which
// the file must hold.
bool TableFitsTheRoom(std::FILE* stream) {
  uint32_t offBits = 0;
  uint32_t bitCount = 0;
  uint32_t colorsUsed = 0;
  if (!SourceField(stream, kOffBitsField, 4, &offBits) ||
      !SourceField(stream, kBitCountField, 2, &bitCount) ||
      !SourceField(stream, kColorsUsedField, 4, &colorsUsed)) {
    return false;
  }
  if (bitCount == 24 || bitCount == 32) {
    uint64_t length = 0;
    return SourceLength(stream, &length) && kHeadersBytes + 4 * uint64_t{colorsUsed} <= length;
  }
  const uint64_t full = bitCount == 1 ? 2 : 256;
  const uint64_t entries = colorsUsed == 0 ? full : colorsUsed;
  return entries <= full && offBits >= kHeadersBytes && offBits - kHeadersBytes >= 4 * entries;
}

}  // namespace

bool RecipeMends(const BmpError* error, std::FILE* stream) {
  const int64_t v = error->value;
  uint32_t after = 1;
  switch (error->code) {
    case BmpErrorCode::kHeaderSize:
      if (v == 16) return SourceField(stream, kAfterOs2Header, 4, &after) && after == 0;
      return v == 12 || v == 52 || v == 56 || v == 64 || v == 108 || v == 124;
    case BmpErrorCode::kCompression: return v >= 1 && v <= 3;
    case BmpErrorCode::kBitCount: return v == 2 || v == 4 || v == 16;
    case BmpErrorCode::kColorsImportant:
    case BmpErrorCode::kColorsUsed: return TableFitsTheRoom(stream);
    default: return false;
  }
}
