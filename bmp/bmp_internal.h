// SPDX-License-Identifier: MIT
// bmp_internal.h - byte-order helpers, row sizes in 64 bits, the table of
// depths and the row kernels shared by the codec's units, and reached by
// the tool's hint, the tests of the kernels and the parser, the fuzz target
// and the benchmarks. Not installed; the CMake target bmp_internal gives its
// directory and the definition below.
#ifndef PIXNEG_BMP_BMP_INTERNAL_H_
#define PIXNEG_BMP_BMP_INTERNAL_H_

#ifndef PIXNEG_BMP_INTERNAL
#error "bmp_internal.h is private to the codec: link the bmp_internal target"
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#if !defined(_WIN32)
#include <sys/uio.h>
#endif

#include "bmp.h"

namespace bmp_detail {

// BMP fields are little-endian on every host: assemble them from bytes.
inline uint32_t LoadLe16(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void StoreLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Two's-complement reinterpretation without implementation-defined casts.
inline int32_t ToSigned32(uint32_t v) {
  return v <= 0x7FFFFFFFu ? static_cast<int32_t>(v)
                          : -static_cast<int32_t>(~v) - 1;
}

// Every fact of a pixel depth, in one row of one table: the loader, the
// writer, the header's rules and the public helpers read them here.
struct Depth {
  int32_t format;         // the BmpPixelFormat code
  uint32_t bitCount;      // biBitCount
  int32_t bytesPerPixel;  // whole bytes per pixel (GetBytesPerPixel): 0 at 1 bit
  uint32_t tableEntries;  // a full colour table: what biClrUsed 0 stands for
                          // and what the writer writes; 0 without a palette
  bool palette;           // pixels are table indices: rows are copied as they
                          // are, padding included; else each pixel is reordered
  uint32_t rampStep;      // the writer's table: entry i is grey i x rampStep,
                          // black and white at 1 bit, the grey ramp at 8
};

// The formats in order, from BmpFormat1Bit: its last row is the last format.
constexpr Depth kDepths[] = {
    {BmpFormat1Bit, 1, 0, 2, true, 255},
    {BmpFormat8Bit, 8, 1, 256, true, 1},
    {BmpFormat24Bit, 24, 3, 0, false, 0},
    {BmpFormat32Bit, 32, 4, 0, false, 0},
};
constexpr size_t kDepthCount = sizeof kDepths / sizeof kDepths[0];

constexpr bool DepthsInFormatOrder() {
  for (size_t i = 0; i < kDepthCount; ++i) {
    const Depth& d = kDepths[i];
    if (d.format != BmpFormat1Bit + static_cast<int32_t>(i)) return false;
    // A palette's table and the writer's ramp go together, and the ramp
    // ends at white.
    if (d.palette != (d.tableEntries != 0) || d.palette != (d.rampStep != 0)) return false;
    if (d.palette && (d.tableEntries - 1) * d.rampStep != 255) return false;
  }
  return true;
}
static_assert(DepthsInFormatOrder(),
              "kDepths lists the formats in order from BmpFormat1Bit, each palette with a "
              "ramp from black to white");

// The most entries of a full table at any depth: 256, at 8 bits.
constexpr uint32_t LargestFullTable() {
  uint32_t most = 0;
  for (const Depth& d : kDepths) most = std::max(most, d.tableEntries);
  return most;
}

// The depth of a format code; null for a code the table lacks.
inline const Depth* DepthOf(int32_t format) {
  if (format < BmpFormat1Bit) return nullptr;
  size_t i = static_cast<size_t>(format - BmpFormat1Bit);
  return i < kDepthCount ? &kDepths[i] : nullptr;
}

// The depth that a biBitCount names; null for a depth the codec lacks.
inline const Depth* DepthOfBitCount(uint32_t bitCount) {
  const Depth* end = kDepths + kDepthCount;
  const Depth* d =
      std::find_if(kDepths, end, [bitCount](const Depth& e) { return e.bitCount == bitCount; });
  return d == end ? nullptr : d;
}

// The bytes a pixel is moved as: a reordered pixel whole, else a byte.
inline size_t PixelUnit(const Depth& d) {
  return d.palette ? 1 : static_cast<size_t>(d.bytesPerPixel);
}

// The bytes that hold a row of `width` pixels of `bitCount` bits, rounded
// up to whole bytes, in 64 bits so that no width can overflow it. Negative
// widths go through the same formula (the ceiling rounds toward zero),
// which is what GetBytesPerLine gives them.
inline int64_t PixelBytesOfBits(int32_t width, uint32_t bitCount) {
  int64_t bits = int64_t{width} * int64_t{bitCount};
  return bits / 8 + (bits % 8 > 0 ? 1 : 0);
}

// A row as a file stores it: its pixel bytes rounded up to a multiple of 4.
inline int64_t RowBytesOfBits(int32_t width, uint32_t bitCount) {
  int64_t p = PixelBytesOfBits(width, bitCount);
  return p % 4 == 0 ? p : 4 * (p / 4) + 4;
}

// The same for a depth of the table; 0 for a format outside it.
inline int64_t PixelBytes(int32_t format, int32_t width) {
  const Depth* d = DepthOf(format);
  return d ? PixelBytesOfBits(width, d->bitCount) : 0;
}

inline int64_t RowBytes(int32_t format, int32_t width) {
  const Depth* d = DepthOf(format);
  return d ? RowBytesOfBits(width, d->bitCount) : 0;
}

// |v| as unsigned, for a height of INT32_MIN too.
inline uint32_t Magnitude(int32_t v) {
  return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

// What a checked record gives the loader and the writer.
struct Geometry {
  size_t rows;        // |height|
  size_t rowSize;     // bytes of a row in the file
  size_t pixelBytes;  // bytes of a row that hold pixels
};

// The buffer row that file row k fills: the file stores the bottom row
// first unless its height is negative.
inline size_t BufferRow(const BmpInfo* info, size_t rows, size_t k) {
  return info->height > 0 ? rows - 1 - k : k;
}

// Every entry point ends in one of these: -1 with the reason, or 0.
inline int32_t Fail(BmpError* error, BmpErrorCode code, int64_t value = 0,
                    int32_t sysErrno = 0) {
  if (error) *error = BmpError{code, value, sysErrno};
  return -1;
}

inline int32_t Succeed(BmpError* error) {
  if (error) *error = BmpError{BmpErrorCode::kOk, 0, 0};
  return 0;
}

// Word-wide row kernels. A word is loaded and stored with memcpy, so its
// byte k is the byte at address p + k on either host, and masks are laid
// out as bytes for the same reason; only a shift depends on the byte order.
// MoveUp carries each byte n addresses higher (a left shift on a
// little-endian host, a right shift on a big-endian one), MoveDown lower.
inline bool HostIsLittleEndian() {
  const uint16_t one = 1;
  uint8_t first = 0;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

inline uint64_t LoadWord(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline void StoreWord(uint8_t* p, uint64_t w) { std::memcpy(p, &w, sizeof w); }

inline uint64_t WordMask(const uint8_t (&bytes)[8]) {
  uint64_t m;
  std::memcpy(&m, bytes, sizeof m);
  return m;
}

inline uint64_t MoveUp(uint64_t w, unsigned n) {
  return HostIsLittleEndian() ? w << (8 * n) : w >> (8 * n);
}

inline uint64_t MoveDown(uint64_t w, unsigned n) {
  return HostIsLittleEndian() ? w >> (8 * n) : w << (8 * n);
}

// BGR <-> RGB: the file holds blue first, the buffer red first. The same
// exchange of bytes 0 and 2 of every pixel converts either way. The byte
// loop does the rows' tails; `dst` may equal `src`.
inline void SwapRedBlue24Bytes(uint8_t* dst, const uint8_t* src,
                               size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    uint8_t first = src[3 * i];
    dst[3 * i + 1] = src[3 * i + 1];
    dst[3 * i] = src[3 * i + 2];
    dst[3 * i + 2] = first;
  }
}

// Word-wide because a byte loop over three-byte pixels stays scalar, in
// place and as a copy (BM_LoadRow and BM_SaveRow against BM_LoadRowBytes
// and BM_SaveRowBytes, bits 24).
// Eight pixels are three words a, b, c. Byte j of the result comes from
// byte j + 2, j or j - 2 as j is the first, middle or last byte of a pixel;
// two pixels straddle words (bytes 6-8 and 15-17), so a and b, b and c
// trade a byte. All three words are loaded before any is stored, so `dst`
// may equal `src`.
inline void SwapRedBlue24Words(uint8_t* dst, const uint8_t* src, size_t pixels) {
  const uint64_t aKeep = WordMask({0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF});
  const uint64_t aDown = WordMask({0, 0, 0xFF, 0, 0, 0xFF, 0, 0});
  const uint64_t aUp = WordMask({0xFF, 0, 0, 0xFF, 0, 0, 0, 0});
  const uint64_t aToB = WordMask({0, 0, 0, 0, 0, 0, 0xFF, 0});
  const uint64_t bKeep = WordMask({0, 0, 0xFF, 0, 0, 0xFF, 0, 0});
  const uint64_t bDown = WordMask({0, 0, 0, 0xFF, 0, 0, 0xFF, 0});
  const uint64_t bUp = WordMask({0, 0xFF, 0, 0, 0xFF, 0, 0, 0});
  const uint64_t bToA = WordMask({0xFF, 0, 0, 0, 0, 0, 0, 0});
  const uint64_t bToC = WordMask({0, 0, 0, 0, 0, 0, 0, 0xFF});
  const uint64_t cKeep = WordMask({0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0});
  const uint64_t cDown = WordMask({0, 0, 0, 0, 0xFF, 0, 0, 0xFF});
  const uint64_t cUp = WordMask({0, 0, 0xFF, 0, 0, 0xFF, 0, 0});
  const uint64_t cToB = WordMask({0, 0xFF, 0, 0, 0, 0, 0, 0});
  size_t i = 0;
  for (; pixels - i >= 8; i += 8) {
    const uint8_t* s = src + 3 * i;
    uint64_t a = LoadWord(s);
    uint64_t b = LoadWord(s + 8);
    uint64_t c = LoadWord(s + 16);
    uint64_t na = (a & aKeep) | MoveDown(a & aDown, 2) | MoveUp(a & aUp, 2) |
                  MoveUp(b & bToA, 6);
    uint64_t nb = (b & bKeep) | MoveDown(b & bDown, 2) | MoveUp(b & bUp, 2) |
                  MoveDown(a & aToB, 6) | MoveUp(c & cToB, 6);
    uint64_t nc = (c & cKeep) | MoveDown(c & cDown, 2) | MoveUp(c & cUp, 2) |
                  MoveDown(b & bToC, 6);
    uint8_t* d = dst + 3 * i;
    StoreWord(d, na);
    StoreWord(d + 8, nb);
    StoreWord(d + 16, nc);
  }
  SwapRedBlue24Bytes(dst + 3 * i, src + 3 * i, pixels - i);
}

// A word a pixel, faster than a byte loop in place, where the loop cannot
// vectorise, and than a copying one (BM_LoadRow and BM_SaveRow against
// BM_LoadRowBytes and BM_SaveRowBytes, bits 32).
// A 32-bit pixel turned by 16 bits has its halves exchanged, which is the
// same on either byte order: bytes 2 3 0 1. Its bytes 0 and 2 are the
// exchanged red and blue; bytes 1 and 3 come from the pixel as it was.
// `dst` may equal `src`.
inline void SwapRedBlue32Words(uint8_t* dst, const uint8_t* src, size_t pixels) {
  const uint8_t kKeepBytes[4] = {0, 0xFF, 0, 0xFF};
  uint32_t keep;
  std::memcpy(&keep, kKeepBytes, sizeof keep);
  for (size_t i = 0; i < pixels; ++i) {
    uint32_t p;
    std::memcpy(&p, src + 4 * i, sizeof p);
    uint32_t turned = p << 16 | p >> 16;
    p = (p & keep) | (turned & ~keep);
    std::memcpy(dst + 4 * i, &p, sizeof p);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// x86 processors since 2006 have SSSE3, whose byte shuffle (pshufb) puts
// any byte of a 16-byte register anywhere in one instruction; the build
// targets plain x86-64, so the kernels below are compiled for SSSE3 alone
// and chosen when the running processor has it.
inline bool HasSsse3() { return __builtin_cpu_supports("ssse3") != 0; }

// Sixteen 24-bit pixels are three 16-byte registers x, y, z; each byte of
// the result comes from its own register but for the two pixels that
// straddle registers (bytes 15-17 and 30-32), whose outer bytes trade
// places across the boundary. Each result register is the OR of shuffles
// of the registers it draws on; the index n (-128) gives a zero byte. All
// three registers are loaded before any is stored, so `dst` may equal `src`,
// and no load overlaps an earlier store, which would stall the load.
__attribute__((target("ssse3"))) inline void SwapRedBlue24Ssse3(
    uint8_t* dst, const uint8_t* src, size_t pixels) {
  constexpr char n = -128;
  const __m128i xToA = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, n);
  const __m128i yToA = _mm_setr_epi8(n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, 1);
  const __m128i xToB = _mm_setr_epi8(n, 15, n, n, n, n, n, n, n, n, n, n, n, n, n, n);
  const __m128i yToB = _mm_setr_epi8(0, n, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, n, 15);
  const __m128i zToB = _mm_setr_epi8(n, n, n, n, n, n, n, n, n, n, n, n, n, n, 0, n);
  const __m128i yToC = _mm_setr_epi8(14, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n);
  const __m128i zToC = _mm_setr_epi8(n, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
  size_t i = 0;
  for (; pixels - i >= 16; i += 16) {
    const uint8_t* s = src + 3 * i;
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    __m128i a = _mm_or_si128(_mm_shuffle_epi8(x, xToA), _mm_shuffle_epi8(y, yToA));
    __m128i b = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(x, xToB), _mm_shuffle_epi8(y, yToB)),
                             _mm_shuffle_epi8(z, zToB));
    __m128i c = _mm_or_si128(_mm_shuffle_epi8(y, yToC), _mm_shuffle_epi8(z, zToC));
    uint8_t* t = dst + 3 * i;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 32), c);
  }
  SwapRedBlue24Words(dst + 3 * i, src + 3 * i, pixels - i);
}

// Four 32-bit pixels a shuffle; `dst` may equal `src`.
__attribute__((target("ssse3"))) inline void SwapRedBlue32Ssse3(
    uint8_t* dst, const uint8_t* src, size_t pixels) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  size_t i = 0;
  for (; pixels - i >= 8; i += 8) {
    const uint8_t* s = src + 4 * i;
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    uint8_t* t = dst + 4 * i;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t), _mm_shuffle_epi8(a, order));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 16), _mm_shuffle_epi8(b, order));
  }
  SwapRedBlue32Words(dst + 4 * i, src + 4 * i, pixels - i);
}
#endif

// The red/blue exchanges the codec uses: the byte shuffles where the
// processor has them, else the word kernels. `dst` may equal `src`.
inline void SwapRedBlue24(uint8_t* dst, const uint8_t* src, size_t pixels) {
#if defined(__x86_64__) || defined(__i386__)
  if (HasSsse3()) {
    SwapRedBlue24Ssse3(dst, src, pixels);
    return;
  }
#endif
  SwapRedBlue24Words(dst, src, pixels);
}

inline void SwapRedBlue32(uint8_t* dst, const uint8_t* src, size_t pixels) {
#if defined(__x86_64__) || defined(__i386__)
  if (HasSsse3()) {
    SwapRedBlue32Ssse3(dst, src, pixels);
    return;
  }
#endif
  SwapRedBlue32Words(dst, src, pixels);
}

// The loader's work on a row it has read: reorder 24- and 32-bit pixels in
// place; other rows are left as read.
inline void LoadRowPixels(uint8_t* row, int32_t format, size_t pixels) {
  if (format == BmpFormat24Bit) SwapRedBlue24(row, row, pixels);
  if (format == BmpFormat32Bit) SwapRedBlue32(row, row, pixels);
}

// The writer's work on a 24- or 32-bit row: a reordered copy into `dst`.
inline void SaveRowPixels(uint8_t* dst, const uint8_t* src, int32_t format,
                          size_t pixels) {
  if (format == BmpFormat24Bit) SwapRedBlue24(dst, src, pixels);
  if (format == BmpFormat32Bit) SwapRedBlue32(dst, src, pixels);
}

#if !defined(_WIN32)
// Takes `done` bytes off the front of a list of vectored-call entries that
// a call has filled or emptied that far, for the call that goes on from
// there; gives the entries left, the first of them possibly cut.
inline size_t DropDone(iovec** vectors, size_t count, size_t done) {
  while (count > 0 && done >= (*vectors)->iov_len) {
    done -= (*vectors)->iov_len;
    ++*vectors;
    --count;
  }
  if (count > 0) {
    (*vectors)->iov_base = static_cast<uint8_t*>((*vectors)->iov_base) + done;
    (*vectors)->iov_len -= done;
  }
  return count;
}
#endif

}  // namespace bmp_detail

#endif  // PIXNEG_BMP_BMP_INTERNAL_H_
