// SPDX-License-Identifier: MIT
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

#if defined(__unix__)
#include <unistd.h>
#endif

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
  f.colorTable = WriterColorTable(bitCount);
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

// A 24-bit 2 x 2 image whose pixels start past 3 GiB: bfOffBits and bfSize
// are unsigned, and biClrUsed matches the colour-table room. The file is
// made that long without writing it (a sparse file where the file system
// has them), so its last 16 bytes are the zero pixel rows. Both the file's
// size and the seek to the pixels are past what a 32-bit long holds.
TEST(FileIo, PixelsPastThreeGiB) {
  constexpr uint32_t kOffBits = (3u << 30) + 54;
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
  if (resized) GTEST_SKIP() << "cannot make a 3 GiB file here: " << resized.message();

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

// The largest files the writer writes, 4294967294 bytes (the headers take
// 2 bytes beyond a multiple of 4, the rows a multiple of 4, and bfSize
// stops at 2^32 - 1): the reader takes the headers the writer would write
// for them, from a sparse file of that length, and the writer takes the
// record (it gets as far as creating the file, in a missing directory). A
// row more is too large for both. A 32-bit host cannot address such a
// buffer, so there both refuse it as too large.
TEST(FileIo, TheLargestFilesTheWriterWritesAreRead) {
  constexpr bool kWideHost = sizeof(void*) >= 8;
  struct Case { int bits; int32_t format, width, height; bool fits; };
  const Case kCases[] = {
      {24, BmpFormat24Bit, 715827873, 2, true},   // 2 rows of 2147483620 bytes
      {8, BmpFormat8Bit, 2147483108, -2, true},   // 1078 + 2 x 2147483108
      {32, BmpFormat32Bit, 536870905, 2, true},   // 2 rows of 2147483620 bytes
      {24, BmpFormat24Bit, 715827874, 2, false},  // 8 bytes past 2^32 - 1
      {8, BmpFormat8Bit, 2147483109, 2, false},
  };
  TempDir dir;
  std::string missing = dir.Path("no-such-dir/image.bmp");
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.width) + " x " +
                 std::to_string(c.height));
    BmpInfo record{c.format, c.width, c.height, 0, 0.0f, 0.0f};
    record.bytesPerLine = GetBytesPerLine(&record);
    BmpErrorCode want = c.fits && kWideHost ? BmpErrorCode::kOk : BmpErrorCode::kTooLarge;

    uint8_t byte = 0;
    BmpError error{};
    EXPECT_EQ(BmpSaveImage(&byte, &record, missing.c_str(), &error), -1);
    BmpErrorCode wantSave = want == BmpErrorCode::kOk ? BmpErrorCode::kOpen : want;
    EXPECT_EQ(error.code, wantSave) << "save: have " << BmpErrorName(error.code)
                                    << ", want " << BmpErrorName(wantSave);

    // The headers as the writer writes them: its own table, biSizeImage
    // and bfSize set.
    BmpFields f = ValidBmp(c.bits, 1, 1);
    f.width = c.width;
    f.height = c.height;
    f.pixels.clear();
    f.colorTable = WriterColorTable(c.bits);
    uint64_t area = 2 * uint64_t{RowSize(c.bits, c.width)};
    uint64_t length = 54 + f.colorTable.size() + area;
    f.sizeImage = static_cast<uint32_t>(area);
    f.fileSize = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
    if (c.fits) {
      EXPECT_EQ(length, 4294967294u);
    }
    std::string path = dir.Path("large.bmp");
    WriteFile(path, BuildBmp(f));
    std::error_code resized;
    if (c.fits) std::filesystem::resize_file(path, length, resized);
    if (resized) GTEST_SKIP() << "cannot make a 4 GiB file here: " << resized.message();

    BmpInfo info{};
    EXPECT_EQ(BmpGetInfo(&info, path.c_str(), &error), want == BmpErrorCode::kOk ? 0 : -1);
    EXPECT_EQ(error.code, want) << "read: have " << BmpErrorName(error.code) << ", want "
                                << BmpErrorName(want);
    if (want == BmpErrorCode::kOk) {
      EXPECT_EQ(info.format, record.format);
      EXPECT_EQ(info.width, record.width);
      EXPECT_EQ(info.height, record.height);
      EXPECT_EQ(info.bytesPerLine, record.bytesPerLine);
    }
    std::filesystem::remove(path);
  }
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

#if defined(__GLIBC__)
// A read-only stream over `bytes` whose reads fail with EIO from byte
// `failAt` on, as a failing disk would.
struct FailingSource {
  Bytes bytes;
  size_t failAt;
  size_t at;
};

ssize_t ReadFailing(void* cookie, char* buffer, size_t size) {
  auto* source = static_cast<FailingSource*>(cookie);
  if (source->at >= source->failAt) {
    errno = EIO;
    return -1;
  }
  size_t end = std::min(source->bytes.size(), source->failAt);
  size_t n = source->at >= end ? 0 : std::min(size, end - source->at);
  std::memcpy(buffer, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<ssize_t>(n);
}

int SeekFailing(void* cookie, off64_t* offset, int whence) {
  auto* source = static_cast<FailingSource*>(cookie);
  off64_t base = whence == SEEK_SET ? 0
                 : whence == SEEK_CUR ? static_cast<off64_t>(source->at)
                                      : static_cast<off64_t>(source->bytes.size());
  if (base + *offset < 0) return -1;
  *offset += base;
  source->at = static_cast<size_t>(*offset);
  return 0;
}

std::FILE* OpenFailing(FailingSource* source) {
  return fopencookie(source, "rb",
                     cookie_io_functions_t{ReadFailing, nullptr, SeekFailing, nullptr});
}
#endif

// A read that fails is a read error with the system's number, not a short
// file: in the headers, in the loader's look at them, and in the pixels.
TEST(FileIo, ReadErrorsAreNotTruncation) {
  // A stream open for writing only takes no read: a POSIX C library flags
  // the stream's error (EBADF); Windows' reports an end of file instead,
  // so there it is a short file.
  TempDir dir;
  std::string path = dir.Path("image.bmp");
  const Bytes file = BuildBmp(ValidBmp(24, 4, 4));
  WriteFile(path, file);
  BmpInfo info{BmpFormat24Bit, 4, 4, 12, 0.0f, 0.0f};
  Bytes buffer(48);
  BmpError error{};
  std::FILE* out = std::fopen(path.c_str(), "ab");
  ASSERT_NE(out, nullptr);
#if defined(_WIN32)
  const BmpErrorCode kWriteOnly = BmpErrorCode::kTruncated;
#else
  const BmpErrorCode kWriteOnly = BmpErrorCode::kRead;
#endif
  EXPECT_EQ(BmpGetInfoFromStream(&info, out, &error), -1);
  EXPECT_EQ(error.code, kWriteOnly) << "have " << BmpErrorName(error.code);
  EXPECT_EQ(BmpLoadImageFromStream(buffer.data(), &info, out, &error), -1);
  EXPECT_EQ(error.code, kWriteOnly) << "have " << BmpErrorName(error.code);
  std::fclose(out);

#if defined(__GLIBC__)
  struct Case { const char* name; size_t failAt; bool headersRead; };
  const Case kCases[] = {
      {"in the information header", 20, false},
      {"in the first pixel row", 54 + 3, true},
      {"in the last pixel row", file.size() - 1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FailingSource source{file, c.failAt, 0};
    std::FILE* in = OpenFailing(&source);
    ASSERT_NE(in, nullptr);
    BmpInfo read{};
    int32_t status = BmpGetInfoFromStream(&read, in, &error);
    if (c.headersRead) {
      ASSERT_EQ(status, 0) << "have " << BmpErrorName(error.code);
      std::clearerr(in);
      status = BmpLoadImageFromStream(buffer.data(), &read, in, &error);
    }
    EXPECT_EQ(status, -1);
    EXPECT_EQ(error.code, BmpErrorCode::kRead) << "have " << BmpErrorName(error.code);
    EXPECT_EQ(error.sysErrno, EIO);
    std::fclose(in);
  }
  // In the colour table, after headers that pass: no entry counts as read.
  const Bytes palette = BuildBmp(ValidBmp(8, 4, 4));
  FailingSource source{palette, 54 + 100, 0};
  std::FILE* in = OpenFailing(&source);
  ASSERT_NE(in, nullptr);
  BmpColor table[256];
  uint32_t count = 99;
  EXPECT_EQ(BmpGetColorTableFromStream(table, 256, &count, in, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kRead) << "have " << BmpErrorName(error.code);
  EXPECT_EQ(count, 0u);
  std::fclose(in);
#else
  GTEST_SKIP() << "no fopencookie in this C library to make a stream whose reads fail";
#endif
}

// What the loader must make of a file's pixel area: buffer row r holds file
// row |height| - 1 - r of a bottom-up file, row r of a top-down one; 24- and
// 32-bit pixels red first; a 1- or 8-bit row whole, padding included, a 24-
// or 32-bit row's pixel bytes only. The rest of each stride keeps `fill`.
Bytes DecodeByHand(const BmpFields& f, size_t stride, uint8_t fill) {
  size_t rows = static_cast<size_t>(f.height < 0 ? -f.height : f.height);
  size_t rowSize = RowSize(f.bitCount, f.width);
  size_t unit = f.bitCount / 8;
  size_t taken = unit >= 3 ? unit * static_cast<size_t>(f.width) : rowSize;
  Bytes buffer(rows * stride, fill);
  for (size_t r = 0; r < rows; ++r) {
    size_t k = f.height > 0 ? rows - 1 - r : r;
    uint8_t* row = buffer.data() + r * stride;
    std::memcpy(row, f.pixels.data() + k * rowSize, taken);
    for (size_t i = 0; unit >= 3 && i < taken; i += unit) std::swap(row[i], row[i + 2]);
  }
  return buffer;
}

// The pixel area as the writer writes it back: 24-bit padding as zeros.
Bytes WrittenArea(const BmpFields& f) {
  Bytes area = f.pixels;
  size_t rowSize = RowSize(f.bitCount, f.width);
  size_t pixelBytes = 3 * static_cast<size_t>(f.width);
  for (size_t i = 0; f.bitCount == 24 && i < area.size(); ++i) {
    if (i % rowSize >= pixelBytes) area[i] = 0;
  }
  return area;
}

Bytes PixelArea(const Bytes& file) {
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(Le32(file, 10)), file.end());
}

// Images whose rows take the loader and the writer several calls each: more
// rows than one call takes entries (1024 at most; two a row where a 24-bit
// row's padding has an entry of its own), more bytes than one call takes,
// and rows longer than that, both ways up, with a buffer stride wider than
// the rows. Through a file, and on systems with memory streams through
// streams that have no descriptor, which take the rows through the stream.
TEST(FileIo, RowsInManyCallsLandInPlace) {
  struct Case {
    int bitCount;
    int32_t width;
    int32_t height;
  };
  const Case cases[] = {{1, 33, 2100},   {8, 3, -2100},     {24, 5, 1300},
                        {24, 5, -1300},  {32, 3000, 30},    {24, 2001, -95},
                        {8, 300001, 2},  {24, 100001, -3},  {32, 70000, 3}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bitCount) + " bits, " + std::to_string(c.width) + " x " +
                 std::to_string(c.height));
    BmpFields f = ValidBmp(c.bitCount, c.width, c.height);
    f.pixels = PatternBytes(f.pixels.size(), static_cast<uint32_t>(c.width));
    const Bytes file = BuildBmp(f);
    std::string source = dir.Path("rows.bmp");
    WriteFile(source, file);

    BmpInfo info{};
    BmpError error{};
    ASSERT_EQ(BmpGetInfo(&info, source.c_str(), &error), 0)
        << "have " << BmpErrorName(error.code);
    info.bytesPerLine += 3;
    const size_t stride = static_cast<size_t>(info.bytesPerLine);
    const Bytes want = DecodeByHand(f, stride, 0xA5);
    Bytes have(GetImageSize(&info), 0xA5);
    ASSERT_EQ(BmpLoadImage(have.data(), &info, source.c_str(), &error), 0)
        << "have " << BmpErrorName(error.code);
    EXPECT_TRUE(have == want) << "the buffer differs from the file's rows";

    std::string copy = dir.Path("copy.bmp");
    ASSERT_EQ(BmpSaveImage(have.data(), &info, copy.c_str(), &error), 0)
        << "have " << BmpErrorName(error.code);
    const Bytes written = ReadFile(copy);
    EXPECT_TRUE(PixelArea(written) == WrittenArea(f)) << "the written rows differ";

#if defined(__unix__)
    Bytes mutableFile = file;
    std::FILE* memory = fmemopen(mutableFile.data(), mutableFile.size(), "rb");
    ASSERT_NE(memory, nullptr);
    Bytes fromMemory(GetImageSize(&info), 0xA5);
    EXPECT_EQ(BmpLoadImageFromStream(fromMemory.data(), &info, memory, &error), 0)
        << "have " << BmpErrorName(error.code);
    std::fclose(memory);
    EXPECT_TRUE(fromMemory == want) << "read through a memory stream";

    char* bytes = nullptr;
    size_t size = 0;
    std::FILE* grown = open_memstream(&bytes, &size);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(BmpSaveImageToStream(have.data(), &info, grown, &error), 0)
        << "have " << BmpErrorName(error.code);
    std::fclose(grown);
    EXPECT_TRUE(Bytes(bytes, bytes + size) == written) << "written to a memory stream";
    std::free(bytes);
#endif
  }
}

// The stream goes on where the codec stopped: after the pixel area for the
// loader, after the file for the writer, whichever way the rows went.
TEST(FileIo, StreamsGoOnAfterWhatTheCodecDid) {
  TempDir dir;
  for (int bits : {8, 24}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    BmpFields f = ValidBmp(bits, 7, 5);
    Bytes file = BuildBmp(f);
    const char kTail[] = "tail";
    file.insert(file.end(), kTail, kTail + 4);
    std::string source = dir.Path("tail.bmp");
    WriteFile(source, file);

    std::FILE* in = std::fopen(source.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    BmpInfo info{};
    BmpError error{};
    ASSERT_EQ(BmpGetInfoFromStream(&info, in, &error), 0) << "have " << BmpErrorName(error.code);
    Bytes pixels(GetImageSize(&info), 0);
    ASSERT_EQ(BmpLoadImageFromStream(pixels.data(), &info, in, &error), 0)
        << "have " << BmpErrorName(error.code);
    char after[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(std::fread(after, 1, 4, in), 4u);
    EXPECT_STREQ(after, "tail") << "the stream is not after the rows";
    std::fclose(in);

    // Written after a lead and followed by a tail through the same stream,
    // which then reads the whole file back from its start.
    std::string plain = dir.Path("plain.bmp");
    ASSERT_EQ(BmpSaveImage(pixels.data(), &info, plain.c_str(), &error), 0);
    Bytes want = ReadFile(plain);
    want.insert(want.begin(), {'l', 'e', 'a', 'd'});
    want.insert(want.end(), kTail, kTail + 4);
    std::string copy = dir.Path("copy.bmp");
    std::FILE* out = std::fopen(copy.c_str(), "w+b");
    ASSERT_NE(out, nullptr);
    ASSERT_GE(std::fputs("lead", out), 0);
    ASSERT_EQ(BmpSaveImageToStream(pixels.data(), &info, out, &error), 0)
        << "have " << BmpErrorName(error.code);
    ASSERT_GE(std::fputs("tail", out), 0);
    ASSERT_EQ(std::fseek(out, 0, SEEK_SET), 0);
    Bytes back(want.size() + 1, 0);
    back.resize(std::fread(back.data(), 1, back.size(), out));
    std::fclose(out);
    EXPECT_TRUE(back == want) << "have " << back.size() << " bytes, want lead, "
                              << want.size() - 8 << " bytes of image, tail";
  }
}

#if defined(__unix__)
// A pipe has a descriptor but no position: the writer goes through the
// stream, and the reader at the other end gets the file.
TEST(FileIo, WriterTakesAPipe) {
  BmpInfo info{BmpFormat24Bit, 5, -3, 16, 0.0f, 0.0f};
  const Bytes pixels = PatternBytes(48, 3);
  TempDir dir;
  std::string plain = dir.Path("plain.bmp");
  BmpError error{};
  ASSERT_EQ(BmpSaveImage(pixels.data(), &info, plain.c_str(), &error), 0);
  const Bytes want = ReadFile(plain);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::FILE* out = fdopen(ends[1], "wb");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(BmpSaveImageToStream(pixels.data(), &info, out, &error), 0)
      << "have " << BmpErrorName(error.code);
  std::fclose(out);
  Bytes have(want.size() + 1, 0);
  size_t got = 0;
  for (ssize_t n = 1; n > 0; got += static_cast<size_t>(n)) {
    n = read(ends[0], have.data() + got, have.size() - got);
    if (n < 0) n = 0;
  }
  close(ends[0]);
  have.resize(got);
  EXPECT_TRUE(have == want) << "have " << have.size() << " bytes, want " << want.size();
}
#endif

}  // namespace
