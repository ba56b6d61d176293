// SPDX-License-Identifier: MIT
// negate.h - the negative of a pixel row, in place.
#ifndef PIXNEG_TOOL_NEGATE_H_
#define PIXNEG_TOOL_NEGATE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <bmp/bmp.h>

// Complements every pixel byte of a row and no padding byte: the colour
// indices of 1- and 8-bit rows (the writer's grey table turns index v into
// grey v), the three colour bytes of 24- and 32-bit pixels. The fourth byte
// of a 32-bit pixel is left as it is. `info` is a record the codec accepted,
// whose stride holds the pixel bytes; the stride bounds them all the same.
inline void NegateRow(uint8_t* row, const BmpInfo* info) {
  const int32_t format = info->format;
  const size_t stride = info->bytesPerLine > 0 ? static_cast<size_t>(info->bytesPerLine) : 0;
  size_t bytes = static_cast<size_t>(GetPixelBytesPerLine(info));
  if (bytes > stride) bytes = stride;
  if (format != BmpFormat32Bit) {
    // A plain loop: g++ -O3 vectorises it, and the word-wide XOR it
    // replaced was no faster (BM_NegateRow, bits 1, 8 and 24).
    for (size_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
    return;
  }
  // The mask is laid out as bytes, so it fits either byte order.
  static const uint8_t kColourBytes[4] = {0xFF, 0xFF, 0xFF, 0x00};
  uint32_t colour;
  std::memcpy(&colour, kColourBytes, sizeof colour);
  size_t pixels = bytes / 4;
  // A word a pixel, which vectorises, where a byte loop that skips the
  // fourth byte does not (BM_NegateRow against BM_NegateRowBytes, bits 32).
  for (size_t p = 0; p < pixels; ++p) {
    uint32_t pixel;
    std::memcpy(&pixel, row + 4 * p, sizeof pixel);
    pixel ^= colour;
    std::memcpy(row + 4 * p, &pixel, sizeof pixel);
  }
}

// Whether the pixels of a record the codec accepted are colour-table
// indices (1 and 8 bits), which the codec copies as the file holds them.
inline bool HasPalette(const BmpInfo* info) { return GetColorTableEntries(info) != 0; }

// NegateRow on each of the rows of `size` bytes of `pixels`, laid out with
// the record's stride; a partial last row is left alone.
void NegateImage(uint8_t* pixels, size_t size, const BmpInfo* info);

// The values of a pixel byte, and so the most entries of a colour table
// that any palette pixel reaches; IndexMap has an output for each.
constexpr uint32_t kPaletteEntries = uint32_t{UINT8_MAX} + 1;

// What each pixel byte of a 1- or 8-bit row becomes so that the written
// image, under the writer's grey ramp or black-then-white table, is the
// negative of the colours that the source's table gives its indices.
// `complement` is set when that is the plain complement of every byte, as
// it is for a source whose table is the writer's own.
struct IndexMap {
  uint8_t to[kPaletteEntries];
  bool complement;
};

// The grey level of a colour, rounded: (299 R + 587 G + 114 B + 500) / 1000.
// A grey entry (v, v, v) gives v.
inline uint8_t GreyLevel(const BmpColor& c) {
  uint32_t y = (299u * c.red + 587u * c.green + 114u * c.blue + 500u) / 1000u;
  return static_cast<uint8_t>(y);
}

// Which of the two indices the pixels of a 1-bit image use. Only the
// width's bits of a row count, not the unused low bits of its last byte.
struct IndexUse {
  bool zero;
  bool one;
};

// The use of `size` bytes of 1-bit rows laid out with the record's stride;
// a partial last row is left out, as NegateImage leaves it. It stops at the
// first row that shows both, so a two-tone picture costs a row or two.
IndexUse OneBitIndexUse(const uint8_t* pixels, size_t size, const BmpInfo* info);

// The map for a source of `format` whose colour table is the `entries`
// entries of `table`; an index beyond the table has the colour that the
// writer's table gives it. At 8 bits index v becomes 255 - (grey level of
// its colour), which is 255 - v beyond the table. At 1 bit each of the two
// colours becomes the one of black and white nearer to its negative: white
// when 255 - Y >= 128, black otherwise. Only when that gives both the same
// output although their colours differ and the picture uses both indices
// (`use`), the lighter becomes black and the other white, so that a
// two-tone picture stays visible; of two of the same lightness index 1
// counts as the lighter. A byte (eight pixels) is then kept or
// complemented, whichever gives every index the picture uses its output
// (complementing takes the unused low bits of a row's last byte too); where
// neither does (both used, of one colour), every bit becomes their output.
// Any other format gives the complement.
IndexMap PaletteNegation(int32_t format, const BmpColor* table, uint32_t entries, IndexUse use);

// NegateImage for a source whose 1- or 8-bit pixel bytes go through `map`:
// the pixel bytes of each row become map.to[byte], padding as NegateRow
// leaves it. A complement map, and a 24- or 32-bit record, take
// NegateImage's own loops.
//
// Both forms work on any run of whole rows, in the buffer's order or as
// the file stores them (bottom row first, blue first): the colour bytes are
// complemented whichever order they are in, and the fourth byte of a 32-bit
// pixel is its last in both. A streamed block is negated as it was read.
void NegateImage(uint8_t* pixels, size_t size, const BmpInfo* info, const IndexMap& map);

// The lookup kernels, slowest first. Where the processor or the platform
// lacks one, the next slower is taken.
enum class MapKernel { kScalar, kSsse3, kAvx2, kVbmi };

// bytes[i] = map.to[bytes[i]] for each of `count` bytes, with the fastest
// kernel up to `best` that the processor has: byte shuffles (AVX-512 VBMI,
// AVX2, SSSE3 on x86), a table lookup a byte otherwise. The tests name
// `best` to reach each kernel.
void MapBytesWith(uint8_t* bytes, size_t count, const IndexMap& map, MapKernel best);

inline void MapBytes(uint8_t* bytes, size_t count, const IndexMap& map) {
  MapBytesWith(bytes, count, map, MapKernel::kVbmi);
}

#endif  // PIXNEG_TOOL_NEGATE_H_
