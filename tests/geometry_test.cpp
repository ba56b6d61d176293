// SPDX-License-Identifier: MIT
// Row size and bytes per pixel over the format codes and awkward widths.
#include <gtest/gtest.h>

#include <bmp/bmp.h>

namespace {

BmpInfo Record(int32_t format, int32_t width) {
  BmpInfo info{};
  info.format = format;
  info.width = width;
  return info;
}

TEST(Geometry, RowSizeTable) {
  struct Row { int32_t width; int32_t bit1, bit8, bit24, bit32; };
  const Row kTable[] = {
      {0, 0, 0, 0, 0},       {1, 4, 4, 4, 4},       {2, 4, 4, 8, 8},
      {3, 4, 4, 12, 12},     {4, 4, 4, 12, 16},     {5, 4, 8, 16, 20},
      {9, 4, 12, 28, 36},    {32, 4, 32, 96, 128},  {33, 8, 36, 100, 132},
      {64, 8, 64, 192, 256}, {65, 12, 68, 196, 260},
  };
  for (const Row& r : kTable) {
    SCOPED_TRACE("width " + std::to_string(r.width));
    BmpInfo a = Record(BmpFormat1Bit, r.width), b = Record(BmpFormat8Bit, r.width),
            c = Record(BmpFormat24Bit, r.width), d = Record(BmpFormat32Bit, r.width);
    EXPECT_EQ(GetBytesPerLine(&a), r.bit1);
    EXPECT_EQ(GetBytesPerLine(&b), r.bit8);
    EXPECT_EQ(GetBytesPerLine(&c), r.bit24);
    EXPECT_EQ(GetBytesPerLine(&d), r.bit32);
  }
}

TEST(Geometry, NegativeWidthsFollowTheSameSteps) {
  struct Case { int32_t format, width, want; };
  const Case kCases[] = {
      {BmpFormat8Bit, -1, 4},  {BmpFormat8Bit, -4, -4}, {BmpFormat8Bit, -5, 0},
      {BmpFormat8Bit, -9, -4}, {BmpFormat24Bit, -1, 4}, {BmpFormat32Bit, -1, -4},
      {BmpFormat1Bit, -1, 0},  {BmpFormat1Bit, -7, 0},  {BmpFormat1Bit, -8, 4},
  };
  for (const Case& c : kCases) {
    BmpInfo info = Record(c.format, c.width);
    EXPECT_EQ(GetBytesPerLine(&info), c.want)
        << "format " << c.format << " width " << c.width;
  }
}

TEST(Geometry, CodesOutsideTheFormatsHaveNoBytes) {
  for (int32_t format : {0, 5, -1, 1000}) {
    for (int32_t width : {0, 1, 7, 100000}) {
      BmpInfo info = Record(format, width);
      EXPECT_EQ(GetBytesPerLine(&info), 0) << format << " " << width;
      EXPECT_EQ(GetBytesPerPixel(&info), 0) << format << " " << width;
      EXPECT_EQ(GetColorTableEntries(&info), 0u) << format << " " << width;
    }
  }
}

// A full colour table has 2 entries at 1 bit and 256 at 8; the colour
// depths have none, whatever the width.
TEST(Geometry, FullColorTables) {
  const uint32_t kWant[] = {0, 2, 256, 0, 0};
  for (int32_t format = 0; format <= 4; ++format) {
    for (int32_t width : {0, 1, 9}) {
      BmpInfo info = Record(format, width);
      EXPECT_EQ(GetColorTableEntries(&info), kWant[format]) << format << " " << width;
    }
  }
}

TEST(Geometry, BytesPerPixelCountsWholeBytes) {
  const int32_t kWant[] = {0, 0, 1, 3, 4};
  for (int32_t format = 0; format <= 4; ++format) {
    BmpInfo info = Record(format, 123);
    EXPECT_EQ(GetBytesPerPixel(&info), kWant[format]) << format;
  }
}

// The pixel bytes are the row size without its padding, for every format
// and for widths on either side of a whole word.
TEST(Geometry, PixelBytesPerLine) {
  struct Case { int32_t format, width, want; };
  const Case kCases[] = {
      {BmpFormat1Bit, 1, 1},        {BmpFormat1Bit, 8, 1},       {BmpFormat1Bit, 9, 2},
      {BmpFormat1Bit, 33, 5},       {BmpFormat8Bit, 5, 5},       {BmpFormat24Bit, 5, 15},
      {BmpFormat24Bit, 4, 12},      {BmpFormat32Bit, 3, 12},     {BmpFormat8Bit, 0, 0},
      {BmpFormat8Bit, -4, 0},       {BmpFormatNone, 9, 0},       {7, 9, 0},
      {BmpFormat1Bit, INT32_MAX, 268435456},
      {BmpFormat32Bit, 536870911, 2147483644},
      {BmpFormat32Bit, 536870912, 0},  // its row size does not fit
      {BmpFormat24Bit, INT32_MAX, 0},
  };
  for (const Case& c : kCases) {
    BmpInfo info = Record(c.format, c.width);
    EXPECT_EQ(GetPixelBytesPerLine(&info), c.want) << "format " << c.format << " width " << c.width;
  }
}

// |height| rows of bytesPerLine, or 0 where that is no size this host can
// allocate.
TEST(Geometry, ImageSize) {
  constexpr bool kWideHost = sizeof(void*) >= 8;
  struct Case { int32_t height, bytesPerLine; uint64_t want; };
  const Case kCases[] = {
      {3, 12, 36},
      {-3, 12, 36},
      {0, 12, 0},
      {5, 0, 0},
      {5, -4, 0},
      {INT32_MIN, 4, kWideHost ? uint64_t{1} << 33 : 0},
      {INT32_MAX, INT32_MAX, kWideHost ? uint64_t{INT32_MAX} * INT32_MAX : 0},
      // 2^31 - 4 bytes fits every host; 2^31 fits only a 64-bit one.
      {536870911, 4, 2147483644},
      {536870912, 4, kWideHost ? uint64_t{1} << 31 : 0},
  };
  for (const Case& c : kCases) {
    BmpInfo info{BmpFormat8Bit, 1, c.height, c.bytesPerLine, 0, 0};
    EXPECT_EQ(GetImageSize(&info), c.want) << "height " << c.height << " stride " << c.bytesPerLine;
  }
}

TEST(Geometry, RowSizesBeyondInt32AreZero) {
  // 32-bit pixels: 4 * 536870912 = 2^31 no longer fits.
  BmpInfo fits = Record(BmpFormat32Bit, 536870911);
  BmpInfo over = Record(BmpFormat32Bit, 536870912);
  BmpInfo over24 = Record(BmpFormat24Bit, INT32_MAX);
  BmpInfo wide1 = Record(BmpFormat1Bit, INT32_MAX);
  EXPECT_EQ(GetBytesPerLine(&fits), 2147483644);
  EXPECT_EQ(GetBytesPerLine(&over), 0);
  EXPECT_EQ(GetBytesPerLine(&over24), 0);
  EXPECT_EQ(GetBytesPerLine(&wide1), 268435456);
}

}  // namespace
