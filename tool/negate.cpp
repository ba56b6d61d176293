// SPDX-License-Identifier: MIT
// negate.cpp - the negative of a whole image buffer.
#include "negate.h"

// A unit of its own on purpose: inlined into main, g++ 12 at -O3 leaves the
// row loops scalar, a byte at a time; compiled here they are vectorised
// (docs/performance.md has the user times of both).
void NegateImage(uint8_t* pixels, size_t size, const BmpInfo* info) {
  if (info->bytesPerLine <= 0) return;
  const size_t stride = static_cast<size_t>(info->bytesPerLine);
  for (size_t at = 0; at + stride <= size; at += stride) NegateRow(pixels + at, info);
}

IndexUse OneBitIndexUse(const uint8_t* pixels, size_t size, const BmpInfo* info) {
  IndexUse use{false, false};
  if (info->format != BmpFormat1Bit || info->bytesPerLine <= 0 || info->width <= 0) return use;
  const size_t stride = static_cast<size_t>(info->bytesPerLine);
  const size_t width = static_cast<size_t>(info->width);
  size_t whole = width / 8;  // bytes of eight pixels
  if (whole > stride) whole = stride;
  // The pixels of a partial last byte are its high bits.
  const unsigned tail = static_cast<unsigned>(width % 8);
  const uint8_t tailMask = static_cast<uint8_t>(0xFFu << (8 - tail));
  const bool hasTail = tail != 0 && whole < stride;
  for (size_t at = 0; at + stride <= size && !(use.zero && use.one); at += stride) {
    const uint8_t* row = pixels + at;
    // The AND and the OR of the row's whole bytes, a loop that vectorises,
    // where testing each byte for both did not (a 1-bit picture of one
    // index, which is read to its end, took 60 % longer).
    uint8_t all = 0xFF;
    uint8_t any = 0x00;
    for (size_t i = 0; i < whole; ++i) {
      all = static_cast<uint8_t>(all & row[i]);
      any = static_cast<uint8_t>(any | row[i]);
    }
    use.zero = use.zero || all != 0xFF;
    use.one = use.one || any != 0x00;
    if (hasTail) {
      const uint8_t bits = static_cast<uint8_t>(row[whole] & tailMask);
      use.zero = use.zero || bits != tailMask;
      use.one = use.one || bits != 0;
    }
  }
  return use;
}

namespace {

// The writer's 1-bit table, for an index beyond a short one.
constexpr BmpColor kWriterBlack{0, 0, 0, 0};
constexpr BmpColor kWriterWhite{255, 255, 255, 0};

// The output index, 0 black or 1 white, nearer to the negative of a colour
// of grey level y: white when 255 - y >= 128.
uint8_t NearerToNegative(uint8_t y) { return 255 - y >= 128 ? 1 : 0; }

// The 1-bit map: `keep`, the complement, or every bit `constant`.
void OneBitMap(const BmpColor* table, uint32_t entries, IndexUse use, IndexMap* map) {
  const BmpColor& c0 = entries > 0 ? table[0] : kWriterBlack;
  const BmpColor& c1 = entries > 1 ? table[1] : kWriterWhite;
  const uint8_t y0 = GreyLevel(c0);
  const uint8_t y1 = GreyLevel(c1);
  uint8_t out0 = NearerToNegative(y0);
  uint8_t out1 = NearerToNegative(y1);
  // Two colours of one lightness, red and a grey, are still two tones:
  // the tie goes to index 1 as the lighter, which makes the map the
  // complement. Only the colour bytes count, not the fourth.
  const bool differ = c0.red != c1.red || c0.green != c1.green || c0.blue != c1.blue;
  if (out0 == out1 && differ && use.zero && use.one) {
    out0 = y0 > y1 ? 0 : 1;
    out1 = static_cast<uint8_t>(1 - out0);
  }
  // Kept bits give index i the output i, complemented ones 1 - i.
  const bool keepFits = (!use.zero || out0 == 0) && (!use.one || out1 == 1);
  const bool flipFits = (!use.zero || out0 == 1) && (!use.one || out1 == 0);
  const uint8_t constant = out0 == 1 ? 0xFF : 0x00;
  for (uint32_t v = 0; v < 256; ++v) {
    uint8_t keep = static_cast<uint8_t>(v);
    uint8_t flip = static_cast<uint8_t>(255 - v);
    map->to[v] = keepFits ? keep : flipFits ? flip : constant;
  }
}

}  // namespace

IndexMap PaletteNegation(int32_t format, const BmpColor* table, uint32_t entries, IndexUse use) {
  IndexMap map{};
  for (uint32_t v = 0; v < 256; ++v) map.to[v] = static_cast<uint8_t>(255 - v);
  if (format == BmpFormat8Bit) {
    for (uint32_t v = 0; v < entries && v < kPaletteEntries; ++v) {
      map.to[v] = static_cast<uint8_t>(255 - GreyLevel(table[v]));
    }
  }
  if (format == BmpFormat1Bit) OneBitMap(table, entries, use, &map);
  map.complement = true;
  for (uint32_t v = 0; v < 256; ++v) map.complement = map.complement && map.to[v] == 255 - v;
  return map;
}

void NegateImage(uint8_t* pixels, size_t size, const BmpInfo* info, const IndexMap& map) {
  if (map.complement || !HasPalette(info) || info->bytesPerLine <= 0) {
    NegateImage(pixels, size, info);
    return;
  }
  const size_t stride = static_cast<size_t>(info->bytesPerLine);
  size_t bytes = static_cast<size_t>(GetPixelBytesPerLine(info));
  if (bytes > stride) bytes = stride;
  for (size_t at = 0; at + stride <= size; at += stride) {
    uint8_t* row = pixels + at;
    for (size_t i = 0; i < bytes; ++i) row[i] = map.to[row[i]];
  }
}
