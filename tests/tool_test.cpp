// The tool's own units: the negation of a row and the image buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <bmp/bmp.h>

#include "bmp_builder.h"
#include "negate.h"
#include "pixel_buffer.h"

namespace {

constexpr size_t kGuard = 16;  // bytes either side that NegateRow may not touch

// What NegateRow must do, a byte at a time: complement the pixel bytes,
// skip the fourth byte of a 32-bit pixel and every padding byte.
std::vector<uint8_t> Negated(std::vector<uint8_t> row, size_t at, size_t bits,
                             size_t width) {
  size_t pixelBytes = bits == 1 ? (width + 7) / 8 : width * bits / 8;
  for (size_t i = 0; i < pixelBytes; ++i) {
    if (bits == 32 && i % 4 == 3) continue;
    row[at + i] = static_cast<uint8_t>(~row[at + i]);
  }
  return row;
}

BmpInfo Record(int32_t format, size_t width) {
  BmpInfo info{};
  info.format = format;
  info.width = static_cast<int32_t>(width);
  info.height = 1;
  info.bytesPerLine = GetBytesPerLine(&info);
  return info;
}

struct Format { int32_t code; size_t bits; };
const Format kFormats[] = {{BmpFormat1Bit, 1}, {BmpFormat8Bit, 8},
                           {BmpFormat24Bit, 24}, {BmpFormat32Bit, 32}};

// Every width up to a few words and some long rows, at start addresses of
// every alignment class.
TEST(NegateRow, ComplementsPixelBytesOnly) {
  std::vector<size_t> widths;
  for (size_t n = 1; n <= 40; ++n) widths.push_back(n);
  widths.insert(widths.end(), {255, 256, 257, 1000, 1001, 1003});
  for (const Format& f : kFormats) {
    for (size_t width : widths) {
      for (size_t offset = 0; offset < 8; offset += 3) {
        SCOPED_TRACE("bits " + std::to_string(f.bits) + ", width " +
                     std::to_string(width) + ", offset " + std::to_string(offset));
        BmpInfo info = Record(f.code, width);
        size_t stride = static_cast<size_t>(info.bytesPerLine);
        std::vector<uint8_t> row = PatternBytes(stride + 2 * kGuard, 3);
        std::vector<uint8_t> want = Negated(row, kGuard + offset, f.bits, width);
        NegateRow(row.data() + kGuard + offset, &info);
        EXPECT_EQ(row, want);
      }
    }
  }
}

// Rows whose length the compiler sees, as when the negation is inlined
// into a caller with a fixed record: an index that could leave the row
// then shows up as a build warning at -O2 and above (the record is built
// here without a call, so that its fields stay known constants).
template <int32_t kFormat, size_t kBits, size_t kWidth>
void ExpectFixedRowNegated() {
  SCOPED_TRACE("bits " + std::to_string(kBits) + ", width " + std::to_string(kWidth));
  constexpr size_t kRowSize = ((kBits == 1 ? (kWidth + 7) / 8 : kWidth * kBits / 8) + 3) / 4 * 4;
  const BmpInfo info{kFormat, static_cast<int32_t>(kWidth), 1, static_cast<int32_t>(kRowSize),
                     0.0f, 0.0f};
  uint8_t row[kRowSize + 2 * kGuard];
  std::vector<uint8_t> before = PatternBytes(sizeof row, 5);
  std::memcpy(row, before.data(), sizeof row);
  NegateRow(row + kGuard, &info);
  EXPECT_EQ(std::vector<uint8_t>(row, row + sizeof row), Negated(before, kGuard, kBits, kWidth));
}

TEST(NegateRow, FixedRowLengths) {
  ExpectFixedRowNegated<BmpFormat8Bit, 8, 16>();
  ExpectFixedRowNegated<BmpFormat8Bit, 8, 13>();
  ExpectFixedRowNegated<BmpFormat24Bit, 24, 8>();
  ExpectFixedRowNegated<BmpFormat32Bit, 32, 4>();
  ExpectFixedRowNegated<BmpFormat32Bit, 32, 7>();
  ExpectFixedRowNegated<BmpFormat1Bit, 1, 17>();
}

// The whole buffer: every row at its stride (here with slack beyond the
// row size, whose bytes stay), at every depth and with long rows.
TEST(NegateImage, NegatesEveryRowAtItsStride) {
  for (const Format& f : kFormats) {
    for (size_t width : {size_t{1}, size_t{5}, size_t{1001}}) {
      SCOPED_TRACE("bits " + std::to_string(f.bits) + ", width " + std::to_string(width));
      BmpInfo info = Record(f.code, width);
      info.bytesPerLine += 8;
      info.height = 3;
      size_t stride = static_cast<size_t>(info.bytesPerLine);
      std::vector<uint8_t> image = PatternBytes(3 * stride, 7);
      std::vector<uint8_t> want = image;
      for (size_t r = 0; r < 3; ++r) want = Negated(want, r * stride, f.bits, width);
      NegateImage(image.data(), image.size(), &info);
      EXPECT_EQ(image, want);
    }
  }
}

// Both allocators, the pre-faulted mapping where the system has it and the
// plain new[] it falls back to, give a whole writable buffer, on either side
// of the size where the mapping begins.
TEST(PixelBuffer, EitherWay) {
  const size_t kSizes[] = {1, 4096, (size_t{1} << 20) - 1, size_t{1} << 20,
                           (size_t{3} << 20) + 5};
  for (bool prefault : {false, true}) {
    for (size_t size : kSizes) {
      SCOPED_TRACE("prefault " + std::to_string(prefault) + ", size " +
                   std::to_string(size));
      PixelBuffer buffer = AllocatePixels(size, prefault);
      ASSERT_TRUE(buffer);
      std::memset(buffer.get(), 0xA5, size);
      EXPECT_EQ(buffer[size - 1], 0xA5);
    }
  }
}

}  // namespace
