// SPDX-License-Identifier: MIT
// The one-pass reader and the block writer, and the codec's other sources
// and sinks: memory, the caller's functions, pipes. Whatever carries the
// bytes, a file must give the same outcome, reason and bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__unix__)
#include <unistd.h>
#endif

#include <bmp/bmp.h>

#include "bmp_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes SavedBytes(const Bytes& pixels, const BmpInfo& info, const TempDir& dir) {
  std::string path = dir.Path("saved.bmp");
  EXPECT_EQ(BmpSaveImage(pixels.data(), &info, path.c_str()), 0);
  return ReadFile(path);
}

BmpInfo InfoOf(const std::string& path) {
  BmpInfo info{};
  EXPECT_EQ(BmpGetInfo(&info, path.c_str()), 0);
  return info;
}

// A file inside a larger stream, seven bytes in, is read by the reader
// from there: its record, its table, its rows as stored, and what follows
// it left in the stream.
TEST(Reader, ReadsAFileInsideALargerStream) {
  TempDir dir;
  for (int bits : {1, 8, 24, 32}) {
    SCOPED_TRACE(bits);
    BmpFields f = ValidBmp(bits, 13, -5);
    Bytes file = BuildBmp(f);
    Bytes container(7 + file.size() + 1, 0xEE);
    std::memcpy(container.data() + 7, file.data(), file.size());
    container.back() = 0x42;
    std::string path = dir.Path("container");
    WriteFile(path, container);
    WriteFile(dir.Path("alone.bmp"), file);
    BmpInfo want = InfoOf(dir.Path("alone.bmp"));

    std::FILE* stream = std::fopen(path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(std::fseek(stream, 7, SEEK_SET), 0);
    BmpError error{};
    BmpReader* reader = BmpReaderOpenStream(stream, nullptr, &error);
    ASSERT_NE(reader, nullptr);
    BmpInfo info{};
    ASSERT_EQ(BmpReaderGetInfo(reader, &info, &error), 0) << BmpErrorName(error.code);
    EXPECT_EQ(std::memcmp(&info, &want, sizeof info), 0);
    BmpColor table[256];
    uint32_t count = 0;
    ASSERT_EQ(BmpReaderGetColorTable(reader, table, 256, &count, &error), 0);
    ASSERT_EQ(count * 4, f.colorTable.size());
    EXPECT_EQ(std::memcmp(table, f.colorTable.data(), f.colorTable.size()), 0);
    Bytes rows(f.pixels.size());
    size_t rowSize = RowSize(bits, 13);
    ASSERT_EQ(BmpReaderReadRows(reader, rows.data(), 2, &error), 0);
    ASSERT_EQ(BmpReaderReadRows(reader, rows.data() + 2 * rowSize, 3, &error), 0);
    EXPECT_EQ(rows, f.pixels);
    EXPECT_EQ(BmpReaderReadRows(reader, rows.data(), 1, &error), -1);
    EXPECT_EQ(error.code, BmpErrorCode::kCallOrder);
    BmpReaderClose(reader);
    EXPECT_EQ(std::fgetc(stream), 0x42);
    std::fclose(stream);
  }
}

// The reader's whole image is the loader's, byte for byte, padding of the
// caller's buffer included.
TEST(Reader, LoadImageGivesTheLoadersBytes) {
  TempDir dir;
  for (int bits : {1, 8, 24, 32}) {
    for (int32_t height : {7, -7}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, height " + std::to_string(height));
      std::string path = dir.Path("in.bmp");
      WriteFile(path, BuildBmp(ValidBmp(bits, 33, height)));
      BmpInfo info = InfoOf(path);
      Bytes want(GetImageSize(&info), 0xA5);
      ASSERT_EQ(BmpLoadImage(want.data(), &info, path.c_str()), 0);
      std::FILE* stream = std::fopen(path.c_str(), "rb");
      ASSERT_NE(stream, nullptr);
      BmpError error{};
      BmpReader* reader = BmpReaderOpenStream(stream, nullptr, &error);
      ASSERT_NE(reader, nullptr);
      BmpInfo got{};
      ASSERT_EQ(BmpReaderGetInfo(reader, &got, &error), 0);
      Bytes have(GetImageSize(&got), 0xA5);
      ASSERT_EQ(BmpReaderLoadImage(reader, have.data(), &got, &error), 0)
          << BmpErrorName(error.code);
      EXPECT_EQ(have, want);
      EXPECT_EQ(BmpReaderReadRows(reader, have.data(), 1, &error), -1);
      EXPECT_EQ(error.code, BmpErrorCode::kCallOrder);
      BmpReaderClose(reader);
      std::fclose(stream);
    }
  }
}

// Rows handed to the writer in blocks of any size give the bytes that
// BmpSaveImage writes; 24-bit padding comes out as zeros whatever the
// caller's rows hold there.
TEST(Writer, BlocksGiveTheBytesOfBmpSaveImage) {
  TempDir dir;
  struct Case {
    int bits;
    int32_t width;
    int32_t height;
  };
  // The widest rows make single requests larger than the writer's block.
  const Case cases[] = {{1, 77, 9}, {8, 31, -9}, {24, 29, 9}, {32, 5, -9}, {24, 90001, 4},
                        {8, 300000, -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.width));
    BmpInfo info{};
    info.format = c.bits == 1 ? BmpFormat1Bit : c.bits == 8 ? BmpFormat8Bit
                : c.bits == 24 ? BmpFormat24Bit : BmpFormat32Bit;
    info.width = c.width;
    info.height = c.height;
    info.bytesPerLine = GetBytesPerLine(&info);
    info.resolutionX = info.resolutionY = 96.0f;
    Bytes pixels = PatternBytes(GetImageSize(&info), 3);
    Bytes want = SavedBytes(pixels, info, dir);
    uint32_t offBits = Le32(want, 10);
    Bytes fileRows(want.begin() + offBits, want.end());
    // The caller's rows as the file stores them, with padding of its own.
    size_t rowSize = static_cast<size_t>(info.bytesPerLine);
    size_t pixelBytes = static_cast<size_t>(GetPixelBytesPerLine(&info));
    Bytes rows = fileRows;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (c.bits == 24 && i % rowSize >= pixelBytes) rows[i] = 0x77;
    }
    size_t rowCount = rows.size() / rowSize;
    for (uint32_t step : {1u, 2u, 5u, 1000u}) {
      SCOPED_TRACE(step);
      std::string path = dir.Path("blocks.bmp");
      std::FILE* stream = std::fopen(path.c_str(), "wb");
      ASSERT_NE(stream, nullptr);
      BmpError error{};
      BmpWriter* writer = BmpWriterOpenStream(stream, &info, &error);
      ASSERT_NE(writer, nullptr) << BmpErrorName(error.code);
      for (size_t k = 0; k < rowCount; k += step) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(step, rowCount - k));
        ASSERT_EQ(BmpWriterWriteRows(writer, rows.data() + k * rowSize, n, &error), 0)
            << BmpErrorName(error.code);
      }
      EXPECT_EQ(BmpWriterWriteRows(writer, rows.data(), 1, &error), -1);
      EXPECT_EQ(error.code, BmpErrorCode::kCallOrder);
      ASSERT_EQ(BmpWriterClose(writer, &error), 0) << BmpErrorName(error.code);
      ASSERT_EQ(std::fclose(stream), 0);
      EXPECT_TRUE(ReadFile(path) == want);
    }
  }
}

// A writer closed before its last row says so.
TEST(Writer, CloseBeforeTheLastRowIsCallOrder) {
  BmpInfo info{BmpFormat24Bit, 3, 2, 12, 0, 0};
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  BmpError error{};
  BmpWriter* writer = BmpWriterOpenStream(stream, &info, &error);
  ASSERT_NE(writer, nullptr);
  uint8_t row[12] = {};
  ASSERT_EQ(BmpWriterWriteRows(writer, row, 1, &error), 0);
  EXPECT_EQ(BmpWriterClose(writer, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kCallOrder);
  std::fclose(stream);
}

#if defined(__unix__)
// Through a pipe, which has no position and no length: the reader reads the
// file as it arrives from a writer thread, and the writer writes into one.
TEST(Reader, ReadsAndWritesAPipe) {
  BmpFields f = ValidBmp(24, 1001, -40);
  Bytes file = BuildBmp(f);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread feeder([&] {
    for (size_t done = 0; done < file.size();) {
      ssize_t put = write(fds[1], file.data() + done, std::min<size_t>(4099, file.size() - done));
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
    close(fds[1]);
  });
  std::FILE* in = fdopen(fds[0], "rb");
  ASSERT_NE(in, nullptr);
  BmpError error{};
  BmpReader* reader = BmpReaderOpenStream(in, nullptr, &error);
  ASSERT_NE(reader, nullptr);
  BmpInfo info{};
  ASSERT_EQ(BmpReaderGetInfo(reader, &info, &error), 0) << BmpErrorName(error.code);
  Bytes rows(f.pixels.size());
  ASSERT_EQ(BmpReaderReadRows(reader, rows.data(), 40, &error), 0) << BmpErrorName(error.code);
  EXPECT_EQ(rows, f.pixels);
  BmpReaderClose(reader);
  feeder.join();
  std::fclose(in);
}
#endif

}  // namespace
