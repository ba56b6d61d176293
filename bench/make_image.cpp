// SPDX-License-Identifier: MIT
// make_image - writes a deterministic test image through the codec: a
// diagonal colour gradient with noise on top, so that every byte position
// of a row changes and no run of bytes is constant.
//
//   make_image BITS WIDTH HEIGHT PATH     (BITS is 1, 8, 24 or 32)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <bmp/bmp.h>

namespace {

// xorshift32: the same stream on every host, so two runs give equal files.
uint32_t Next(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

uint8_t Channel(size_t x, size_t y, size_t shift, uint32_t noise) {
  return static_cast<uint8_t>((x + 2 * y + shift) + (noise & 0x1F));
}

void FillRow(uint8_t* row, int32_t format, size_t width, size_t y,
             uint32_t* state) {
  switch (format) {
    case BmpFormat1Bit:
      // A dither of the gradient: a bit is set where noise beats the level.
      for (size_t i = 0; i < (width + 7) / 8; ++i) {
        uint8_t byte = 0;
        for (size_t b = 0; b < 8; ++b) {
          uint32_t level = static_cast<uint32_t>((8 * i + b + y) & 0xFF);
          if ((Next(state) & 0xFF) < level) byte |= static_cast<uint8_t>(0x80 >> b);
        }
        row[i] = byte;
      }
      break;
    case BmpFormat8Bit:
      for (size_t x = 0; x < width; ++x) row[x] = Channel(x, y, 0, Next(state));
      break;
    case BmpFormat24Bit:
    case BmpFormat32Bit: {
      size_t step = format == BmpFormat24Bit ? 3 : 4;
      for (size_t x = 0; x < width; ++x) {
        uint32_t n = Next(state);
        uint8_t* p = row + step * x;
        p[0] = Channel(x, y, 0, n);
        p[1] = Channel(y, x, 85, n >> 8);
        p[2] = static_cast<uint8_t>(255 - Channel(x, y, 170, n >> 16));
        if (step == 4) p[3] = static_cast<uint8_t>(n >> 24);
      }
      break;
    }
    default: break;
  }
}

int Usage() {
  std::fprintf(stderr, "usage: make_image BITS WIDTH HEIGHT PATH\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Usage();
  long bits = std::strtol(argv[1], nullptr, 10);
  long width = std::strtol(argv[2], nullptr, 10);
  long height = std::strtol(argv[3], nullptr, 10);
  BmpInfo info{};
  if (bits == 1) info.format = BmpFormat1Bit;
  if (bits == 8) info.format = BmpFormat8Bit;
  if (bits == 24) info.format = BmpFormat24Bit;
  if (bits == 32) info.format = BmpFormat32Bit;
  if (info.format == BmpFormatNone || width <= 0 || width > INT32_MAX ||
      height == 0 || height < -INT32_MAX || height > INT32_MAX) {
    return Usage();
  }
  info.width = static_cast<int32_t>(width);
  info.height = static_cast<int32_t>(height);
  info.bytesPerLine = GetBytesPerLine(&info);
  info.resolutionX = info.resolutionY = 72.0f;

  size_t stride = static_cast<size_t>(info.bytesPerLine);
  size_t size = GetImageSize(&info);
  if (stride == 0 || size == 0) return Usage();
  size_t rows = size / stride;
  std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[size]());
  if (!pixels) {
    std::fprintf(stderr, "make_image: out of memory\n");
    return 1;
  }
  uint32_t state = 2463534242u;
  for (size_t y = 0; y < rows; ++y) {
    FillRow(pixels.get() + y * stride, info.format, static_cast<size_t>(width), y,
            &state);
  }
  BmpError error{};
  if (BmpSaveImage(pixels.get(), &info, argv[4], &error) != 0) {
    char text[128];
    std::fprintf(stderr, "make_image: %s: %s\n", argv[4],
                 BmpErrorText(&error, text, sizeof text));
    return 1;
  }
  return 0;
}
