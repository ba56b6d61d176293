// SPDX-License-Identifier: MIT
// Header validation (BmpGetInfo) and pixel loading (BmpLoadImage).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <bmp/bmp.h>

#include "bmp_builder.h"

namespace {

class ReaderTest : public ::testing::Test {
 protected:
  std::string Write(const std::vector<uint8_t>& bytes) {
    std::string path = dir_.Path("in" + std::to_string(count_++) + ".bmp");
    WriteFile(path, bytes);
    return path;
  }

  // Reads the headers of `bytes` into `info`, which the caller prepared.
  int32_t GetInfo(const std::vector<uint8_t>& bytes, BmpInfo* info,
                  BmpError* error) {
    return BmpGetInfo(info, Write(bytes).c_str(), error);
  }

  TempDir dir_;
  int count_ = 0;
};

TEST_F(ReaderTest, AcceptsAValidImageAndFillsTheRecord) {
  BmpFields f = ValidBmp(24, 5, 3);
  f.xPelsPerMeter = 394;
  f.yPelsPerMeter = -394;
  BmpInfo info{};
  BmpError error{};
  ASSERT_EQ(GetInfo(BuildBmp(f), &info, &error), 0) << BmpErrorName(error.code);
  EXPECT_EQ(error.code, BmpErrorCode::kOk);
  EXPECT_EQ(info.format, BmpFormat24Bit);
  EXPECT_EQ(info.width, 5);
  EXPECT_EQ(info.height, 3);
  EXPECT_EQ(info.bytesPerLine, 16);
  // Pixels per metre over inches per metre, rounded once to single precision.
  EXPECT_EQ(info.resolutionX, static_cast<float>(394 / 39.37007874015748));
  EXPECT_GT(info.resolutionX, 10.0f);
  EXPECT_EQ(info.resolutionY, -info.resolutionX);
}

TEST_F(ReaderTest, AcceptsEveryDepthAndTopDownRows) {
  struct Case { int bits; int32_t width, height; int32_t format, stride; };
  const Case kCases[] = {
      {1, 33, 2, BmpFormat1Bit, 8},    {8, 5, 1, BmpFormat8Bit, 8},
      {24, 1, 4, BmpFormat24Bit, 4},   {32, 3, 2, BmpFormat32Bit, 12},
      {24, 3, -2, BmpFormat24Bit, 12}, {8, 7, -1, BmpFormat8Bit, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.width) +
                 " x " + std::to_string(c.height));
    BmpInfo info{};
    BmpError error{};
    ASSERT_EQ(GetInfo(BuildBmp(ValidBmp(c.bits, c.width, c.height)), &info, &error), 0)
        << BmpErrorName(error.code);
    EXPECT_EQ(info.format, c.format);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.bytesPerLine, c.stride);
  }
}

// Files that differ from a valid one in a field or two and are accepted.
TEST_F(ReaderTest, AcceptsTheFormatsLatitude) {
  struct Case { const char* name; std::function<void(BmpFields*)> mutate; };
  const Case kCases[] = {
      {"signature BA", [](BmpFields* f) { f->type = "BA"; }},
      {"signature CI", [](BmpFields* f) { f->type = "CI"; }},
      {"signature CP", [](BmpFields* f) { f->type = "CP"; }},
      {"signature IC", [](BmpFields* f) { f->type = "IC"; }},
      {"signature PT", [](BmpFields* f) { f->type = "PT"; }},
      {"bfSize equal to bfOffBits", [](BmpFields* f) { f->fileSize = 54; }},
      {"bfSize beyond the file", [](BmpFields* f) { f->fileSize = 1000000; }},
      {"bfSize 4 GiB - 1", [](BmpFields* f) { f->fileSize = 0xFFFFFFFFu; }},
      {"reserved bytes set", [](BmpFields* f) { f->reserved = 0xDEADBEEF; }},
      {"biSizeImage wrong", [](BmpFields* f) { f->sizeImage = 12345; }},
      {"one colour-table entry at 24 bits",
       [](BmpFields* f) { f->colorTable = {1, 2, 3, 0}; }},
      {"biClrUsed x 4 wraps to the table room",
       [](BmpFields* f) { f->colorsUsed = 0x40000000u; }},
      {"longer file than the pixel area",
       [](BmpFields* f) { f->pixels.resize(f->pixels.size() + 100, 7); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BmpFields f = ValidBmp(24, 2, 2);
    c.mutate(&f);
    BmpInfo info{};
    BmpError error{};
    EXPECT_EQ(GetInfo(BuildBmp(f), &info, &error), 0)
        << "have " << BmpErrorName(error.code) << ", want kOk";
  }
}

// biClrUsed 0 at 1 and 8 bits stands for a full table, as many writers
// store it; an exact table size and an empty one are accepted too.
TEST_F(ReaderTest, ColourTableSizes) {
  struct Case {
    int bits;
    uint32_t tableEntries;  // entries present in the file
    uint32_t colorsUsed, colorsImportant;
    BmpErrorCode want;
  };
  const Case kCases[] = {
      {8, 256, 256, 0, BmpErrorCode::kOk},
      {8, 256, 0, 0, BmpErrorCode::kOk},
      {8, 256, 0, 256, BmpErrorCode::kOk},
      {8, 256, 256, 256, BmpErrorCode::kOk},
      {8, 16, 16, 0, BmpErrorCode::kOk},
      {8, 0, 0, 0, BmpErrorCode::kOk},
      {1, 2, 0, 0, BmpErrorCode::kOk},
      {1, 2, 0, 2, BmpErrorCode::kOk},
      {1, 2, 2, 0, BmpErrorCode::kOk},
      {8, 16, 0, 0, BmpErrorCode::kColorsUsed},
      {8, 256, 255, 0, BmpErrorCode::kColorsUsed},
      {24, 256, 0, 0, BmpErrorCode::kColorsUsed},
      {24, 0, 1, 0, BmpErrorCode::kColorsUsed},
      {8, 256, 0, 16, BmpErrorCode::kColorsImportant},
      {8, 256, 256, 255, BmpErrorCode::kColorsImportant},
      {8, 256, 256, 300, BmpErrorCode::kColorsImportant},
      {24, 0, 0, 5, BmpErrorCode::kColorsImportant},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.tableEntries) +
                 " entries, biClrUsed " + std::to_string(c.colorsUsed) +
                 ", biClrImportant " + std::to_string(c.colorsImportant));
    BmpFields f = ValidBmp(c.bits, 3, 2);
    f.colorTable.assign(4 * c.tableEntries, 9);
    f.colorsUsed = c.colorsUsed;
    f.colorsImportant = c.colorsImportant;
    BmpInfo info{};
    BmpError error{};
    int32_t status = GetInfo(BuildBmp(f), &info, &error);
    EXPECT_EQ(status, c.want == BmpErrorCode::kOk ? 0 : -1);
    EXPECT_EQ(error.code, c.want)
        << "have " << BmpErrorName(error.code) << ", want " << BmpErrorName(c.want);
    // The value is the field that was refused.
    int64_t value = 0;
    if (c.want == BmpErrorCode::kColorsUsed) value = c.colorsUsed;
    if (c.want == BmpErrorCode::kColorsImportant) value = c.colorsImportant;
    EXPECT_EQ(error.value, value);
  }
}

// Every refusal, with what the record holds afterwards. The record starts
// with marker values so that untouched fields can be told apart.
TEST_F(ReaderTest, RefusesBadHeaders) {
  enum Filled { kNone, kSize, kFormat, kAll };
  struct Case {
    const char* name;
    std::function<void(BmpFields*)> mutate;
    BmpErrorCode want;
    int64_t value;
    Filled filled;
  };
  const Case kCases[] = {
      {"signature XY", [](BmpFields* f) { f->type = "XY"; }, BmpErrorCode::kSignature, 0, kNone},
      {"signature bm", [](BmpFields* f) { f->type = "bm"; }, BmpErrorCode::kSignature, 0, kNone},
      {"signature BZ", [](BmpFields* f) { f->type = "BZ"; }, BmpErrorCode::kSignature, 0, kNone},
      {"bfSize 0", [](BmpFields* f) { f->fileSize = 0; }, BmpErrorCode::kFileSize, 0, kNone},
      {"bfSize below bfOffBits", [](BmpFields* f) { f->fileSize = 53; },
       BmpErrorCode::kFileSize, 53, kNone},
      {"bfOffBits 53", [](BmpFields* f) { f->offBits = 53; }, BmpErrorCode::kPixelOffset, 53, kNone},
      {"bfOffBits 0", [](BmpFields* f) { f->offBits = 0; }, BmpErrorCode::kPixelOffset, 0, kNone},
      // bfSize and bfOffBits are unsigned: past 2^31 they are judged as
      // they stand, and a bfSize of 0 is refused as such whatever else fails.
      {"bfSize 0, bfOffBits 0", [](BmpFields* f) { f->fileSize = 0; f->offBits = 0; },
       BmpErrorCode::kFileSize, 0, kNone},
      {"bfSize 0, bfOffBits past 2^31",
       [](BmpFields* f) { f->fileSize = 0; f->offBits = 0x80000010u; },
       BmpErrorCode::kFileSize, 0, kNone},
      {"bfOffBits past 2^31, bfSize just below it",
       [](BmpFields* f) { f->offBits = 0x80000036u; f->fileSize = 0x80000035u; },
       BmpErrorCode::kFileSize, 0x80000035u, kNone},
      {"bfOffBits past 2^31 without the table it implies",
       [](BmpFields* f) { f->offBits = 0x80000036u; f->fileSize = 0xFFFFFFFFu; },
       BmpErrorCode::kColorsUsed, 0, kAll},
      {"biSize 12", [](BmpFields* f) { f->dibSize = 12; }, BmpErrorCode::kHeaderSize, 12, kNone},
      {"biSize 108", [](BmpFields* f) { f->dibSize = 108; }, BmpErrorCode::kHeaderSize, 108, kNone},
      {"biSize 124", [](BmpFields* f) { f->dibSize = 124; }, BmpErrorCode::kHeaderSize, 124, kNone},
      {"width 0", [](BmpFields* f) { f->width = 0; }, BmpErrorCode::kWidth, 0, kSize},
      {"negative width", [](BmpFields* f) { f->width = -2; }, BmpErrorCode::kWidth, -2, kSize},
      {"height 0", [](BmpFields* f) { f->height = 0; }, BmpErrorCode::kHeight, 0, kSize},
      {"height -2^31", [](BmpFields* f) { f->height = INT32_MIN; },
       BmpErrorCode::kHeight, INT32_MIN, kSize},
      {"biPlanes 0", [](BmpFields* f) { f->planes = 0; }, BmpErrorCode::kPlanes, 0, kSize},
      {"biPlanes 2", [](BmpFields* f) { f->planes = 2; }, BmpErrorCode::kPlanes, 2, kSize},
      {"4 bits", [](BmpFields* f) { f->bitCount = 4; }, BmpErrorCode::kBitCount, 4, kSize},
      {"16 bits", [](BmpFields* f) { f->bitCount = 16; }, BmpErrorCode::kBitCount, 16, kSize},
      // biBitCount is unsigned: named as the file holds it, not as -24 or -1.
      {"bit count 0xFFE8", [](BmpFields* f) { f->bitCount = 0xFFE8; },
       BmpErrorCode::kBitCount, 65512, kSize},
      {"bit count 0xFFFF", [](BmpFields* f) { f->bitCount = 0xFFFF; },
       BmpErrorCode::kBitCount, 65535, kSize},
      {"compression 1", [](BmpFields* f) { f->compression = 1; },
       BmpErrorCode::kCompression, 1, kFormat},
      {"compression 3", [](BmpFields* f) { f->compression = 3; },
       BmpErrorCode::kCompression, 3, kFormat},
      {"biClrUsed 1 without a table", [](BmpFields* f) { f->colorsUsed = 1; },
       BmpErrorCode::kColorsUsed, 1, kAll},
      {"biClrImportant 5", [](BmpFields* f) { f->colorsImportant = 5; },
       BmpErrorCode::kColorsImportant, 5, kAll},
      {"pixel area one byte short", [](BmpFields* f) { f->pixels.pop_back(); },
       BmpErrorCode::kTruncated, 0, kAll},
      {"no pixel area", [](BmpFields* f) { f->pixels.clear(); }, BmpErrorCode::kTruncated, 0, kAll},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BmpFields f = ValidBmp(24, 2, 2);
    f.xPelsPerMeter = 3937;  // just below 100 dpi
    c.mutate(&f);
    const BmpInfo marker{77, 88, 99, 111, 1.5f, 2.5f};
    BmpInfo info = marker;
    BmpError error{};
    EXPECT_EQ(GetInfo(BuildBmp(f), &info, &error), -1);
    EXPECT_EQ(error.code, c.want)
        << "have " << BmpErrorName(error.code) << ", want " << BmpErrorName(c.want);
    EXPECT_EQ(error.value, c.value);
    EXPECT_EQ(info.width, c.filled >= kSize ? f.width : marker.width);
    EXPECT_EQ(info.height, c.filled >= kSize ? f.height : marker.height);
    EXPECT_EQ(info.format, c.filled >= kFormat ? BmpFormat24Bit : marker.format);
    EXPECT_EQ(info.bytesPerLine, c.filled >= kFormat ? 8 : marker.bytesPerLine);
    EXPECT_EQ(info.resolutionX,
              c.filled >= kAll ? static_cast<float>(3937 / 39.37007874015748) : marker.resolutionX);
  }
}

// Every compression is refused at every depth, bit fields at 16 and 32 bits
// among them.
TEST_F(ReaderTest, RefusesEveryCompressionAtEveryDepth) {
  for (int bits : {1, 8, 24, 32}) {
    for (uint32_t compression : {1u, 2u, 3u, 4u, 5u, 6u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, compression " + std::to_string(compression));
      BmpFields f = ValidBmp(bits, 3, 2);
      f.compression = compression;
      BmpInfo info{};
      BmpError error{};
      EXPECT_EQ(GetInfo(BuildBmp(f), &info, &error), -1);
      EXPECT_EQ(error.code, BmpErrorCode::kCompression) << "have " << BmpErrorName(error.code);
      EXPECT_EQ(error.value, compression);
    }
  }
}

// A JPEG or PNG image in place of the rows is named by its compression
// whatever its bit count (0 in such files) and in the longer versions of the
// 40-byte header (52 to 124 bytes), which keep biCompression at the same
// offset; headers of other kinds (12, 16, 64 bytes: in the 64-byte one, 4 is
// run-length 24-bit) and a file that ends before the field keep their
// refusal.
TEST_F(ReaderTest, NamesJpegAndPngCompression) {
  for (uint32_t dibSize : {40u, 52u, 56u, 108u, 124u, 12u, 16u, 64u}) {
    for (uint16_t bits : {uint16_t{0}, uint16_t{24}}) {
      for (uint32_t compression : {4u, 5u}) {
        SCOPED_TRACE("biSize " + std::to_string(dibSize) + ", " + std::to_string(bits) +
                     " bits, compression " + std::to_string(compression));
        BmpFields f = ValidBmp(24, 2, 2);
        f.dibSize = dibSize;
        f.bitCount = bits;
        f.compression = compression;
        bool named = dibSize != 12 && dibSize != 16 && dibSize != 64;
        BmpInfo info{};
        BmpError error{};
        EXPECT_EQ(GetInfo(BuildBmp(f), &info, &error), -1);
        BmpErrorCode want = named ? BmpErrorCode::kCompression : BmpErrorCode::kHeaderSize;
        EXPECT_EQ(error.code, want)
            << "have " << BmpErrorName(error.code) << ", want " << BmpErrorName(want);
        EXPECT_EQ(error.value, named ? compression : dibSize);
        // Cut before the field: the refusal the fields before it give.
        std::vector<uint8_t> cut = BuildBmp(f);
        cut.resize(30);
        EXPECT_EQ(GetInfo(cut, &info, &error), -1);
        want = dibSize != 40 ? BmpErrorCode::kHeaderSize
                             : bits == 0 ? BmpErrorCode::kBitCount : BmpErrorCode::kTruncated;
        EXPECT_EQ(error.code, want)
            << "have " << BmpErrorName(error.code) << ", want " << BmpErrorName(want);
      }
    }
  }
}

// The size of the information header says which kind of BMP file it is, and
// the offsets are judged by the 40-byte kind: a file of another kind is named
// as such whatever else is wrong with its offsets, and the record is left
// as it was.
TEST_F(ReaderTest, NamesAnotherHeaderSizeBeforeTheOffsets) {
  struct Fault { const char* name; std::function<void(BmpFields*)> mutate; };
  const Fault kFaults[] = {
      {"no other fault", [](BmpFields*) {}},
      {"bfSize 0", [](BmpFields* f) { f->fileSize = 0; }},
      {"bfSize below bfOffBits", [](BmpFields* f) { f->fileSize = 20; }},
      // A 12-byte header with 24-bit pixels starts them at 14 + 12.
      {"bfOffBits 26", [](BmpFields* f) { f->offBits = 26; }},
      {"bfOffBits past 2^31",
       [](BmpFields* f) { f->offBits = 0x80000036u; f->fileSize = 0xFFFFFFFFu; }},
  };
  for (uint32_t dibSize : {12u, 108u, 124u}) {
    for (const Fault& fault : kFaults) {
      SCOPED_TRACE("biSize " + std::to_string(dibSize) + ", " + fault.name);
      BmpFields f = ValidBmp(24, 2, 2);
      f.dibSize = dibSize;
      fault.mutate(&f);
      const BmpInfo marker{77, 88, 99, 111, 1.5f, 2.5f};
      BmpInfo info = marker;
      BmpError error{};
      EXPECT_EQ(GetInfo(BuildBmp(f), &info, &error), -1);
      EXPECT_EQ(error.code, BmpErrorCode::kHeaderSize)
          << "have " << BmpErrorName(error.code) << ", want kHeaderSize";
      EXPECT_EQ(error.value, dibSize);
      EXPECT_EQ(std::memcmp(&info, &marker, sizeof info), 0);
    }
  }
}

// The colour table comes back entry by entry as the file holds it, as many
// entries as it has or as the caller has room for; a file that BmpGetInfo
// refuses gives its refusal and no entries. The stream form reads from the
// start whatever the stream's position.
TEST_F(ReaderTest, ColourTables) {
  struct Case {
    const char* name;
    int bits;
    uint32_t entries;     // in the file
    uint32_t colorsUsed;  // biClrUsed
    uint32_t capacity;
    uint32_t want;        // entries given back
  };
  const Case kCases[] = {
      {"8 bits, full table", 8, 256, 256, 256, 256},
      {"8 bits, biClrUsed 0", 8, 256, 0, 256, 256},
      {"8 bits, short table", 8, 16, 16, 256, 16},
      {"8 bits, no table", 8, 0, 0, 256, 0},
      {"8 bits, more entries than room", 8, 300, 300, 256, 256},
      {"1 bit, biClrUsed 0", 1, 2, 0, 256, 2},
      {"1 bit, one entry", 1, 1, 1, 256, 1},
      {"24 bits, no table", 24, 0, 0, 256, 0},
      {"24 bits, three entries", 24, 3, 3, 256, 3},
      {"room for two", 8, 256, 256, 2, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BmpFields f = ValidBmp(c.bits, 3, 2);
    f.colorTable = PatternBytes(4 * size_t{c.entries}, c.entries);
    f.colorsUsed = c.colorsUsed;
    std::string path = Write(BuildBmp(f));
    std::vector<BmpColor> table(c.capacity + 1, BmpColor{1, 2, 3, 4});
    uint32_t count = 99;
    BmpError error{};
    ASSERT_EQ(BmpGetColorTable(table.data(), c.capacity, &count, path.c_str(), &error), 0)
        << "have " << BmpErrorName(error.code);
    ASSERT_EQ(count, c.want);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = f.colorTable.data() + 4 * size_t{i};
      EXPECT_TRUE(table[i].blue == e[0] && table[i].green == e[1] && table[i].red == e[2] &&
                  table[i].reserved == e[3])
          << "entry " << i;
    }
    EXPECT_EQ(table[count].blue, 1) << "an entry past the count was written";

    std::FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(std::fseek(in, 61, SEEK_SET), 0);
    std::vector<BmpColor> again(c.capacity + 1, BmpColor{1, 2, 3, 4});
    uint32_t againCount = 0;
    EXPECT_EQ(BmpGetColorTableFromStream(again.data(), c.capacity, &againCount, in, &error), 0);
    EXPECT_EQ(againCount, count);
    EXPECT_EQ(std::memcmp(again.data(), table.data(), 4 * size_t{count}), 0);
    std::fclose(in);
  }

  BmpFields refused = ValidBmp(8, 3, 2);
  refused.dibSize = 124;
  BmpColor table[256];
  uint32_t count = 99;
  BmpError error{};
  EXPECT_EQ(BmpGetColorTable(table, 256, &count, Write(BuildBmp(refused)).c_str(), &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kHeaderSize) << "have " << BmpErrorName(error.code);
  EXPECT_EQ(count, 0u);
  count = 99;
  EXPECT_EQ(BmpGetColorTable(nullptr, 256, &count, "x.bmp", &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kNullArgument);
  EXPECT_EQ(count, 0u);
  count = 99;
  EXPECT_EQ(BmpGetColorTable(table, 256, &count, dir_.Path("missing.bmp").c_str(), &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kOpen);
  EXPECT_EQ(count, 0u);
  count = 99;
  EXPECT_EQ(BmpGetColorTableFromStream(table, 256, &count, nullptr, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kNullArgument);
  EXPECT_EQ(count, 0u);
}

// The reason for a compression names the method where the format has one.
TEST(ErrorText, CompressionsByName) {
  struct Case { int64_t value; const char* want; };
  const Case kCases[] = {
      {1, "unsupported compression 1 (RLE8)"},
      {2, "unsupported compression 2 (RLE4)"},
      {3, "unsupported compression 3 (bit fields)"},
      {4, "unsupported compression 4 (JPEG)"},
      {5, "unsupported compression 5 (PNG)"},
      {6, "unsupported compression 6 (alpha bit fields)"},
      {7, "unsupported compression 7"},
      {11, "unsupported compression 11"},
      {0xFFFFFFFF, "unsupported compression 4294967295"},
  };
  for (const Case& c : kCases) {
    BmpError error{BmpErrorCode::kCompression, c.value, 0};
    char text[128];
    EXPECT_STREQ(BmpErrorText(&error, text, sizeof text), c.want);
  }
}

// Every code has a name and a text of its own, and a short text buffer
// still gets a terminated prefix.
TEST(ErrorText, EveryCodeNamedAndDescribed) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < static_cast<int32_t>(BmpErrorCode::kCount); ++i) {
    BmpErrorCode code = static_cast<BmpErrorCode>(i);
    std::string name = BmpErrorName(code);
    EXPECT_EQ(name[0], 'k') << i;
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
    names.push_back(name);
    BmpError error{code, 7, 0};
    char text[128];
    EXPECT_GT(std::strlen(BmpErrorText(&error, text, sizeof text)), 0u) << name;
  }
  EXPECT_STREQ(BmpErrorName(static_cast<BmpErrorCode>(1000)), "unknown");
  EXPECT_STREQ(BmpErrorName(BmpErrorCode::kCount), "unknown");
  BmpError headerSize{BmpErrorCode::kHeaderSize, 124, 0};
  char text[128];
  EXPECT_STREQ(BmpErrorText(&headerSize, text, sizeof text),
               "unsupported header size 124, a version 5 header, which ImageMagick and GIMP "
               "write by default");
  // What the other sizes of the family are; any other is the number alone.
  const std::pair<int64_t, const char*> kKinds[] = {
      {12, "unsupported header size 12, an OS/2 1.x (core) header"},
      {16, "unsupported header size 16, a short OS/2 2.x header"},
      {52, "unsupported header size 52, a version 2 info header"},
      {56, "unsupported header size 56, a version 3 info header"},
      {64, "unsupported header size 64, an OS/2 2.x header"},
      {108, "unsupported header size 108, a version 4 header"},
      {41, "unsupported header size 41"},
      {0, "unsupported header size 0"},
      {-12, "unsupported header size -12"},
  };
  for (const auto& [size, want] : kKinds) {
    BmpError kind{BmpErrorCode::kHeaderSize, size, 0};
    EXPECT_STREQ(BmpErrorText(&kind, text, sizeof text), want);
  }
  char shortText[8];
  EXPECT_STREQ(BmpErrorText(&headerSize, shortText, sizeof shortText), "unsuppo");
  // The system's texts, whole and cut short like the others.
  for (int number : {ENOENT, EACCES, ENOSPC, EISDIR}) {
    BmpError open{BmpErrorCode::kOpen, 0, number};
    EXPECT_STREQ(BmpErrorText(&open, text, sizeof text), std::strerror(number));
    EXPECT_EQ(std::string(BmpErrorText(&open, shortText, sizeof shortText)),
              std::string(std::strerror(number)).substr(0, sizeof shortText - 1));
  }
}

// Header fields past the end read as zero; whatever test they then fail,
// the reason given is the short file.
TEST_F(ReaderTest, ShortFilesAreTruncated) {
  std::vector<uint8_t> whole = BuildBmp(ValidBmp(24, 2, 2));
  for (size_t length : {0u, 1u, 2u, 10u, 17u, 18u, 26u, 30u, 53u, 54u, 69u}) {
    SCOPED_TRACE("length " + std::to_string(length));
    std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<long>(length));
    BmpInfo info{};
    BmpError error{};
    EXPECT_EQ(GetInfo(bytes, &info, &error), -1);
    EXPECT_EQ(error.code, BmpErrorCode::kTruncated) << BmpErrorName(error.code);
  }
  // One byte that cannot begin a signature is not a BMP file at all.
  BmpInfo one{};
  BmpError why{};
  EXPECT_EQ(GetInfo({'x'}, &one, &why), -1);
  EXPECT_EQ(why.code, BmpErrorCode::kSignature) << BmpErrorName(why.code);
  // A file that ends after biSize leaves the cleared dimensions alone.
  BmpInfo info{};
  BmpError error{};
  EXPECT_EQ(GetInfo(std::vector<uint8_t>(whole.begin(), whole.begin() + 18), &info, &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kTruncated) << BmpErrorName(error.code);
  EXPECT_EQ(info.width, 0);
  EXPECT_EQ(info.height, 0);
  // One that ends after biBitCount has zeros for the rest: it fails only on
  // its missing rows, with the record filled in.
  GetInfo(std::vector<uint8_t>(whole.begin(), whole.begin() + 30), &info, &error);
  EXPECT_EQ(error.code, BmpErrorCode::kTruncated);
  EXPECT_EQ(info.format, BmpFormat24Bit);
  EXPECT_EQ(info.resolutionX, 0.0f);
}

// Headers whose sizes no 32-bit file or this address space can hold.
TEST_F(ReaderTest, RefusesImagesTooLarge) {
  struct Case { const char* name; int bits; int32_t width, height; BmpErrorCode want; };
  const Case kCases[] = {
      // 50000 x 150000 bytes is beyond what bfSize can state.
      {"50000 x 50000 at 24 bits", 24, 50000, 50000, BmpErrorCode::kTooLarge},
      {"row size beyond int32", 32, 536870912, 1, BmpErrorCode::kTooLarge},
      {"widest 8-bit row, tall", 8, INT32_MAX, 3, BmpErrorCode::kTooLarge},
      {"top-down, tallest", 8, 4, -INT32_MAX, BmpErrorCode::kTooLarge},
      // Fits the format and any address space: only the file is short.
      {"10000 x 10000 at 24 bits", 24, 10000, 10000, BmpErrorCode::kTruncated},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BmpFields f = ValidBmp(c.bits, 1, 1);
    f.width = c.width;
    f.height = c.height;
    BmpInfo info{};
    BmpError error{};
    EXPECT_EQ(GetInfo(BuildBmp(f), &info, &error), -1);
    EXPECT_EQ(error.code, c.want)
        << "have " << BmpErrorName(error.code) << ", want " << BmpErrorName(c.want);
  }
}

TEST_F(ReaderTest, ArgumentsAndOpenFailures) {
  BmpInfo info{};
  BmpError error{};
  EXPECT_EQ(BmpGetInfo(nullptr, "x.bmp", &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kNullArgument);
  EXPECT_EQ(BmpGetInfo(&info, nullptr), -1);
  EXPECT_EQ(BmpGetInfo(&info, dir_.Path("missing.bmp").c_str(), &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kOpen);
  EXPECT_EQ(error.sysErrno, ENOENT);
  // A directory opens on POSIX systems but cannot be read: a read error, not
  // a short file. The Windows C library does not open one.
  EXPECT_EQ(BmpGetInfo(&info, dir_.Path("").c_str(), &error), -1);
#ifdef _WIN32
  EXPECT_EQ(error.code, BmpErrorCode::kOpen) << "have " << BmpErrorName(error.code);
  EXPECT_EQ(error.sysErrno, EACCES);
#else
  EXPECT_EQ(error.code, BmpErrorCode::kRead) << "have " << BmpErrorName(error.code);
  EXPECT_EQ(error.sysErrno, EISDIR);
  uint8_t byte = 0;
  BmpInfo one{BmpFormat8Bit, 1, 1, 4, 0, 0};
  EXPECT_EQ(BmpLoadImage(&byte, &one, dir_.Path("").c_str(), &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kRead) << "have " << BmpErrorName(error.code);
  EXPECT_EQ(error.sysErrno, EISDIR);
#endif
}

class LoaderTest : public ReaderTest {
 protected:
  // Reads the headers and the pixels of `bytes` into a buffer whose bytes
  // start as `fill`.
  std::vector<uint8_t> Load(const std::vector<uint8_t>& bytes, BmpInfo* info,
                            uint8_t fill = 0xEE) {
    std::string path = Write(bytes);
    *info = BmpInfo{};
    EXPECT_EQ(BmpGetInfo(info, path.c_str()), 0);
    std::vector<uint8_t> buffer(GetImageSize(info), fill);
    BmpError error{};
    EXPECT_EQ(BmpLoadImage(buffer.data(), info, path.c_str(), &error), 0)
        << BmpErrorName(error.code);
    return buffer;
  }
};

TEST_F(LoaderTest, TurnsBottomUpBgrIntoTopDownRgb) {
  BmpFields f = ValidBmp(24, 2, 2);
  f.pixels = {
      1, 2, 3, 4, 5, 6, 0xA0, 0xA1,     // bottom row: BGR, BGR, padding
      11, 12, 13, 14, 15, 16, 0xB0, 0xB1,  // top row
  };
  BmpInfo info;
  std::vector<uint8_t> buffer = Load(BuildBmp(f), &info);
  const std::vector<uint8_t> want = {
      13, 12, 11, 16, 15, 14, 0xEE, 0xEE,  // padding keeps the caller's bytes
      3, 2, 1, 6, 5, 4, 0xEE, 0xEE,
  };
  EXPECT_EQ(buffer, want);
}

TEST_F(LoaderTest, NegativeHeightStoresTheTopRowFirst) {
  BmpFields f = ValidBmp(24, 1, -2);
  f.pixels = {1, 2, 3, 0, 4, 5, 6, 0};
  BmpInfo info;
  std::vector<uint8_t> buffer = Load(BuildBmp(f), &info);
  EXPECT_EQ(info.height, -2);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{3, 2, 1, 0xEE, 6, 5, 4, 0xEE}));
}

TEST_F(LoaderTest, ThirtyTwoBitPixelsKeepTheirFourthByte) {
  BmpFields f = ValidBmp(32, 2, 1);
  f.pixels = {10, 20, 30, 40, 50, 60, 70, 80};
  BmpInfo info;
  EXPECT_EQ(Load(BuildBmp(f), &info),
            (std::vector<uint8_t>{30, 20, 10, 40, 70, 60, 50, 80}));
}

TEST_F(LoaderTest, OneAndEightBitRowsArriveWholeWithPadding) {
  for (int bits : {1, 8}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    BmpFields f = ValidBmp(bits, 9, 3);  // row size 4 and 12
    BmpInfo info;
    std::vector<uint8_t> buffer = Load(BuildBmp(f), &info);
    size_t stride = static_cast<size_t>(info.bytesPerLine);
    for (size_t r = 0; r < 3; ++r) {
      std::vector<uint8_t> fileRow(f.pixels.begin() + static_cast<long>((2 - r) * stride),
                                   f.pixels.begin() + static_cast<long>((3 - r) * stride));
      std::vector<uint8_t> bufRow(buffer.begin() + static_cast<long>(r * stride),
                                  buffer.begin() + static_cast<long>((r + 1) * stride));
      EXPECT_EQ(bufRow, fileRow) << "row " << r;
    }
  }
}

TEST_F(LoaderTest, SkipsTheColourTableByOffset) {
  BmpFields f = ValidBmp(24, 1, 1);
  f.colorTable = {0xC0, 0xC1, 0xC2, 0xC3};  // bfOffBits 58
  f.pixels = {1, 2, 3, 0};
  BmpInfo info;
  EXPECT_EQ(Load(BuildBmp(f), &info), (std::vector<uint8_t>{3, 2, 1, 0xEE}));
}

TEST_F(LoaderTest, RefusesRecordsBeforeOpening) {
  std::string missing = dir_.Path("missing.bmp");
  uint8_t buffer[64] = {};
  struct Case { const char* name; BmpInfo info; BmpErrorCode want; int64_t value; };
  const Case kCases[] = {
      {"cleared record", {BmpFormatNone, 0, 0, 0, 0, 0}, BmpErrorCode::kWidth, 0},
      {"width 0", {BmpFormat8Bit, 0, 1, 4, 0, 0}, BmpErrorCode::kWidth, 0},
      {"height 0", {BmpFormat8Bit, 1, 0, 4, 0, 0}, BmpErrorCode::kHeight, 0},
      {"negative width", {BmpFormat8Bit, -1, 1, 4, 0, 0}, BmpErrorCode::kWidth, -1},
      {"height -2^31", {BmpFormat8Bit, 1, INT32_MIN, 4, 0, 0}, BmpErrorCode::kHeight,
       INT32_MIN},
      {"format 0", {BmpFormatNone, 4, 2, 4, 0, 0}, BmpErrorCode::kBitCount, 0},
      {"format 7", {7, 4, 2, 4, 0, 0}, BmpErrorCode::kBitCount, 0},
      {"stride below the row size", {BmpFormat24Bit, 2, 1, 4, 0, 0}, BmpErrorCode::kStride, 4},
      {"row size beyond int32", {BmpFormat32Bit, 536870912, 1, INT32_MAX, 0, 0},
       BmpErrorCode::kTooLarge, 0},
      // 70000 rows of 70000 bytes: no file that bfSize can describe.
      {"pixel area beyond 32 bits", {BmpFormat8Bit, 70000, 70000, 70000, 0, 0},
       BmpErrorCode::kTooLarge, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BmpError error{};
    EXPECT_EQ(BmpLoadImage(buffer, &c.info, missing.c_str(), &error), -1);
    EXPECT_EQ(error.code, c.want)
        << "have " << BmpErrorName(error.code) << ", want " << BmpErrorName(c.want);
    EXPECT_EQ(error.value, c.value);
  }
  BmpInfo info{BmpFormat8Bit, 1, 1, 4, 0, 0};
  BmpError error{};
  EXPECT_EQ(BmpLoadImage(nullptr, &info, missing.c_str(), &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kNullArgument);
  EXPECT_EQ(BmpLoadImage(buffer, &info, missing.c_str(), &error), -1);
  EXPECT_EQ(error.code, BmpErrorCode::kOpen);
  EXPECT_EQ(error.sysErrno, ENOENT);
}

// The file can change between the two calls: the loader checks its reads.
TEST_F(LoaderTest, RefusesAFileThatShrankOrMovedItsPixels) {
  BmpFields f = ValidBmp(8, 4, 4);
  std::vector<uint8_t> bytes = BuildBmp(f);
  std::string path = Write(bytes);
  BmpInfo info{};
  ASSERT_EQ(BmpGetInfo(&info, path.c_str()), 0);
  std::vector<uint8_t> buffer(16);

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>*)> change;
    BmpErrorCode want;
    int64_t value;
  };
  const Case kCases[] = {
      {"last row cut", [](std::vector<uint8_t>* b) { b->resize(b->size() - 1); },
       BmpErrorCode::kTruncated, 0},
      {"only the file header left", [](std::vector<uint8_t>* b) { b->resize(12); },
       BmpErrorCode::kTruncated, 0},
      {"bfOffBits 53", [](std::vector<uint8_t>* b) { PutLe32(b, 10, 53); },
       BmpErrorCode::kPixelOffset, 53},
      {"bfOffBits past the end", [](std::vector<uint8_t>* b) { PutLe32(b, 10, 1u << 30); },
       BmpErrorCode::kTruncated, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> changed = bytes;
    c.change(&changed);
    WriteFile(path, changed);
    BmpError error{};
    EXPECT_EQ(BmpLoadImage(buffer.data(), &info, path.c_str(), &error), -1);
    EXPECT_EQ(error.code, c.want)
        << "have " << BmpErrorName(error.code) << ", want " << BmpErrorName(c.want);
    EXPECT_EQ(error.value, c.value);
  }
  // bfOffBits 54 with the pixels right after the headers is a valid file.
  BmpFields direct = f;
  direct.colorTable.clear();
  WriteFile(path, BuildBmp(direct));
  EXPECT_EQ(BmpLoadImage(buffer.data(), &info, path.c_str()), 0);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4),
            std::vector<uint8_t>(f.pixels.end() - 4, f.pixels.end()));
}

// A record that is not the file's own (another file's, or one changed by
// the caller) is refused before a row is read: the buffer keeps its bytes.
// A wider stride than the row size is the caller's choice and is taken.
TEST_F(LoaderTest, RefusesARecordThatIsNotTheFiles) {
  std::string path = Write(BuildBmp(ValidBmp(24, 40, 40)));
  struct Case { const char* name; BmpInfo info; BmpErrorCode want; };
  const Case kCases[] = {
      {"another file's 3 x 2", {BmpFormat24Bit, 3, 2, 12, 0, 0},
       BmpErrorCode::kRecordMismatch},
      {"one pixel wider", {BmpFormat24Bit, 41, 40, 124, 0, 0}, BmpErrorCode::kRecordMismatch},
      {"one row fewer", {BmpFormat24Bit, 40, 39, 120, 0, 0}, BmpErrorCode::kRecordMismatch},
      {"top-down", {BmpFormat24Bit, 40, -40, 120, 0, 0}, BmpErrorCode::kRecordMismatch},
      {"8 bits", {BmpFormat8Bit, 40, 40, 120, 0, 0}, BmpErrorCode::kRecordMismatch},
      {"32 bits", {BmpFormat32Bit, 40, 40, 160, 0, 0}, BmpErrorCode::kRecordMismatch},
      {"stride below the row size", {BmpFormat24Bit, 40, 40, 119, 0, 0}, BmpErrorCode::kStride},
      {"its own record, a wider stride", {BmpFormat24Bit, 40, 40, 128, 0, 0}, BmpErrorCode::kOk},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buffer(40 * 160, 0xEE);
    BmpError error{};
    EXPECT_EQ(BmpLoadImage(buffer.data(), &c.info, path.c_str(), &error),
              c.want == BmpErrorCode::kOk ? 0 : -1);
    EXPECT_EQ(error.code, c.want)
        << "have " << BmpErrorName(error.code) << ", want " << BmpErrorName(c.want);
    if (c.want != BmpErrorCode::kOk) {
      EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xEE), 40 * 160);
    }
  }
  BmpError mismatch{BmpErrorCode::kRecordMismatch, 0, 0};
  char text[128];
  EXPECT_STREQ(BmpErrorText(&mismatch, text, sizeof text),
               "image record does not match the file's headers");
}

// Rows short and long beside the size below which the loader reads through
// a stream buffer (4096 bytes), images of many rows and of few, in either
// row order: the buffer holds the top row first, red first, 24-bit padding
// as the caller left it, 1- and 8-bit rows whole.
TEST_F(LoaderTest, EveryRowSizeLoads) {
  struct Case { int bits; int32_t width, height; };
  const Case kCases[] = {
      {24, 1364, 5},  {24, 1365, 5},   {24, 3001, -97}, {24, 1, 70000},
      {32, 1023, 4},  {32, 1024, 4},   {32, 70000, 3},  {8, 4092, 130},
      {8, 4093, 3},   {8, 300000, -3}, {8, 5, 9},       {1, 32736, 4},
      {1, 32737, 3},  {1, 1001, 3000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.width) + " x " +
                 std::to_string(c.height));
    BmpFields f = ValidBmp(c.bits, c.width, c.height);
    BmpInfo info;
    std::vector<uint8_t> buffer = Load(BuildBmp(f), &info, 0xEE);
    size_t rows = static_cast<size_t>(std::abs(c.height));
    size_t stride = RowSize(c.bits, c.width);
    size_t pixelSize = static_cast<size_t>(c.bits) / 8;
    size_t width = static_cast<size_t>(c.width);
    std::vector<uint8_t> want;
    for (size_t r = 0; r < rows; ++r) {
      size_t k = c.height > 0 ? rows - 1 - r : r;  // the file row that fills row r
      std::vector<uint8_t> row(f.pixels.begin() + static_cast<ptrdiff_t>(k * stride),
                               f.pixels.begin() + static_cast<ptrdiff_t>((k + 1) * stride));
      if (pixelSize >= 3) {
        for (size_t i = 0; i < width; ++i) std::swap(row[pixelSize * i], row[pixelSize * i + 2]);
      }
      if (pixelSize == 3) {
        std::fill(row.begin() + static_cast<ptrdiff_t>(3 * width), row.end(), 0xEE);
      }
      want.insert(want.end(), row.begin(), row.end());
    }
    EXPECT_TRUE(buffer == want);
  }
}

}  // namespace
