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

IndexMap PaletteNegation(int32_t format, const BmpColor* table, uint32_t entries) {
  IndexMap map{};
  for (uint32_t v = 0; v < 256; ++v) map.to[v] = static_cast<uint8_t>(255 - v);
  if (format == BmpFormat8Bit) {
    for (uint32_t v = 0; v < entries && v < kPaletteEntries; ++v) {
      map.to[v] = static_cast<uint8_t>(255 - GreyLevel(table[v]));
    }
  }
  if (format == BmpFormat1Bit && entries >= 2 && GreyLevel(table[0]) > GreyLevel(table[1])) {
    for (uint32_t v = 0; v < 256; ++v) map.to[v] = static_cast<uint8_t>(v);
  }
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
