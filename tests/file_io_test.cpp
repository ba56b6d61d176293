// Files are bytes on every platform. A stream opened in text mode on Windows
// turns "\n" into "\r\n" when writing, "\r\n" into "\n" when reading and
// stops reading at 0x1A; its long is 32 bits, so plain fseek and fstat stop
// at 2 GiB. These tests give the reader and the writer files that such a
// stream or such a call would change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <bmp/bmp.h>

#include "bmp_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Line feed, carriage return and the text-mode end of file, alone and in
// pairs both ways round.
const uint8_t kTextBytes[] = {0x0A, 0x0D, 0x1A, 0x0D, 0x0A, 0x0A, 0x1A, 0x1A, 0x0D};

// A file as the writer writes it, so that reading and writing it again must
// give the same bytes: the grey or black-and-white table, biSizeImage set,
// zero padding. The sizes and resolutions put text bytes into the header
// (26 = 0x1A, 13 = 0x0D, 10 = 0x0A), and every pixel byte is one of them.
Bytes TextBytesFile(int bitCount, int32_t width, int32_t height) {
  BmpFields f = ValidBmp(bitCount, width, height);
  f.xPelsPerMeter = 0x0D0A1A;
  f.yPelsPerMeter = 0x1A0D0A;
  f.colorTable.clear();
  int entries = bitCount == 1 ? 2 : bitCount == 8 ? 256 : 0;
  for (int i = 0; i < entries; ++i) {
    uint8_t v = static_cast<uint8_t>(bitCount == 1 ? i * 255 : i);
    f.colorTable.insert(f.colorTable.end(), {v, v, v, 0});
  }
  // 24-bit padding is written as zeros; 1- and 8-bit rows travel whole.
  size_t row = RowSize(bitCount, width);
  size_t pixelBytes = 3 * static_cast<size_t>(width);
  for (size_t i = 0; i < f.pixels.size(); ++i) {
    bool padding = bitCount == 24 && i % row >= pixelBytes;
    f.pixels[i] = padding ? 0 : kTextBytes[i % sizeof kTextBytes];
  }
  f.sizeImage = static_cast<uint32_t>(f.pixels.size());
  return BuildBmp(f);
}

TEST(FileIo, TextModeBytesAreReadAndWrittenUnchanged) {
  struct Case {
    int bitCount;
    int32_t width;
    int32_t height;
  };
  const Case cases[] = {{24, 10, 13}, {32, 13, -10}, {8, 26, -13}, {1, 26, 10}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bitCount) + " bits, " + std::to_string(c.width) +
                 " x " + std::to_string(c.height));
    const Bytes file = TextBytesFile(c.bitCount, c.width, c.height);
    std::string source = dir.Path("text.bmp");
    std::string copy = dir.Path("copy.bmp");
    WriteFile(source, file);

    BmpInfo info{};
    BmpError error{};
    ASSERT_EQ(BmpGetInfo(&info, source.c_str(), &error), 0)
        << "have " << BmpErrorName(error.code);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    size_t rows = static_cast<size_t>(c.height < 0 ? -c.height : c.height);
    size_t stride = static_cast<size_t>(info.bytesPerLine);
    Bytes buffer(rows * stride, 0);
    ASSERT_EQ(BmpLoadImage(buffer.data(), &info, source.c_str(), &error), 0)
        << "have " << BmpErrorName(error.code);
    if (c.bitCount == 8 && c.height < 0) {
      // Top-down 8-bit rows are the buffer's rows as they are.
      EXPECT_EQ(buffer, Bytes(file.begin() + 54 + 1024, file.end()));
    }

    ASSERT_EQ(BmpSaveImage(buffer.data(), &info, copy.c_str(), &error), 0)
        << "have " << BmpErrorName(error.code);
    Bytes written = ReadFile(copy);
    ASSERT_EQ(written.size(), file.size());
    EXPECT_EQ(written, file);
  }
}

// A 24-bit 2 x 2 image whose pixels start just past 2 GiB, as far as the
// colour-table room (a signed 32-bit difference, matched by biClrUsed)
// allows. The file is made that long without writing it (a sparse file
// where the file system has them), so its last 16 bytes are the zero pixel
// rows. Both the file's size and the seek to the pixels are past what a
// 32-bit long holds.
TEST(FileIo, PixelsPastTwoGiB) {
  constexpr uint32_t kOffBits = (1u << 31) + 50;  // 54 + 2^31 - 4
  constexpr uint32_t kArea = 2 * 8;
  TempDir dir;
  std::string path = dir.Path("far.bmp");
  BmpFields f = ValidBmp(24, 2, 2);
  f.offBits = kOffBits;
  f.colorsUsed = (kOffBits - 54) / 4;
  f.fileSize = kOffBits + kArea;
  f.pixels.clear();
  WriteFile(path, BuildBmp(f));
  std::error_code resized;
  std::filesystem::resize_file(path, uint64_t{kOffBits} + kArea, resized);
  if (resized) GTEST_SKIP() << "cannot make a 2 GiB file here: " << resized.message();

  BmpInfo info{};
  BmpError error{};
  ASSERT_EQ(BmpGetInfo(&info, path.c_str(), &error), 0)
      << "have " << BmpErrorName(error.code);
  Bytes buffer(2 * static_cast<size_t>(info.bytesPerLine), 0xA5);
  ASSERT_EQ(BmpLoadImage(buffer.data(), &info, path.c_str(), &error), 0)
      << "have " << BmpErrorName(error.code);
  // The pixel bytes are the file's zeros; the padding keeps the fill.
  const Bytes want = {0, 0, 0, 0, 0, 0, 0xA5, 0xA5, 0, 0, 0, 0, 0, 0, 0xA5, 0xA5};
  EXPECT_EQ(buffer, want);
}

// The stream forms are the reader and the writer the path forms use: the
// same record, buffer and file bytes, whatever position the caller's stream
// is at when it is handed over. The reader seeks to what it reads and
// leaves the stream open; the writer writes from the stream's position and
// leaves it open.
TEST(FileIo, StreamFormsMatchPathForms) {
  const int bitCounts[] = {1, 8, 24, 32};
  TempDir dir;
  for (int bits : bitCounts) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    const Bytes file = TextBytesFile(bits, 7, -3);
    std::string source = dir.Path("source.bmp");
    WriteFile(source, file);

    BmpInfo byPath{};
    ASSERT_EQ(BmpGetInfo(&byPath, source.c_str()), 0);
    Bytes want(GetImageSize(&byPath), 0x5A);
    ASSERT_EQ(BmpLoadImage(want.data(), &byPath, source.c_str()), 0);

    std::FILE* in = std::fopen(source.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    BmpInfo byStream{};
    BmpError error{};
    ASSERT_EQ(std::fseek(in, 37, SEEK_SET), 0);
    ASSERT_EQ(BmpGetInfoFromStream(&byStream, in, &error), 0)
        << "have " << BmpErrorName(error.code);
    EXPECT_EQ(std::memcmp(&byStream, &byPath, sizeof byPath), 0);
    Bytes have(GetImageSize(&byStream), 0x5A);
    ASSERT_EQ(BmpLoadImageFromStream(have.data(), &byStream, in, &error), 0)
        << "have " << BmpErrorName(error.code);
    EXPECT_EQ(have, want);
    EXPECT_EQ(std::fclose(in), 0) << "the reader left the stream open";

    std::string copy = dir.Path("copy.bmp");
    std::FILE* out = std::fopen(copy.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_GE(std::fputs("lead", out), 0);
    ASSERT_EQ(BmpSaveImageToStream(have.data(), &byStream, out, &error), 0)
        << "have " << BmpErrorName(error.code);
    EXPECT_EQ(std::fputc('!', out), '!') << "the writer closed the stream";
    ASSERT_EQ(std::fclose(out), 0);
    Bytes written = ReadFile(copy);
    Bytes expected(file.size() + 5, '!');
    std::memcpy(expected.data(), "lead", 4);
    std::copy(file.begin(), file.end(), expected.begin() + 4);
    EXPECT_EQ(written, expected);
  }
}

TEST(FileIo, StreamFormsRefuseANullStreamAndReportWriteFailures) {
  BmpInfo info{BmpFormat8Bit, 4, 1, 4, 0.0f, 0.0f};
  uint8_t pixels[4] = {1, 2, 3, 4};
  BmpError error{};
  EXPECT_EQ(BmpGetInfoFromStream(&info, nullptr, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kNullArgument);
  EXPECT_EQ(BmpLoadImageFromStream(pixels, &info, nullptr, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kNullArgument);
  EXPECT_EQ(BmpSaveImageToStream(pixels, &info, nullptr, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kNullArgument);

  // A stream open for reading only takes no write: the failure is the
  // writer's, not a success.
  TempDir dir;
  std::string path = dir.Path("read-only.bmp");
  WriteFile(path, Bytes{});
  std::FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(BmpSaveImageToStream(pixels, &info, in, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kWrite) << "have " << BmpErrorName(error.code);
  EXPECT_EQ(error.sysErrno, EBADF);
  std::fclose(in);

  // A full device takes the bytes into the stream's buffer and fails only
  // when they are flushed, which the writer does before it reports.
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(BmpSaveImageToStream(pixels, &info, full, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kWrite) << "have " << BmpErrorName(error.code);
  EXPECT_EQ(error.sysErrno, ENOSPC);
  std::fclose(full);
}

}  // namespace
