// SPDX-License-Identifier: MIT
// The writer (BmpSaveImage): exact bytes, sizes, resolutions, refusals and
// failures, and round trips through the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <bmp/bmp.h>

#include "bmp_builder.h"

namespace {

// A record as a caller fills it to write an image of its own.
BmpInfo Record(int32_t format, int32_t width, int32_t height) {
  BmpInfo info{format, width, height, 0, 0.0f, 0.0f};
  info.bytesPerLine = GetBytesPerLine(&info);
  return info;
}

class WriterTest : public ::testing::Test {
 protected:
  std::vector<uint8_t> Save(const std::vector<uint8_t>& buffer, const BmpInfo& info) {
    std::string path = dir_.Path("out.bmp");
    BmpError error{};
    EXPECT_EQ(BmpSaveImage(buffer.data(), &info, path.c_str(), &error), 0)
        << BmpErrorName(error.code);
    return ReadFile(path);
  }

  TempDir dir_;
};

TEST_F(WriterTest, TwoByTwoAt24Bits) {
  BmpInfo info = Record(BmpFormat24Bit, 2, 2);
  info.resolutionX = 10.0f;
  info.resolutionY = 25.0f;
  const std::vector<uint8_t> buffer = {
      1, 2, 3, 4, 5, 6, 0x77, 0x77,        // top row, RGB, padding ignored
      7, 8, 9, 10, 11, 12, 0x77, 0x77,     // bottom row
  };
  const std::vector<uint8_t> want = {
      'B', 'M', 70, 0, 0, 0,   // bfType, bfSize
      0, 0, 0, 0,              // reserved
      54, 0, 0, 0,             // bfOffBits
      40, 0, 0, 0,             // biSize
      2, 0, 0, 0, 2, 0, 0, 0,  // biWidth, biHeight
      1, 0, 24, 0,             // biPlanes, biBitCount
      0, 0, 0, 0,              // biCompression
      16, 0, 0, 0,             // biSizeImage
      0x8A, 0x01, 0, 0,        // biXPelsPerMeter 394
      0xD8, 0x03, 0, 0,        // biYPelsPerMeter 984
      0, 0, 0, 0, 0, 0, 0, 0,  // biClrUsed, biClrImportant
      9, 8, 7, 12, 11, 10, 0, 0,  // bottom row first, BGR, zero padding
      3, 2, 1, 6, 5, 4, 0, 0,
  };
  EXPECT_EQ(Save(buffer, info), want);
}

// The header states the rows that follow it, whatever the stride of the
// caller's buffer: a stride of 12 for rows of 8 still gives 70 bytes.
TEST_F(WriterTest, AWiderStrideWritesRowsOfTheRowSize) {
  BmpInfo info = Record(BmpFormat24Bit, 2, 2);
  info.bytesPerLine = 12;
  const std::vector<uint8_t> buffer = {
      1, 2, 3, 4, 5, 6, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77,
      7, 8, 9, 10, 11, 12, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77,
  };
  std::vector<uint8_t> file = Save(buffer, info);
  ASSERT_EQ(file.size(), 70u);
  EXPECT_EQ(Le32(file, 2), 70u);   // bfSize
  EXPECT_EQ(Le32(file, 34), 16u);  // biSizeImage
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 54, file.end()),
            (std::vector<uint8_t>{9, 8, 7, 12, 11, 10, 0, 0, 3, 2, 1, 6, 5, 4, 0, 0}));
}

TEST_F(WriterTest, EightBitRowsAndTheGreyRamp) {
  BmpInfo info = Record(BmpFormat8Bit, 3, 2);
  std::vector<uint8_t> file = Save({1, 2, 3, 0xAA, 4, 5, 6, 0xBB}, info);
  ASSERT_EQ(file.size(), 1086u);
  EXPECT_EQ(Le32(file, 2), 1086u);   // bfSize
  EXPECT_EQ(Le32(file, 10), 1078u);  // bfOffBits: 54 + 4 x 256
  EXPECT_EQ(Le16(file, 28), 8u);     // biBitCount
  EXPECT_EQ(Le32(file, 34), 8u);     // biSizeImage
  EXPECT_EQ(Le32(file, 46), 256u);   // biClrUsed
  EXPECT_EQ(Le32(file, 50), 0u);     // biClrImportant
  for (size_t i = 0; i < 256; ++i) {
    const uint8_t* entry = &file[54 + 4 * i];
    ASSERT_TRUE(entry[0] == i && entry[1] == i && entry[2] == i && entry[3] == 0)
        << "entry " << i;
  }
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 1078, file.end()),
            (std::vector<uint8_t>{4, 5, 6, 0xBB, 1, 2, 3, 0xAA}));
}

TEST_F(WriterTest, OneBitBlackAndWhite) {
  std::vector<uint8_t> file = Save({0xA5, 1, 2, 3}, Record(BmpFormat1Bit, 8, 1));
  ASSERT_EQ(file.size(), 66u);
  EXPECT_EQ(Le32(file, 2), 66u);
  EXPECT_EQ(Le32(file, 10), 62u);
  EXPECT_EQ(Le16(file, 28), 1u);
  EXPECT_EQ(Le32(file, 46), 2u);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 54, file.end()),
            (std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 0, 0xA5, 1, 2, 3}));
}

TEST_F(WriterTest, ThirtyTwoBitPixelsGoOutBlueFirst) {
  std::vector<uint8_t> file = Save({30, 20, 10, 40}, Record(BmpFormat32Bit, 1, 1));
  EXPECT_EQ(file[28], 32);
  EXPECT_EQ(file[29], 0);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 54, file.end()),
            (std::vector<uint8_t>{10, 20, 30, 40}));
}

TEST_F(WriterTest, SizesFollowTheRowSize) {
  struct Depth { int32_t format; int bits; uint32_t table; };
  const Depth kDepths[] = {{BmpFormat1Bit, 1, 8}, {BmpFormat8Bit, 8, 1024},
                           {BmpFormat24Bit, 24, 0}, {BmpFormat32Bit, 32, 0}};
  for (const Depth& d : kDepths) {
    for (int32_t width : {1, 2, 3, 4, 5, 9, 31, 33, 65}) {
      SCOPED_TRACE(std::to_string(d.bits) + " bits, width " + std::to_string(width));
      BmpInfo info = Record(d.format, width, 3);
      uint32_t row = RowSize(d.bits, width);
      ASSERT_EQ(static_cast<uint32_t>(info.bytesPerLine), row);
      std::vector<uint8_t> file = Save(std::vector<uint8_t>(3 * row, 0x5A), info);
      EXPECT_EQ(file.size(), 54 + d.table + 3 * row);
      EXPECT_EQ(Le32(file, 2), file.size());
      EXPECT_EQ(Le32(file, 10), 54 + d.table);
      EXPECT_EQ(Le32(file, 34), 3 * row);
      EXPECT_EQ(Le16(file, 28), static_cast<uint32_t>(d.bits));
    }
  }
}

TEST_F(WriterTest, NegativeHeightWritesTopDown) {
  BmpInfo info = Record(BmpFormat8Bit, 1, -2);
  std::vector<uint8_t> file = Save({1, 0, 0, 0, 2, 0, 0, 0}, info);
  EXPECT_EQ(Le32(file, 22), 0xFFFFFFFEu);  // biHeight -2
  EXPECT_EQ(Le32(file, 34), 8u);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 1078, file.end()),
            (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));
}

TEST_F(WriterTest, ResolutionsInPixelsPerMetre) {
  struct Case { float dpi; uint32_t want; };
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  const Case kCases[] = {
      {10.0f, 394},       {25.0f, 984},        {72.0f, 2835},
      {0.0f, 0},          {-72.0f, 0},         {kNaN, 0},
      {1e9f, 2147483647}, {kInf, 2147483647},  {54544000.0f, 2147401575},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("dpi " + std::to_string(c.dpi));
    BmpInfo info = Record(BmpFormat24Bit, 1, 1);
    info.resolutionX = c.dpi;
    info.resolutionY = c.dpi;
    std::vector<uint8_t> file = Save({0, 0, 0, 0}, info);
    EXPECT_EQ(Le32(file, 38), c.want);
    EXPECT_EQ(Le32(file, 42), c.want);
  }
}

// Pixels per metre survive a read and a write from 1 to ten million, the
// range in which single precision keeps them; negative ones become 0.
TEST_F(WriterTest, ResolutionsSurviveARoundTrip) {
  std::vector<int32_t> values;
  for (int32_t v = 1; v <= 1000; ++v) values.push_back(v);
  for (int32_t v = 1000; v <= 10000000; v += 9973) values.push_back(v);
  values.push_back(10000000);
  std::string in = dir_.Path("in.bmp");
  std::string out = dir_.Path("out.bmp");
  std::vector<uint8_t> pixels(4, 0);
  for (int32_t v : values) {
    BmpFields f = ValidBmp(24, 1, 1);
    f.xPelsPerMeter = v;
    f.yPelsPerMeter = -v;
    WriteFile(in, BuildBmp(f));
    BmpInfo info{};
    ASSERT_EQ(BmpGetInfo(&info, in.c_str()), 0);
    ASSERT_EQ(BmpSaveImage(pixels.data(), &info, out.c_str()), 0);
    std::vector<uint8_t> file = ReadFile(out);
    ASSERT_EQ(Le32(file, 38), static_cast<uint32_t>(v)) << "pixels per metre " << v;
    ASSERT_EQ(Le32(file, 42), 0u) << "pixels per metre " << -v;
  }
}

TEST_F(WriterTest, ReplacesAnExistingFile) {
  std::string path = dir_.Path("out.bmp");
  WriteFile(path, std::vector<uint8_t>(5000, 0xCC));
  std::vector<uint8_t> file = Save({1, 2, 3, 0}, Record(BmpFormat24Bit, 1, 1));
  EXPECT_EQ(file.size(), 58u);
}

// A record that the reader would refuse as a header is refused with the
// reader's reason, and no file is created.
TEST_F(WriterTest, RefusesBadRecordsWithoutCreatingAFile) {
  std::vector<uint8_t> buffer(64);
  struct Case { const char* name; BmpInfo info; BmpErrorCode want; int64_t value; };
  const Case kCases[] = {
      {"cleared record", {BmpFormatNone, 0, 0, 0, 0, 0}, BmpErrorCode::kWidth, 0},
      {"width 0", {BmpFormat8Bit, 0, 1, 4, 0, 0}, BmpErrorCode::kWidth, 0},
      {"negative width", {BmpFormat8Bit, -4, 1, 4, 0, 0}, BmpErrorCode::kWidth, -4},
      {"height 0", {BmpFormat8Bit, 4, 0, 4, 0, 0}, BmpErrorCode::kHeight, 0},
      {"height -2^31", {BmpFormat8Bit, 4, INT32_MIN, 4, 0, 0}, BmpErrorCode::kHeight,
       INT32_MIN},
      {"format 0", {BmpFormatNone, 7, 4, 0, 0, 0}, BmpErrorCode::kBitCount, 0},
      {"format 5", {5, 5, 3, 20, 0, 0}, BmpErrorCode::kBitCount, 0},
      {"format 9", {9, 5, 3, 12, 0, 0}, BmpErrorCode::kBitCount, 0},
      {"format -1", {-1, 5, 3, 12, 0, 0}, BmpErrorCode::kBitCount, 0},
      {"stride below the row size", {BmpFormat24Bit, 3, 1, 8, 0, 0}, BmpErrorCode::kStride, 8},
      {"negative stride", {BmpFormat8Bit, 4, 1, -4, 0, 0}, BmpErrorCode::kStride, -4},
      {"row size beyond int32", {BmpFormat24Bit, INT32_MAX, 1, INT32_MAX, 0, 0},
       BmpErrorCode::kTooLarge, 0},
      // 50000 rows of 90000 bytes: more than bfSize can state.
      {"pixel area beyond 32 bits", {BmpFormat24Bit, 30000, 50000, 90000, 0, 0},
       BmpErrorCode::kTooLarge, 0},
      // 4294966240 bytes of rows fit bfSize behind 54 header bytes, but not
      // behind the 1078 that the headers and the grey table take.
      {"rows and colour table beyond 32 bits", {BmpFormat8Bit, 1, 1073741560, 4, 0, 0},
       BmpErrorCode::kTooLarge, 0},
  };
  std::string path = dir_.Path("refused.bmp");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BmpError error{};
    EXPECT_EQ(BmpSaveImage(buffer.data(), &c.info, path.c_str(), &error), -1);
    EXPECT_EQ(error.code, c.want)
        << "have " << BmpErrorName(error.code) << ", want " << BmpErrorName(c.want);
    EXPECT_EQ(error.value, c.value);
    EXPECT_FALSE(FileExists(path));
  }
  BmpInfo info = Record(BmpFormat8Bit, 1, 1);
  BmpError error{};
  EXPECT_EQ(BmpSaveImage(nullptr, &info, path.c_str(), &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kNullArgument);
  EXPECT_EQ(BmpSaveImage(buffer.data(), nullptr, path.c_str()), -1);
  EXPECT_EQ(BmpSaveImage(buffer.data(), &info, nullptr), -1);
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(BmpSaveImage(buffer.data(), &info, dir_.Path("no/such/dir.bmp").c_str(), &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kOpen);
  EXPECT_EQ(error.sysErrno, ENOENT);
}

// A full disk is reported with the system's error, for a file of one block
// and one of several. The writer's stream is unbuffered, so the failure
// shows in the first write, never in the close: the check of the close's
// result is not reached by this test, nor by any other.
TEST_F(WriterTest, ReportsAFullDisk) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (int32_t width : {1, 1000}) {
    SCOPED_TRACE("width " + std::to_string(width));
    BmpInfo info = Record(BmpFormat24Bit, width, 100);
    std::vector<uint8_t> buffer(100 * static_cast<size_t>(info.bytesPerLine));
    BmpError error{};
    EXPECT_EQ(BmpSaveImage(buffer.data(), &info, "/dev/full", &error), -1);
    EXPECT_EQ(error.code, BmpErrorCode::kWrite);
    EXPECT_EQ(error.sysErrno, ENOSPC);
  }
}

// Rows longer than the writer's block are reordered a block at a time; the
// bytes are those of a plain per-pixel conversion.
TEST_F(WriterTest, LongColourRowsComeOutWhole) {
  struct Case { int32_t format; int32_t width; size_t pixelSize; };
  const Case kCases[] = {{BmpFormat24Bit, 100003, 3}, {BmpFormat32Bit, 70001, 4}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("width " + std::to_string(c.width));
    BmpInfo info = Record(c.format, c.width, 2);
    size_t row = static_cast<size_t>(info.bytesPerLine);
    std::vector<uint8_t> buffer(2 * row);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 13 + i / 251);
    std::vector<uint8_t> want(2 * row, 0);
    for (size_t r = 0; r < 2; ++r) {
      const uint8_t* src = &buffer[(1 - r) * row];  // bottom row first
      uint8_t* dst = &want[r * row];
      for (size_t x = 0; x < static_cast<size_t>(c.width); ++x) {
        for (size_t b = 0; b < c.pixelSize; ++b) dst[c.pixelSize * x + b] = src[c.pixelSize * x + b];
        dst[c.pixelSize * x] = src[c.pixelSize * x + 2];
        dst[c.pixelSize * x + 2] = src[c.pixelSize * x];
      }
    }
    std::vector<uint8_t> file = Save(buffer, info);
    ASSERT_EQ(file.size(), 54 + 2 * row);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), file.begin() + 54));
  }
}

// Rows short and long beside the writer's block (256 KiB), split where the
// block fills, images of many rows and of few, in either row order, from a
// buffer whose stride has slack: every row comes out in file order, blue
// first, 24-bit padding zero, and the file is as long as its header says.
TEST_F(WriterTest, RowsComeOutInFileOrder) {
  struct Case { int bits; int32_t format, width, height; };
  const Case kCases[] = {
      {24, BmpFormat24Bit, 3001, 97},   {24, BmpFormat24Bit, 3001, -97},
      {24, BmpFormat24Bit, 1, 70000},   {24, BmpFormat24Bit, 8192, 3},
      {24, BmpFormat24Bit, 8193, 2},    {24, BmpFormat24Bit, 87382, 2},
      {32, BmpFormat32Bit, 2000, 70},   {32, BmpFormat32Bit, 70000, 3},
      {32, BmpFormat32Bit, 8199, -2},   {8, BmpFormat8Bit, 4093, 130},
      {8, BmpFormat8Bit, 262144, 2},    {8, BmpFormat8Bit, 300000, -3},
      {8, BmpFormat8Bit, 5, 9},         {1, BmpFormat1Bit, 1001, 3000},
      {1, BmpFormat1Bit, 33000, 40},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.width) + " x " +
                 std::to_string(c.height));
    BmpInfo info = Record(c.format, c.width, c.height);
    info.bytesPerLine += 4;
    size_t rows = static_cast<size_t>(std::abs(c.height));
    size_t stride = static_cast<size_t>(info.bytesPerLine);
    std::vector<uint8_t> pixels = PatternBytes(GetImageSize(&info), 5);
    std::vector<uint8_t> file = Save(pixels, info);

    size_t rowSize = RowSize(c.bits, c.width);
    size_t pixelSize = static_cast<size_t>(c.bits) / 8;
    std::vector<uint8_t> want;
    for (size_t k = 0; k < rows; ++k) {
      const uint8_t* r = pixels.data() + (c.height > 0 ? rows - 1 - k : k) * stride;
      std::vector<uint8_t> row(r, r + rowSize);
      if (pixelSize >= 3) {
        size_t width = static_cast<size_t>(c.width);
        for (size_t i = 0; i < width; ++i) std::swap(row[pixelSize * i], row[pixelSize * i + 2]);
        std::fill(row.begin() + static_cast<ptrdiff_t>(pixelSize * width), row.end(), 0);
      }
      want.insert(want.end(), row.begin(), row.end());
    }
    size_t offBits = Le32(file, 10);
    ASSERT_EQ(file.size(), offBits + want.size());
    EXPECT_EQ(Le32(file, 2), file.size());
    EXPECT_EQ(Le32(file, 34), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), file.begin() + static_cast<ptrdiff_t>(offBits)));
  }
}

// Read, load and write back: the pixel rows come through unchanged at every
// depth, in either row order; the colour table becomes the writer's own.
TEST_F(WriterTest, RoundTripAtEveryDepth) {
  struct Case { int bits; int32_t width, height; };
  const Case kCases[] = {
      {1, 1, 2}, {1, 33, 3}, {8, 1, 1}, {8, 5, 4}, {8, 6, -3},
      {24, 1, 2}, {24, 4, 3}, {24, 5, -2}, {32, 3, 3}, {32, 2, -1},
  };
  std::string in = dir_.Path("in.bmp");
  std::string out = dir_.Path("out.bmp");
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.width) +
                 " x " + std::to_string(c.height));
    BmpFields f = ValidBmp(c.bits, c.width, c.height);
    f.type = "BA";
    f.xPelsPerMeter = 3000;
    f.yPelsPerMeter = 1234;
    f.colorsImportant = static_cast<uint32_t>(f.colorTable.size() / 4);
    uint32_t row = RowSize(c.bits, c.width);
    if (c.bits == 24) {  // the writer pads with zeros
      for (size_t i = 0; i < f.pixels.size(); ++i) {
        if (i % row >= 3u * static_cast<uint32_t>(c.width)) f.pixels[i] = 0;
      }
    }
    std::vector<uint8_t> source = BuildBmp(f);
    WriteFile(in, source);
    BmpInfo info{};
    ASSERT_EQ(BmpGetInfo(&info, in.c_str()), 0);
    std::vector<uint8_t> buffer(f.pixels.size());
    ASSERT_EQ(BmpLoadImage(buffer.data(), &info, in.c_str()), 0);
    ASSERT_EQ(BmpSaveImage(buffer.data(), &info, out.c_str()), 0);
    std::vector<uint8_t> file = ReadFile(out);
    uint32_t offBits = Le32(file, 10);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    for (size_t field : {18u, 22u, 38u, 42u}) EXPECT_EQ(Le32(file, field), Le32(source, field));
    EXPECT_EQ(Le32(file, 50), 0u);
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + offBits, file.end()), f.pixels);
  }
}

}  // namespace
