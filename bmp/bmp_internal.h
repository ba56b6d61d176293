// bmp_internal.h - byte-order helpers, checked arithmetic and row kernels
// shared by the codec, its tests and its benchmarks. Not installed.
#ifndef PIXNEG_BMP_BMP_INTERNAL_H_
#define PIXNEG_BMP_BMP_INTERNAL_H_

#include <cstddef>
#include <cstdint>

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

inline int32_t ToSigned16(uint32_t v) {
  return v <= 0x7FFFu ? static_cast<int32_t>(v)
                      : static_cast<int32_t>(v) - 0x10000;
}

inline bool CheckedMul(size_t a, size_t b, size_t* out) {
  if (a != 0 && b > SIZE_MAX / a) return false;
  *out = a * b;
  return true;
}

inline bool CheckedAdd(size_t a, size_t b, size_t* out) {
  if (b > SIZE_MAX - a) return false;
  *out = a + b;
  return true;
}

// Row size in 64 bits, so that no width can overflow it: the pixel bytes of
// a row rounded up to a multiple of 4. Negative widths follow the same two
// steps (ceiling at 1 bit, then round), which is what GetBytesPerLine gives.
inline int64_t RowBytes(int32_t format, int32_t width) {
  int64_t w = width;
  int64_t p = 0;
  switch (format) {
    case 1: p = w / 8 + (w % 8 > 0 ? 1 : 0); break;
    case 2: p = w; break;
    case 3: p = 3 * w; break;
    case 4: p = 4 * w; break;
    default: p = 0; break;
  }
  return p % 4 == 0 ? p : 4 * (p / 4) + 4;
}

// Bytes that hold pixels in a row, padding excluded (width >= 0).
inline size_t PixelBytes(int32_t format, int32_t width) {
  size_t w = static_cast<size_t>(width);
  switch (format) {
    case 1: return (w + 7) / 8;
    case 2: return w;
    case 3: return 3 * w;
    case 4: return 4 * w;
    default: return 0;
  }
}

// BGR <-> RGB: the file holds blue first, the buffer red first. The same
// exchange of bytes 0 and 2 converts either way.
inline void SwapRedBlue24(uint8_t* row, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    uint8_t t = row[3 * i];
    row[3 * i] = row[3 * i + 2];
    row[3 * i + 2] = t;
  }
}

inline void SwapRedBlue32(uint8_t* row, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    uint8_t t = row[4 * i];
    row[4 * i] = row[4 * i + 2];
    row[4 * i + 2] = t;
  }
}

inline void CopySwapRedBlue24(uint8_t* dst, const uint8_t* src,
                              size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    dst[3 * i] = src[3 * i + 2];
    dst[3 * i + 1] = src[3 * i + 1];
    dst[3 * i + 2] = src[3 * i];
  }
}

inline void CopySwapRedBlue32(uint8_t* dst, const uint8_t* src,
                              size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    dst[4 * i] = src[4 * i + 2];
    dst[4 * i + 1] = src[4 * i + 1];
    dst[4 * i + 2] = src[4 * i];
    dst[4 * i + 3] = src[4 * i + 3];
  }
}

}  // namespace bmp_detail

#endif  // PIXNEG_BMP_BMP_INTERNAL_H_
