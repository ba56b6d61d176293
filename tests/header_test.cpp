// SPDX-License-Identifier: MIT
// The header rules as a pure function of the first bytes of a file: what no
// file on disk can show (a read that fails at a chosen byte), and the
// writer's headers read back by the reader's and the loader's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "header.h"

namespace {

using bmp_detail::Head;
using bmp_detail::HeadFacts;

Head HeadOf(const std::vector<uint8_t>& bytes, size_t size, bool failed) {
  return Head{bytes.data(), size, failed, failed ? EIO : 0};
}

// Every record the writer takes comes back from its own headers, with the
// table it wrote and the pixel area that follows; one byte less of file is
// short, and the loader's rules accept the record.
TEST(Header, WrittenHeadersParseBack) {
  for (const bmp_detail::Depth& depth : bmp_detail::kDepths) {
    const int32_t format = depth.format;
    for (int32_t width : {1, 5, 33}) {
      for (int32_t height : {3, -3}) {
        SCOPED_TRACE("format " + std::to_string(format) + ", " + std::to_string(width) + " x " +
                     std::to_string(height));
        BmpInfo record{format, width, height, 0, 72.0f, 96.0f};
        record.bytesPerLine = GetBytesPerLine(&record);
        bmp_detail::Geometry g{};
        ASSERT_EQ(bmp_detail::CheckRecord(&record, bmp_detail::WrittenHeadBytes(format),
                                          nullptr, &g),
                  0);
        std::vector<uint8_t> bytes(bmp_detail::kMaxHeadBytes);
        size_t offBits = bmp_detail::BuildHead(&record, g, bytes.data());
        uint64_t length = offBits + g.rows * g.rowSize;

        BmpInfo info{};
        HeadFacts facts{};
        BmpError error{};
        Head head = HeadOf(bytes, bytes.size(), false);
        ASSERT_EQ(bmp_detail::ParseHead(head, &length, &info, &facts, &error), 0)
            << BmpErrorName(error.code);
        EXPECT_EQ(info.format, format);
        EXPECT_EQ(info.width, width);
        EXPECT_EQ(info.height, height);
        EXPECT_EQ(info.bytesPerLine, record.bytesPerLine);
        EXPECT_NEAR(info.resolutionX, 72.0f, 0.0128f);  // half a dot per metre
        EXPECT_NEAR(info.resolutionY, 96.0f, 0.0128f);
        EXPECT_EQ(facts.offBits, offBits);
        EXPECT_EQ(facts.tableEntries, format == BmpFormat1Bit   ? 2u
                                      : format == BmpFormat8Bit ? 256u
                                                                : 0u);
        uint64_t shorter = length - 1;
        EXPECT_EQ(bmp_detail::ParseHead(head, &shorter, &info, &facts, &error), -1);
        EXPECT_EQ(error.code, BmpErrorCode::kTruncated) << BmpErrorName(error.code);

        uint32_t matchedOffBits = 0;
        EXPECT_EQ(bmp_detail::MatchRecord(head, &record, &matchedOffBits, &error), 0);
        EXPECT_EQ(matchedOffBits, offBits);
      }
    }
  }
}

// A head that ends within the fields is refused as short where the file
// ends there, and with the read's error where a read failed there, however
// long the file: zeros in place of the missing fields pass for them. A
// failure after the last field is not the fields' concern. The loader's
// rules need the fields up to biBitCount and judge the same way.
TEST(Header, AShortHeadIsTruncatedOrAFailedRead) {
  std::vector<uint8_t> whole = BuildBmp(ValidBmp(24, 2, 2));
  BmpInfo record{};
  HeadFacts wholeFacts{};
  ASSERT_EQ(bmp_detail::ParseHead(HeadOf(whole, whole.size(), false), nullptr, &record,
                                  &wholeFacts, nullptr),
            0);
  for (size_t size : {0u, 1u, 2u, 13u, 17u, 20u, 29u, 30u, 45u, 53u}) {
    for (bool failed : {false, true}) {
      SCOPED_TRACE("size " + std::to_string(size) + (failed ? ", failed" : ""));
      Head head = HeadOf(whole, size, failed);
      uint64_t length = failed ? whole.size() : size;
      BmpInfo info{};
      HeadFacts facts{};
      BmpError error{};
      EXPECT_EQ(bmp_detail::ParseHead(head, &length, &info, &facts, &error), -1);
      EXPECT_EQ(error.code, failed ? BmpErrorCode::kRead : BmpErrorCode::kTruncated)
          << BmpErrorName(error.code);
      EXPECT_EQ(error.sysErrno, failed ? EIO : 0);
      uint32_t offBits = 0;
      int32_t matched = bmp_detail::MatchRecord(head, &record, &offBits, &error);
      if (size < 30) {
        EXPECT_EQ(matched, -1);
        EXPECT_EQ(error.code, failed ? BmpErrorCode::kRead : BmpErrorCode::kTruncated)
            << BmpErrorName(error.code);
      } else {
        EXPECT_EQ(matched, 0) << BmpErrorName(error.code);
      }
    }
  }
  BmpInfo info{};
  HeadFacts facts{};
  BmpError error{};
  uint64_t length = whole.size();
  EXPECT_EQ(bmp_detail::ParseHead(HeadOf(whole, 54, true), &length, &info, &facts, &error), 0)
      << BmpErrorName(error.code);
}

// A field that the head holds only part of is never judged, and neither
// is a rule over it: whatever refusal the head's bytes would earn, one cut
// within a field the refusal rests on is short (or the read's error). Each
// case is refused so as a whole file, and as a file cut at each size.
TEST(Header, ARefusalOverACutFieldIsTheCut) {
  BmpFields wide;  // rows of 2^31 bytes at 8 bits
  wide.width = INT32_MAX;
  wide.bitCount = 8;
  BmpFields tall;  // 6 GB of rows: bfSize cannot state the file
  tall.width = 1000;
  tall.height = 2000000;
  BmpFields planes;
  planes.planes = 0x0101;
  struct Case {
    const char* name;
    BmpFields fields;
    BmpErrorCode whole;
    std::vector<size_t> cuts;
  };
  const Case kCases[] = {
      {"row too large, biBitCount's low byte alone", wide, BmpErrorCode::kTooLarge, {29}},
      {"row too large, biWidth cut", wide, BmpErrorCode::kTooLarge, {19, 21}},
      {"file too large, cut in the last field", tall, BmpErrorCode::kTooLarge, {30, 46, 53}},
      {"plane count, its low byte alone", planes, BmpErrorCode::kPlanes, {27}},
  };
  for (const Case& c : kCases) {
    std::vector<uint8_t> file = BuildBmp(c.fields);
    uint64_t length = file.size();
    BmpInfo info{};
    HeadFacts facts{};
    BmpError error{};
    EXPECT_EQ(bmp_detail::ParseHead(HeadOf(file, file.size(), false), &length, &info, &facts,
                                    &error),
              -1);
    EXPECT_EQ(error.code, c.whole) << c.name << ": have " << BmpErrorName(error.code);
    for (size_t cut : c.cuts) {
      for (bool failed : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut) +
                     (failed ? ", failed" : ""));
        length = failed ? file.size() : cut;
        EXPECT_EQ(bmp_detail::ParseHead(HeadOf(file, cut, failed), &length, &info, &facts,
                                        &error),
                  -1);
        EXPECT_EQ(error.code, failed ? BmpErrorCode::kRead : BmpErrorCode::kTruncated)
            << "have " << BmpErrorName(error.code);
      }
    }
  }
}

// Bytes of biWidth and biHeight that the head lacks keep the record's own:
// a head that ends two bytes into biWidth gives the file's low half and the
// record's high half, and leaves biHeight as the record held it.
TEST(Header, AFieldCutShortKeepsTheRecordsBytes) {
  std::vector<uint8_t> whole = BuildBmp(ValidBmp(24, 0x0102, 2));
  BmpInfo info{};
  info.width = 0x7F7F7F7F;
  info.height = 0x55;
  HeadFacts facts{};
  BmpError error{};
  EXPECT_EQ(bmp_detail::ParseHead(HeadOf(whole, 20, false), nullptr, &info, &facts, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kTruncated) << BmpErrorName(error.code);
  EXPECT_EQ(info.width, 0x7F7F0102);
  EXPECT_EQ(info.height, 0x55);
}

// The fields as a head states them, whatever its header's size: the
// 40-byte layout for the longer headers, the four bytes after a 16-byte
// one in `compression`, and only the file header and biSize for a 12-byte
// one. Held only where the head has every field its kind has.
TEST(Header, StatedFieldsOfEveryHeaderKind) {
  BmpFields f = ValidBmp(8, 3, 2);
  f.dibSize = 124;
  f.compression = 1;
  f.colorsUsed = 7;
  f.fileSize = 999;
  const std::vector<uint8_t> v5 = BuildBmp(f);
  bmp_detail::StatedFields have{};
  ASSERT_TRUE(bmp_detail::ReadStatedFields(HeadOf(v5, v5.size(), false), &have));
  EXPECT_EQ(have.fileSize, 999u);
  EXPECT_EQ(have.offBits, 54u + 256 * 4);  // the full table ValidBmp gives
  EXPECT_EQ(have.dibSize, 124u);
  EXPECT_EQ(have.width, 3);
  EXPECT_EQ(have.bitCount, 8u);
  EXPECT_EQ(have.compression, 1u);
  EXPECT_EQ(have.colorsUsed, 7u);
  EXPECT_EQ(have.rowsEnd, 0u);  // run-length rows state no size
  EXPECT_FALSE(bmp_detail::ReadStatedFields(HeadOf(v5, 49, false), &have));

  // Rows stored as they are end where their size says: two rows of three
  // 8-bit pixels padded to 4, bottom-up or top-down alike.
  f.compression = 0;
  for (int32_t height : {2, -2}) {
    f.height = height;
    const std::vector<uint8_t> v3 = BuildBmp(f);
    ASSERT_TRUE(bmp_detail::ReadStatedFields(HeadOf(v3, v3.size(), false), &have));
    EXPECT_EQ(have.rowsEnd, 54u + 256 * 4 + 2 * 4) << "height " << height;
  }
  // The largest stated rows, 2^31 of them, fit in 64 bits.
  std::vector<uint8_t> huge = BuildBmp(f);
  const uint8_t widest[4] = {0xFF, 0xFF, 0xFF, 0x7F}, most[4] = {0, 0, 0, 0x80};
  std::copy(widest, widest + 4, huge.begin() + 18);
  std::copy(most, most + 4, huge.begin() + 22);
  huge[28] = 32;
  ASSERT_TRUE(bmp_detail::ReadStatedFields(HeadOf(huge, 54, false), &have));
  EXPECT_EQ(have.rowsEnd, 54u + 256 * 4 + uint64_t{INT32_MAX} * 4 * (uint64_t{1} << 31));

  // 16 bytes, then a colour table that starts 00 00 00 FF.
  std::vector<uint8_t> os2 = {'B', 'M', 38, 0, 0, 0, 0, 0, 0, 0, 38, 0, 0, 0,
                              16, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0xFF};
  ASSERT_TRUE(bmp_detail::ReadStatedFields(HeadOf(os2, os2.size(), false), &have));
  EXPECT_EQ(have.dibSize, 16u);
  EXPECT_EQ(have.bitCount, 1u);
  EXPECT_EQ(have.compression, 0xFF000000u);
  EXPECT_FALSE(bmp_detail::ReadStatedFields(HeadOf(os2, 33, false), &have));

  EXPECT_EQ(have.rowsEnd, 38u + 4 * 2);  // 4 pixels of 1 bit: a 4-byte row

  // The 12-byte header: 16-bit width and height, planes, bit count; here
  // 5 x 3 at 24 bits, rows of 16 bytes after a bfOffBits of 26.
  const std::vector<uint8_t> core = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 26, 0, 0, 0,
                                     12, 0, 0, 0, 5, 0, 3, 0, 1, 0, 24, 0};
  EXPECT_TRUE(bmp_detail::ReadStatedFields(HeadOf(core, core.size(), false), &have));
  EXPECT_EQ(have.dibSize, 12u);
  EXPECT_EQ(have.width, 0);
  EXPECT_EQ(have.rowsEnd, 26u + 3 * 16);
  EXPECT_FALSE(bmp_detail::ReadStatedFields(HeadOf(core, 25, false), &have));
}

}  // namespace
