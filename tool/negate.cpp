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
