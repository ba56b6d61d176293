// negate.h - the negative of a pixel row, in place.
#ifndef PIXNEG_TOOL_NEGATE_H_
#define PIXNEG_TOOL_NEGATE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bmp.h"

// Complements every pixel byte of a row and no padding byte: the colour
// indices of 1- and 8-bit rows (the writer's grey table turns index v into
// grey v), the three colour bytes of 24- and 32-bit pixels. The fourth byte
// of a 32-bit pixel is left as it is. `info` is a record the codec accepted.
inline void NegateRow(uint8_t* row, const BmpInfo* info) {
  size_t w = static_cast<size_t>(info->width);
  switch (info->format) {
    case BmpFormat1Bit: w = (w + 7) / 8; break;
    case BmpFormat8Bit: break;
    case BmpFormat24Bit: w *= 3; break;
    case BmpFormat32Bit: {
      // One XOR per pixel with a mask laid out in memory as FF FF FF 00,
      // which is the same on either byte order.
      static const uint8_t kMaskBytes[4] = {0xFF, 0xFF, 0xFF, 0x00};
      uint32_t mask;
      std::memcpy(&mask, kMaskBytes, sizeof mask);
      for (size_t i = 0; i < w; ++i) {
        uint32_t pixel;
        std::memcpy(&pixel, row + 4 * i, sizeof pixel);
        pixel ^= mask;
        std::memcpy(row + 4 * i, &pixel, sizeof pixel);
      }
      return;
    }
    default: return;
  }
  for (size_t i = 0; i < w; ++i) row[i] = static_cast<uint8_t>(~row[i]);
}

#endif  // PIXNEG_TOOL_NEGATE_H_
