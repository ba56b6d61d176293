// SPDX-License-Identifier: MIT
// convert_hint.cpp - which refusals the manual's conversion recipes mend.
// The answer depends on how the converters read a file, not only on the
// codec's refusal, so the fields that decide it are asked of the codec's
// header parser, as the head that the run read states them.
#include "convert_hint.h"

#include "header.h"

namespace {

using bmp_detail::kColorEntrySize;
using bmp_detail::kBothHeadersSize;
constexpr uint32_t kRle8 = 1;  // biCompression of run-length 8-bit rows

// Whether ImageMagick reads the colour table that biClrUsed states (0: a
// full table) of an image of `format`: at 1 and 8 bits it takes at most a
// full table of 2 or 256 entries, which must fit in the room between the
// headers and bfOffBits; at 24 and 32 bits it ignores the table but still
// reads its biClrUsed entries, which the file must hold.
bool TableFitsTheRoom(int32_t format, const bmp_detail::StatedFields& f, uint64_t length) {
  BmpInfo record{};
  record.format = format;
  const uint64_t full = GetColorTableEntries(&record);
  if (full == 0) return kBothHeadersSize + uint64_t{kColorEntrySize} * f.colorsUsed <= length;
  const uint64_t entries = f.colorsUsed == 0 ? full : f.colorsUsed;
  return entries <= full && f.offBits >= kBothHeadersSize &&
         f.offBits - kBothHeadersSize >= kColorEntrySize * entries;
}

// ImageMagick misreads run-length 8-bit rows one or two pixels wide.
bool NarrowRunLength(const bmp_detail::StatedFields& f) {
  return f.compression == kRle8 && f.width >= 1 && f.width <= 2;
}

bool HeaderSizeMends(const bmp_detail::StatedFields& f) {
  switch (f.dibSize) {
    case 12: return true;
    // The OS/2 2.x header: ImageMagick takes the four bytes after the
    // 16-byte one for a compression, and garbles the colour table of the
    // 64-byte one.
    case 16: return f.compression == 0;
    case 64: return f.bitCount > 8 && !NarrowRunLength(f);
    case 52: case 56: case 66: case 108: case 124: return !NarrowRunLength(f);
    default: return false;
  }
}

}  // namespace

bool RecipeMends(const BmpError* error, const BmpInfo* info, const uint8_t* head,
                 size_t headBytes, const uint64_t* fileBytes) {
  const bmp_detail::Head bytes{head, headBytes, false, 0};
  bmp_detail::StatedFields f{};
  if (!bmp_detail::ReadStatedFields(bytes, &f)) return false;
  // ImageMagick ends with an error for a bfSize other than the file's
  // length (a file cut short, one with bytes after it, a bfSize of 0); a
  // file of unknown length is judged as its bfSize states it.
  const uint64_t length = fileBytes ? *fileBytes : f.fileSize;
  if (f.fileSize != length) return false;
  // Nor does it read rows that the file stops short of, whatever bfSize
  // says ("insufficient image data").
  if (f.rowsEnd > length) return false;
  const int64_t v = error->value;
  switch (error->code) {
    case BmpErrorCode::kHeaderSize: return HeaderSizeMends(f);
    case BmpErrorCode::kCompression: return v >= 1 && v <= 3 && !NarrowRunLength(f);
    case BmpErrorCode::kBitCount: return v == 2 || v == 4 || v == 16;
    case BmpErrorCode::kColorsImportant:
    case BmpErrorCode::kColorsUsed: return TableFitsTheRoom(info->format, f, length);
    default: return false;
  }
}
