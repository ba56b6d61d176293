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

// Both allocators, the pre-faulted mapping where the system has it and the
// plain new[] it falls back to, give a whole writable buffer, on either side
// of the size where the mapping begins.
TEST(Kernel, PixelBufferEitherWay) {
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

struct ImageCase { size_t bits; int32_t format, width, height; };

// Rows short and long beside the stream buffer's and the write block's
// sizes, images of one block, several, and a short last one.
const ImageCase kImageCases[] = {
    {24, BmpFormat24Bit, 3001, 97},   {24, BmpFormat24Bit, 3001, -97},
    {24, BmpFormat24Bit, 1, 70000},   {24, BmpFormat24Bit, 1365, 5},
    {32, BmpFormat32Bit, 2000, 70},   {32, BmpFormat32Bit, 70000, 3},
    {8, BmpFormat8Bit, 4093, 130},    {8, BmpFormat8Bit, 300000, -3},
    {8, BmpFormat8Bit, 5, 9},         {1, BmpFormat1Bit, 1001, 3000},
    {1, BmpFormat1Bit, 33000, 40},
};

BmpInfo ImageRecord(const ImageCase& c, int32_t slack) {
  BmpInfo info{};
  info.format = c.format;
  info.width = c.width;
  info.height = c.height;
  info.bytesPerLine = GetBytesPerLine(&info) + slack;
  return info;
}

size_t Rows(const BmpInfo& info) {
  return static_cast<size_t>(info.height < 0 ? -info.height : info.height);
}

std::string Name(const ImageCase& c) {
  return "bits " + std::to_string(c.bits) + ", " + std::to_string(c.width) +
         " x " + std::to_string(c.height);
}

// The writer gathers rows into blocks: rows on either side of a block's
// edge, a short last block and rows written straight from the caller's
// buffer all come out in file order, blue first, 24-bit padding zero.
TEST(RowIo, WriterBlocksKeepRowOrder) {
  TempDir dir;
  for (const ImageCase& c : kImageCases) {
    SCOPED_TRACE(Name(c));
    BmpInfo info = ImageRecord(c, 4);  // a stride with slack
    size_t rows = Rows(info);
    size_t stride = static_cast<size_t>(info.bytesPerLine);
    std::vector<uint8_t> pixels = Pattern(rows * stride, 5);
    std::string path = dir.Path("out.bmp");
    ASSERT_EQ(BmpSaveImage(pixels.data(), &info, path.c_str()), 0);

    size_t rowSize = RowSize(static_cast<int>(c.bits), c.width);
    size_t pixelSize = c.bits / 8;
    std::vector<uint8_t> want;
    for (size_t k = 0; k < rows; ++k) {
      const uint8_t* r = pixels.data() + (c.height > 0 ? rows - 1 - k : k) * stride;
      std::vector<uint8_t> row(r, r + rowSize);
      if (pixelSize >= 3) {
        size_t width = static_cast<size_t>(c.width);
        for (size_t i = 0; i < width; ++i) {
          std::swap(row[pixelSize * i], row[pixelSize * i + 2]);
        }
        std::fill(row.begin() + static_cast<ptrdiff_t>(pixelSize * width), row.end(), 0);
      }
      want.insert(want.end(), row.begin(), row.end());
    }
    std::vector<uint8_t> file = ReadFile(path);
    size_t offBits = Le32(file, 10);
    ASSERT_EQ(file.size(), offBits + want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), file.begin() + static_cast<ptrdiff_t>(offBits)));
  }
}

// The loader reads short rows through a stream buffer and long ones
// straight into the caller's buffer: either way a saved image loads back,
// the 24-bit padding bytes of the buffer keep what they held, and 1- and
// 8-bit rows come back whole.
TEST(RowIo, LoaderRoundTripsEveryRowSize) {
  TempDir dir;
  for (const ImageCase& c : kImageCases) {
    SCOPED_TRACE(Name(c));
    BmpInfo info = ImageRecord(c, 0);
    size_t rows = Rows(info);
    size_t stride = static_cast<size_t>(info.bytesPerLine);
    std::vector<uint8_t> pixels = Pattern(rows * stride, 7);
    std::string path = dir.Path("in.bmp");
    ASSERT_EQ(BmpSaveImage(pixels.data(), &info, path.c_str()), 0);

    BmpInfo read{};
    ASSERT_EQ(BmpGetInfo(&read, path.c_str()), 0);
    std::vector<uint8_t> loaded = Pattern(rows * stride, 9);
    std::vector<uint8_t> want = pixels;
    if (c.bits == 24) {
      size_t pixelBytes = 3 * static_cast<size_t>(c.width);
      for (size_t r = 0; r < rows; ++r) {
        for (size_t i = pixelBytes; i < stride; ++i) want[r * stride + i] = loaded[r * stride + i];
      }
    }
    ASSERT_EQ(BmpLoadImage(loaded.data(), &read, path.c_str()), 0);
    EXPECT_TRUE(loaded == want);
  }
}

}  // namespace
