// Row size and bytes per pixel over the format codes and awkward widths.
#include <gtest/gtest.h>

#include "bmp.h"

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
