// SPDX-License-Identifier: MIT
// negate.cpp - the negative of a whole image buffer.
#include "negate.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "bmp_internal.h"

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

// Entry `index` of the table the writer writes at 1 bit (black, white),
// for an index beyond a short table: the depth table's ramp.
BmpColor WriterEntry(uint32_t index) {
  const uint8_t grey =
      static_cast<uint8_t>(index * bmp_detail::DepthOf(BmpFormat1Bit)->rampStep);
  return BmpColor{grey, grey, grey, 0};
}

// The output index, 0 black or 1 white, nearer to the negative of a colour
// of grey level y: white when 255 - y >= 128.
uint8_t NearerToNegative(uint8_t y) { return 255 - y >= 128 ? 1 : 0; }

// The 1-bit map: `keep`, the complement, or every bit `constant`.
void OneBitMap(const BmpColor* table, uint32_t entries, IndexUse use, IndexMap* map) {
  const BmpColor c0 = entries > 0 ? table[0] : WriterEntry(0);
  const BmpColor c1 = entries > 1 ? table[1] : WriterEntry(1);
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

namespace {

void MapBytesScalar(uint8_t* bytes, size_t count, const IndexMap& map) {
  for (size_t i = 0; i < count; ++i) bytes[i] = map.to[bytes[i]];
}

#if defined(__x86_64__) || defined(__i386__)
// A lookup into 256 entries by byte shuffles, which a plain loop cannot be
// vectorised into: at 8 bits the scalar lookup, at about 1.9 GB/s in cache,
// is slower than the reads and writes around it (BM_MapBytes*).
//
#if !defined(_WIN32)
// With AVX-512 VBMI, vpermi2b looks up 128 entries in one instruction: two
// of them and a blend on each byte's top bit give all 256, 64 bytes a step.
// Not on Windows, where GCC does not align the stack for the 32- and 64-byte
// spills of this and the AVX2 form below.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) size_t MapBytesVbmi(
    uint8_t* bytes, size_t count, const IndexMap& map) {
  const __m512i t0 = _mm512_loadu_si512(map.to);
  const __m512i t1 = _mm512_loadu_si512(map.to + 64);
  const __m512i t2 = _mm512_loadu_si512(map.to + 128);
  const __m512i t3 = _mm512_loadu_si512(map.to + 192);
  size_t i = 0;
  for (; count - i >= 64; i += 64) {
    const __m512i x = _mm512_loadu_si512(bytes + i);
    const __m512i low = _mm512_permutex2var_epi8(t0, x, t1);
    const __m512i high = _mm512_permutex2var_epi8(t2, x, t3);
    _mm512_storeu_si512(bytes + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), low, high));
  }
  return i;
}
#endif

// Without it, pshufb looks up 16 entries: sixteen shuffles give 256.
// pshufb gives table[index & 15], or zero where the index has its top bit
// set. Adding 0x70 - 16k with unsigned saturation leaves the top bit clear
// exactly for the bytes below 16 (k + 1) and keeps their low four bits, so
// shuffle k contributes to every byte of row h <= k of the map (h = the
// byte's high four bits). The tables are stored as the XOR of map rows k
// and k + 1, so that the XOR of shuffles h..7 is map row h. Bytes of 128 or
// more take the same chain on byte ^ 0x80 with rows 8..15; for each half
// the other half's bytes have the top bit set after the add, and give zero.
// Each function returns how many leading bytes it mapped.
struct ShuffleTables {
  __m128i low[8];   // rows 0..7, each XORed with the next (row 7 alone)
  __m128i high[8];  // rows 8..15 likewise
};

// Row `row` of the map: the sixteen entries whose high four bits are `row`.
__attribute__((target("ssse3"))) __m128i LoadRow(const IndexMap& map, size_t row) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(map.to + 16 * row));
}

__attribute__((target("ssse3"))) ShuffleTables MakeTables(const IndexMap& map) {
  ShuffleTables t;
  for (size_t k = 0; k < 8; ++k) {
    t.low[k] = LoadRow(map, k);
    t.high[k] = LoadRow(map, k + 8);
    if (k < 7) {
      t.low[k] = _mm_xor_si128(t.low[k], LoadRow(map, k + 1));
      t.high[k] = _mm_xor_si128(t.high[k], LoadRow(map, k + 9));
    }
  }
  return t;
}

__attribute__((target("ssse3"))) size_t MapBytesSsse3(uint8_t* bytes, size_t count,
                                                      const IndexMap& map) {
  const ShuffleTables t = MakeTables(map);
  const __m128i top = _mm_set1_epi8(static_cast<char>(0x80));
  size_t i = 0;
  for (; count - i >= 16; i += 16) {
    __m128i* at = reinterpret_cast<__m128i*>(bytes + i);
    const __m128i x = _mm_loadu_si128(at);
    const __m128i y = _mm_xor_si128(x, top);
    __m128i r = _mm_setzero_si128();
    for (int k = 0; k < 8; ++k) {
      const __m128i bias = _mm_set1_epi8(static_cast<char>(0x70 - 16 * k));
      r = _mm_xor_si128(r, _mm_shuffle_epi8(t.low[k], _mm_adds_epu8(x, bias)));
      r = _mm_xor_si128(r, _mm_shuffle_epi8(t.high[k], _mm_adds_epu8(y, bias)));
    }
    _mm_storeu_si128(at, r);
  }
  return i;
}

#if !defined(_WIN32)
// The same with AVX2, 32 bytes a step (vpshufb shuffles each 16-byte half
// on its own, so each table is in both halves).
__attribute__((target("avx2"))) size_t MapBytesAvx2(uint8_t* bytes, size_t count,
                                                    const IndexMap& map) {
  const ShuffleTables narrow = MakeTables(map);
  __m256i low[8];
  __m256i high[8];
  for (int k = 0; k < 8; ++k) {
    low[k] = _mm256_broadcastsi128_si256(narrow.low[k]);
    high[k] = _mm256_broadcastsi128_si256(narrow.high[k]);
  }
  const __m256i top = _mm256_set1_epi8(static_cast<char>(0x80));
  size_t i = 0;
  for (; count - i >= 32; i += 32) {
    __m256i* at = reinterpret_cast<__m256i*>(bytes + i);
    const __m256i x = _mm256_loadu_si256(at);
    const __m256i y = _mm256_xor_si256(x, top);
    __m256i r = _mm256_setzero_si256();
    for (int k = 0; k < 8; ++k) {
      const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x70 - 16 * k));
      r = _mm256_xor_si256(r, _mm256_shuffle_epi8(low[k], _mm256_adds_epu8(x, bias)));
      r = _mm256_xor_si256(r, _mm256_shuffle_epi8(high[k], _mm256_adds_epu8(y, bias)));
    }
    _mm256_storeu_si256(at, r);
  }
  return i;
}
#endif
#endif

}  // namespace

void MapBytesWith(uint8_t* bytes, size_t count, const IndexMap& map, MapKernel best) {
  size_t done = 0;
#if defined(__x86_64__) || defined(__i386__)
#if !defined(_WIN32)
  if (best >= MapKernel::kVbmi && __builtin_cpu_supports("avx512vbmi") &&
      __builtin_cpu_supports("avx512bw")) {
    done = MapBytesVbmi(bytes, count, map);
  } else if (best >= MapKernel::kAvx2 && __builtin_cpu_supports("avx2")) {
    done = MapBytesAvx2(bytes, count, map);
  }
#endif
  if (best >= MapKernel::kSsse3 && __builtin_cpu_supports("ssse3")) {
    done += MapBytesSsse3(bytes + done, count - done, map);
  }
#else
  static_cast<void>(best);
#endif
  MapBytesScalar(bytes + done, count - done, map);
}

void NegateImage(uint8_t* pixels, size_t size, const BmpInfo* info, const IndexMap& map) {
  if (map.complement || !HasPalette(info) || info->bytesPerLine <= 0) {
    NegateImage(pixels, size, info);
    return;
  }
  const size_t stride = static_cast<size_t>(info->bytesPerLine);
  size_t bytes = static_cast<size_t>(GetPixelBytesPerLine(info));
  if (bytes > stride) bytes = stride;
  // Rows without padding are one run of bytes.
  if (bytes == stride) {
    MapBytes(pixels, size - size % stride, map);
    return;
  }
  for (size_t at = 0; at + stride <= size; at += stride) MapBytes(pixels + at, bytes, map);
}
