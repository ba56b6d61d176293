// negate.h - the negative of a pixel row, in place.
#ifndef PIXNEG_TOOL_NEGATE_H_
#define PIXNEG_TOOL_NEGATE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bmp.h"
#include "bmp_internal.h"

// XORs `bytes` bytes of `row` with a pattern repeated every 8 bytes, a word
// at a time; the pattern is laid out as bytes, so the result is the same on
// either byte order. The tail takes the pattern's first bytes.
inline void XorRow(uint8_t* row, size_t bytes, const uint8_t (&pattern)[8]) {
  const uint64_t mask = bmp_detail::WordMask(pattern);
  size_t i = 0;
  for (; bytes - i >= 8; i += 8) {
    bmp_detail::StoreWord(row + i, bmp_detail::LoadWord(row + i) ^ mask);
  }
  for (size_t k = 0; i < bytes; ++i, ++k) {
    row[i] = static_cast<uint8_t>(row[i] ^ pattern[k]);
  }
}

// Complements every pixel byte of a row and no padding byte: the colour
// indices of 1- and 8-bit rows (the writer's grey table turns index v into
// grey v), the three colour bytes of 24- and 32-bit pixels. The fourth byte
// of a 32-bit pixel is left as it is. `info` is a record the codec accepted.
inline void NegateRow(uint8_t* row, const BmpInfo* info) {
  static const uint8_t kAll[8] = {0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF};
  static const uint8_t kColour32[8] = {0xFF, 0xFF, 0xFF, 0x00,
                                       0xFF, 0xFF, 0xFF, 0x00};
  size_t w = static_cast<size_t>(info->width);
  switch (info->format) {
    case BmpFormat1Bit: XorRow(row, (w + 7) / 8, kAll); break;
    case BmpFormat8Bit: XorRow(row, w, kAll); break;
    case BmpFormat24Bit: XorRow(row, 3 * w, kAll); break;
    case BmpFormat32Bit: XorRow(row, 4 * w, kColour32); break;
    default: break;
  }
}

#endif  // PIXNEG_TOOL_NEGATE_H_
