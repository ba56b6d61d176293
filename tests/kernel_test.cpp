// The word-wide row kernels against plain byte loops, over lengths that
// cover every tail and start addresses that cover every alignment; and the
// writer's blocks of rows on images taller than one block.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bmp.h"
#include "bmp_builder.h"
#include "bmp_internal.h"
#include "negate.h"
#include "pixel_buffer.h"

namespace {

constexpr size_t kGuard = 16;  // bytes either side that no kernel may touch

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>((i + seed) * 131 + (i >> 8) * 7 + seed);
  }
  return bytes;
}

// Pixel counts: every count up to a few blocks, then some long rows.
std::vector<size_t> Lengths() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (size_t n : {size_t{255}, size_t{256}, size_t{257}, size_t{1000}, size_t{1001},
                   size_t{1003}}) {
    lengths.push_back(n);
  }
  return lengths;
}

using Kernel = void (*)(uint8_t*, const uint8_t*, size_t);

void ExpectSwapMatches(Kernel kernel, size_t pixelSize) {
  for (size_t pixels : Lengths()) {
    for (size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE("pixels " + std::to_string(pixels) + ", offset " +
                   std::to_string(offset));
      size_t bytes = pixels * pixelSize;
      std::vector<uint8_t> src = Pattern(bytes + 2 * kGuard + 8, 1);
      std::vector<uint8_t> want = src;
      uint8_t* w = want.data() + kGuard + offset;
      for (size_t i = 0; i < pixels; ++i) std::swap(w[pixelSize * i], w[pixelSize * i + 2]);

      std::vector<uint8_t> inPlace = src;
      kernel(inPlace.data() + kGuard + offset, inPlace.data() + kGuard + offset, pixels);
      EXPECT_EQ(inPlace, want) << "in place";

      std::vector<uint8_t> copy = Pattern(src.size(), 2);
      std::vector<uint8_t> wantCopy = copy;
      std::memcpy(wantCopy.data() + kGuard + offset, w, bytes);
      kernel(copy.data() + kGuard + offset, src.data() + kGuard + offset, pixels);
      EXPECT_EQ(copy, wantCopy) << "copy";
    }
  }
}

TEST(Kernel, SwapRedBlue24MatchesByteLoop) {
  ExpectSwapMatches(bmp_detail::SwapRedBlue24, 3);
}

TEST(Kernel, SwapRedBlue32MatchesByteLoop) {
  ExpectSwapMatches(bmp_detail::SwapRedBlue32, 4);
}

TEST(Kernel, NegateRowComplementsPixelBytesOnly) {
  struct Format { int32_t code; size_t bits; };
  const Format kFormats[] = {{BmpFormat1Bit, 1}, {BmpFormat8Bit, 8},
                             {BmpFormat24Bit, 24}, {BmpFormat32Bit, 32}};
  for (const Format& f : kFormats) {
    for (size_t width : Lengths()) {
      if (width == 0) continue;
      for (size_t offset = 0; offset < 8; offset += 3) {
        SCOPED_TRACE("bits " + std::to_string(f.bits) + ", width " +
                     std::to_string(width) + ", offset " + std::to_string(offset));
        BmpInfo info{};
        info.format = f.code;
        info.width = static_cast<int32_t>(width);
        info.height = 1;
        info.bytesPerLine = GetBytesPerLine(&info);
        size_t stride = static_cast<size_t>(info.bytesPerLine);
        std::vector<uint8_t> row = Pattern(stride + 2 * kGuard, 3);
        std::vector<uint8_t> want = row;
        uint8_t* w = want.data() + kGuard + offset;
        size_t pixelBytes = f.bits == 1 ? (width + 7) / 8 : width * f.bits / 8;
        for (size_t i = 0; i < pixelBytes; ++i) {
          if (f.bits == 32 && i % 4 == 3) continue;
          w[i] = static_cast<uint8_t>(~w[i]);
        }
        NegateRow(row.data() + kGuard + offset, &info);
        EXPECT_EQ(row, want);
      }
    }
  }
}

// Both allocators, the huge-page one where the system has it and the plain
// one it falls back to, give a whole writable buffer.
TEST(Kernel, PixelBufferEitherWay) {
  const size_t kSizes[] = {1, 4096, (size_t{3} << 20) + 5};
  for (bool hugePages : {false, true}) {
    for (size_t size : kSizes) {
      SCOPED_TRACE("huge pages " + std::to_string(hugePages) + ", size " +
                   std::to_string(size));
      PixelBuffer buffer = AllocatePixels(size, hugePages);
      ASSERT_TRUE(buffer);
      std::memset(buffer.get(), 0xA5, size);
      EXPECT_EQ(buffer[size - 1], 0xA5);
    }
  }
}

// The writer gathers 24- and 32-bit rows into blocks; rows on either side
// of a block's edge, and a short last block, come out in file order.
TEST(Kernel, WriterBlocksKeepRowOrder) {
  TempDir dir;
  struct Case { int bits; int32_t format, width, height; };
  const Case kCases[] = {
      {24, BmpFormat24Bit, 3001, 97},  {24, BmpFormat24Bit, 3001, -97},
      {32, BmpFormat32Bit, 2000, 70},  {32, BmpFormat32Bit, 70000, 3},
      {24, BmpFormat24Bit, 1, 70000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("bits " + std::to_string(c.bits) + ", " + std::to_string(c.width) +
                 " x " + std::to_string(c.height));
    BmpInfo info{};
    info.format = c.format;
    info.width = c.width;
    info.height = c.height;
    info.bytesPerLine = GetBytesPerLine(&info) + 4;  // a stride with slack
    size_t rows = static_cast<size_t>(c.height < 0 ? -c.height : c.height);
    size_t stride = static_cast<size_t>(info.bytesPerLine);
    std::vector<uint8_t> pixels = Pattern(rows * stride, 5);
    std::string path = dir.Path("out.bmp");
    ASSERT_EQ(BmpSaveImage(pixels.data(), &info, path.c_str()), 0);

    size_t rowSize = RowSize(c.bits, c.width);
    size_t pixelSize = static_cast<size_t>(c.bits / 8);
    std::vector<uint8_t> want;
    for (size_t k = 0; k < rows; ++k) {
      size_t r = c.height > 0 ? rows - 1 - k : k;
      std::vector<uint8_t> row(pixels.begin() + static_cast<ptrdiff_t>(r * stride),
                               pixels.begin() + static_cast<ptrdiff_t>(r * stride + rowSize));
      for (size_t i = 0; i < static_cast<size_t>(c.width); ++i) {
        std::swap(row[pixelSize * i], row[pixelSize * i + 2]);
      }
      std::fill(row.begin() + static_cast<ptrdiff_t>(pixelSize * static_cast<size_t>(c.width)),
                row.end(), 0);
      want.insert(want.end(), row.begin(), row.end());
    }
    std::vector<uint8_t> file = ReadFile(path);
    ASSERT_EQ(file.size(), 54 + want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), file.begin() + 54));
  }
}

}  // namespace
