// SPDX-License-Identifier: MIT
// The tool's own units: the negation of a row, the image buffer and the
// escaping of paths in messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <bmp/bmp.h>

#include "bmp_builder.h"
#include "negate.h"
#include "pixel_buffer.h"
#include "printable.h"

namespace {

constexpr size_t kGuard = 16;  // bytes either side that NegateRow may not touch

// What NegateRow must do, a byte at a time: complement the pixel bytes,
// skip the fourth byte of a 32-bit pixel and every padding byte.
std::vector<uint8_t> Negated(std::vector<uint8_t> row, size_t at, size_t bits,
                             size_t width) {
  size_t pixelBytes = bits == 1 ? (width + 7) / 8 : width * bits / 8;
  for (size_t i = 0; i < pixelBytes; ++i) {
    if (bits == 32 && i % 4 == 3) continue;
    row[at + i] = static_cast<uint8_t>(~row[at + i]);
  }
  return row;
}

BmpInfo Record(int32_t format, size_t width) {
  BmpInfo info{};
  info.format = format;
  info.width = static_cast<int32_t>(width);
  info.height = 1;
  info.bytesPerLine = GetBytesPerLine(&info);
  return info;
}

struct Format { int32_t code; size_t bits; };
const Format kFormats[] = {{BmpFormat1Bit, 1}, {BmpFormat8Bit, 8},
                           {BmpFormat24Bit, 24}, {BmpFormat32Bit, 32}};

// Every width up to a few words and some long rows, at start addresses of
// every alignment class.
TEST(NegateRow, ComplementsPixelBytesOnly) {
  std::vector<size_t> widths;
  for (size_t n = 1; n <= 40; ++n) widths.push_back(n);
  widths.insert(widths.end(), {255, 256, 257, 1000, 1001, 1003});
  for (const Format& f : kFormats) {
    for (size_t width : widths) {
      for (size_t offset = 0; offset < 8; offset += 3) {
        SCOPED_TRACE("bits " + std::to_string(f.bits) + ", width " +
                     std::to_string(width) + ", offset " + std::to_string(offset));
        BmpInfo info = Record(f.code, width);
        size_t stride = static_cast<size_t>(info.bytesPerLine);
        std::vector<uint8_t> row = PatternBytes(stride + 2 * kGuard, 3);
        std::vector<uint8_t> want = Negated(row, kGuard + offset, f.bits, width);
        NegateRow(row.data() + kGuard + offset, &info);
        EXPECT_EQ(row, want);
      }
    }
  }
}

// Rows whose length the compiler sees, as when the negation is inlined
// into a caller with a fixed record: an index that could leave the row
// then shows up as a build warning at -O2 and above (the record is built
// here without a call, so that its fields stay known constants).
template <int32_t kFormat, size_t kBits, size_t kWidth>
void ExpectFixedRowNegated() {
  SCOPED_TRACE("bits " + std::to_string(kBits) + ", width " + std::to_string(kWidth));
  constexpr size_t kRowSize = ((kBits == 1 ? (kWidth + 7) / 8 : kWidth * kBits / 8) + 3) / 4 * 4;
  const BmpInfo info{kFormat, static_cast<int32_t>(kWidth), 1, static_cast<int32_t>(kRowSize),
                     0.0f, 0.0f};
  uint8_t row[kRowSize + 2 * kGuard];
  std::vector<uint8_t> before = PatternBytes(sizeof row, 5);
  std::memcpy(row, before.data(), sizeof row);
  NegateRow(row + kGuard, &info);
  EXPECT_EQ(std::vector<uint8_t>(row, row + sizeof row), Negated(before, kGuard, kBits, kWidth));
}

TEST(NegateRow, FixedRowLengths) {
  ExpectFixedRowNegated<BmpFormat8Bit, 8, 16>();
  ExpectFixedRowNegated<BmpFormat8Bit, 8, 13>();
  ExpectFixedRowNegated<BmpFormat24Bit, 24, 8>();
  ExpectFixedRowNegated<BmpFormat32Bit, 32, 4>();
  ExpectFixedRowNegated<BmpFormat32Bit, 32, 7>();
  ExpectFixedRowNegated<BmpFormat1Bit, 1, 17>();
}

// The whole buffer: every row at its stride (here with slack beyond the
// row size, whose bytes stay), at every depth and with long rows.
TEST(NegateImage, NegatesEveryRowAtItsStride) {
  for (const Format& f : kFormats) {
    for (size_t width : {size_t{1}, size_t{5}, size_t{1001}}) {
      SCOPED_TRACE("bits " + std::to_string(f.bits) + ", width " + std::to_string(width));
      BmpInfo info = Record(f.code, width);
      info.bytesPerLine += 8;
      info.height = 3;
      size_t stride = static_cast<size_t>(info.bytesPerLine);
      std::vector<uint8_t> image = PatternBytes(3 * stride, 7);
      std::vector<uint8_t> want = image;
      for (size_t r = 0; r < 3; ++r) want = Negated(want, r * stride, f.bits, width);
      NegateImage(image.data(), image.size(), &info);
      EXPECT_EQ(image, want);
    }
  }
}

// Palette sources: each row's pixel bytes against values worked out by hand
// from the source's table, under the writer's grey ramp and black-then-white
// tables. Two rows at a stride with slack, whose bytes past the pixels
// (padding and slack) must stay.
TEST(PaletteNegation, NegativeOfTheColours) {
  const BmpColor kBlack{0, 0, 0, 0}, kWhite{255, 255, 255, 0};
  std::vector<BmpColor> ramp, shuffled;
  for (uint32_t v = 0; v < 256; ++v) {
    uint8_t g = static_cast<uint8_t>(v);
    uint8_t s = static_cast<uint8_t>((v * 17 + 5) % 256);  // a permutation of 0..255
    ramp.push_back(BmpColor{g, g, g, 0});
    shuffled.push_back(BmpColor{s, s, s, 0});
  }
  struct Case {
    const char* name;
    int32_t format;
    std::vector<BmpColor> table;
    std::vector<uint8_t> pixels;  // a row's pixel bytes
    std::vector<uint8_t> want;
    bool complement;  // the plain complement, as for the writer's own tables
  };
  const Case kCases[] = {
      {"grey ramp in order", BmpFormat8Bit, ramp, {0, 1, 100, 254, 255}, {255, 254, 155, 1, 0},
       true},
      // Entry v is grey (17 v + 5) mod 256: 5, 22, 39, ..., 244 at 255.
      {"grey ramp shuffled", BmpFormat8Bit, shuffled, {0, 1, 2, 90, 255},
       {250, 233, 216, 0, 11}, false},
      // Red 76, green 150, blue 29, white 255; (30, 20, 10) is 22.35 and
      // (1, 1, 0) 0.886, which rounds to 1.
      {"colour palette", BmpFormat8Bit,
       {{0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}, kWhite, {10, 20, 30, 0}, {0, 1, 1, 0}},
       {0, 1, 2, 3, 4, 5}, {179, 105, 226, 0, 233, 254}, false},
      {"index beyond a short table", BmpFormat8Bit, {kWhite, kBlack},
       {0, 1, 2, 200, 255}, {0, 255, 253, 55, 0}, false},
      {"8 bits, no table", BmpFormat8Bit, {}, {0, 7, 255, 1, 2}, {255, 248, 0, 254, 253}, true},
      // At 1 bit each colour becomes the one of black and white nearer to
      // its negative (white for Y <= 127), the lighter black and the other
      // white where both are used and would come out alike; the writer's
      // own table and white then black keep today's bytes.
      {"1 bit, black first", BmpFormat1Bit, {kBlack, kWhite}, {0x5A, 0xF0}, {0xA5, 0x0F}, true},
      {"1 bit, white first", BmpFormat1Bit, {kWhite, kBlack}, {0x5A, 0xF0}, {0x5A, 0xF0}, false},
      // Yellow 226 against blue 29: black and white.
      {"1 bit, yellow then blue", BmpFormat1Bit, {{0, 255, 255, 0}, {255, 0, 0, 0}},
       {0x5A, 0xF0}, {0x5A, 0xF0}, false},
      {"1 bit, blue then yellow", BmpFormat1Bit, {{255, 0, 0, 0}, {0, 255, 255, 0}},
       {0x5A, 0xF0}, {0xA5, 0x0F}, true},
      // Two equal colours used both: no lightness to tell them, all black.
      {"1 bit, two equal white entries, both used", BmpFormat1Bit, {kWhite, kWhite},
       {0x5A, 0xF0}, {0x00, 0x00}, false},
      // An all-white picture with the table white, white: black, whichever
      // index it uses; the unused low bits of the last byte (here the last
      // three) neither count as a use nor stop the byte being kept or
      // complemented whole.
      {"1 bit, two equal white entries, index 0 alone", BmpFormat1Bit, {kWhite, kWhite},
       {0x00, 0x07}, {0x00, 0x07}, false},
      {"1 bit, two equal white entries, index 1 alone", BmpFormat1Bit, {kWhite, kWhite},
       {0xFF, 0xF8}, {0x00, 0x07}, true},
      // A single-colour picture with an unused black entry: dark red
      // (139, 0, 0) is 42, its negative light; 50 % grey (127) is white,
      // 128 black.
      {"1 bit, dark red and an unused black", BmpFormat1Bit, {{0, 0, 139, 0}, kBlack},
       {0x00, 0x00}, {0xFF, 0xFF}, true},
      {"1 bit, 50 % grey and an unused black", BmpFormat1Bit, {{127, 127, 127, 0}, kBlack},
       {0x00, 0x00}, {0xFF, 0xFF}, true},
      {"1 bit, grey 128 and an unused black", BmpFormat1Bit, {{128, 128, 128, 0}, kBlack},
       {0x00, 0x00}, {0x00, 0x00}, false},
      // Index 1 beyond a one-entry table is the writer's white.
      {"1 bit, one white entry, index 0 alone", BmpFormat1Bit, {kWhite}, {0x00, 0x00},
       {0x00, 0x00}, false},
      {"1 bit, one white entry, both used", BmpFormat1Bit, {kWhite}, {0x5A, 0xF0}, {0x00, 0x00},
       false},
      {"1 bit, one black entry, both used", BmpFormat1Bit, {kBlack}, {0x5A, 0xF0}, {0xA5, 0x0F},
       true},
      {"1 bit, no table", BmpFormat1Bit, {}, {0x5A, 0xF0}, {0xA5, 0x0F}, true},
      // Two light colours (255, 200), two dark ones (0, 60): both used, the
      // lighter becomes black; with one of them unused, each is judged
      // alone.
      {"1 bit, two light colours, both used", BmpFormat1Bit, {kWhite, {200, 200, 200, 0}},
       {0x5A, 0xF0}, {0x5A, 0xF0}, false},
      {"1 bit, two dark colours, both used", BmpFormat1Bit, {kBlack, {60, 60, 60, 0}},
       {0x5A, 0xF0}, {0xA5, 0x0F}, true},
      // Red (255, 0, 0) and grey 76 are both 76: of one lightness, index 1
      // counts as the lighter, whichever colour it has, and becomes black,
      // which is the complement. Two entries that differ only in the
      // fourth byte are one colour.
      {"1 bit, red then a grey of its lightness, both used", BmpFormat1Bit,
       {{0, 0, 255, 0}, {76, 76, 76, 0}}, {0x5A, 0xF0}, {0xA5, 0x0F}, true},
      {"1 bit, a grey then red of its lightness, both used", BmpFormat1Bit,
       {{76, 76, 76, 0}, {0, 0, 255, 0}}, {0x5A, 0xF0}, {0xA5, 0x0F}, true},
      {"1 bit, yellow then a grey of its lightness, both used", BmpFormat1Bit,
       {{0, 255, 255, 0}, {226, 226, 226, 0}}, {0x5A, 0xF0}, {0xA5, 0x0F}, true},
      {"1 bit, white entries apart in the fourth byte, both used", BmpFormat1Bit,
       {kWhite, {255, 255, 255, 7}}, {0x5A, 0xF0}, {0x00, 0x00}, false},
      {"1 bit, red then a grey of its lightness, index 0 alone", BmpFormat1Bit,
       {{0, 0, 255, 0}, {76, 76, 76, 0}}, {0x00, 0x00}, {0xFF, 0xFF}, true},
      {"1 bit, two light colours, index 1 alone", BmpFormat1Bit, {kWhite, {200, 200, 200, 0}},
       {0xFF, 0xF8}, {0x00, 0x07}, true},
      {"1 bit, two dark colours, index 0 alone", BmpFormat1Bit, {kBlack, {60, 60, 60, 0}},
       {0x00, 0x00}, {0xFF, 0xFF}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t width = c.format == BmpFormat1Bit ? 8 * c.pixels.size() - 3 : c.pixels.size();
    BmpInfo info = Record(c.format, width);
    info.height = 2;
    info.bytesPerLine += 4;
    size_t stride = static_cast<size_t>(info.bytesPerLine);
    std::vector<uint8_t> image = PatternBytes(2 * stride, 9);
    std::vector<uint8_t> want = image;
    for (size_t r = 0; r < 2; ++r) {
      ptrdiff_t at = static_cast<ptrdiff_t>(r * stride);
      std::copy(c.pixels.begin(), c.pixels.end(), image.begin() + at);
      std::copy(c.want.begin(), c.want.end(), want.begin() + at);
    }
    // The tool's order: which indices the rows use, then the map.
    IndexUse use = OneBitIndexUse(image.data(), image.size(), &info);
    IndexMap map = PaletteNegation(c.format, c.table.data(),
                                   static_cast<uint32_t>(c.table.size()), use);
    EXPECT_EQ(map.complement, c.complement);
    NegateImage(image.data(), image.size(), &info, map);
    EXPECT_EQ(image, want);
  }
  // Other depths are complemented whatever table the file has.
  IndexMap colour = PaletteNegation(BmpFormat24Bit, shuffled.data(), 256, IndexUse{true, true});
  EXPECT_TRUE(colour.complement);
}

// The vector lookup against the table a byte at a time: every byte value
// in every lane, for maps of every shape (a permutation, constant runs, the
// complement), lengths around the 16-byte step, at every alignment class,
// and nothing touched outside the run.
TEST(MapBytes, MatchesTheTableByteForByte) {
  std::vector<IndexMap> maps(3);
  std::vector<uint8_t> shuffled = PatternBytes(256, 5);
  for (uint32_t v = 0; v < 256; ++v) {
    maps[0].to[v] = shuffled[v];
    maps[1].to[v] = static_cast<uint8_t>(v < 100 ? 7 : v < 200 ? 0xFF : v ^ 0x80);
    maps[2].to[v] = static_cast<uint8_t>(255 - v);
  }
  const MapKernel kKernels[] = {MapKernel::kScalar, MapKernel::kSsse3, MapKernel::kAvx2,
                                MapKernel::kVbmi};
  const size_t kCounts[] = {0, 1, 15, 16, 17, 31, 33, 63, 64, 65, 256, 1000, 4099};
  for (MapKernel kernel : kKernels) {
    for (size_t m = 0; m < maps.size(); ++m) {
      for (size_t count : kCounts) {
        for (size_t at = 0; at < 16; at += 5) {
          SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(kernel)) + ", map " +
                       std::to_string(m) + ", count " + std::to_string(count) + ", offset " +
                       std::to_string(at));
          std::vector<uint8_t> bytes =
              PatternBytes(count + at + kGuard, static_cast<uint32_t>(count));
          // Every value in every lane of a step: each run of 256 bytes is
          // 0..255 turned one place further.
          for (size_t i = 0; i < count; ++i) bytes[at + i] = static_cast<uint8_t>(i + i / 256);
          std::vector<uint8_t> want = bytes;
          for (size_t i = 0; i < count; ++i) want[at + i] = maps[m].to[want[at + i]];
          MapBytesWith(bytes.data() + at, count, maps[m], kernel);
          EXPECT_EQ(bytes, want);
        }
      }
    }
  }
}

// Which indices a 1-bit picture uses: the width's bits of every row, not
// the unused low bits of a row's last byte, nor its padding or slack
// (filled with 0xA5 here, which holds both), nor a partial last row.
TEST(OneBitIndexUse, OnlyPixelBitsCount) {
  struct Case {
    const char* name;
    size_t width;
    std::vector<std::vector<uint8_t>> rows;  // each row's pixel bytes
    bool zero, one;
  };
  const Case kCases[] = {
      {"13 wide, zeros, unused bits set", 13, {{0x00, 0x07}}, true, false},
      {"13 wide, ones, unused bits clear", 13, {{0xFF, 0xF8}}, false, true},
      {"13 wide, ones, unused bits set", 13, {{0xFF, 0xFF}}, false, true},
      {"13 wide, the last pixel in the second row", 13, {{0x00, 0x00}, {0x00, 0x08}}, true, true},
      {"13 wide, the bit after the last pixel", 13, {{0x00, 0x00}, {0x00, 0x04}}, true, false},
      {"8 wide, ones", 8, {{0xFF}, {0xFF}}, false, true},
      {"1 wide, one", 1, {{0x80}}, false, true},
      {"1 wide, zero", 1, {{0x7F}}, true, false},
      {"40 wide, one zero in the last whole byte", 40, {{0xFF, 0xFF, 0xFF, 0xFF, 0xFE}}, true,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BmpInfo info = Record(BmpFormat1Bit, c.width);
    info.bytesPerLine += 4;
    size_t stride = static_cast<size_t>(info.bytesPerLine);
    std::vector<uint8_t> image(c.rows.size() * stride + stride / 2, 0xA5);
    for (size_t r = 0; r < c.rows.size(); ++r) {
      std::copy(c.rows[r].begin(), c.rows[r].end(),
                image.begin() + static_cast<ptrdiff_t>(r * stride));
    }
    IndexUse use = OneBitIndexUse(image.data(), image.size(), &info);
    EXPECT_EQ(use.zero, c.zero);
    EXPECT_EQ(use.one, c.one);
  }
}

// Both allocators, the pre-faulted mapping where the system has it and the
// plain new[] it falls back to, give a whole writable buffer, on either side
// of the size where the mapping begins.
TEST(PixelBuffer, EitherWay) {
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

// A buffer there is no memory for is a null holder, not an exception, from
// either allocator: no system has nearly SIZE_MAX bytes to give. The size
// is read at run time, as the tool's is, so that the compiler does not
// refuse it, and the pointer is stored where the compiler must keep it, as
// the tool's buffer is used: clang may otherwise leave out an allocation
// whose result is only tested and freed, and take it as a success.
TEST(PixelBuffer, NoMemoryIsNull) {
  volatile size_t huge = SIZE_MAX - 4095;
  for (bool prefault : {false, true}) {
    SCOPED_TRACE("prefault " + std::to_string(prefault));
    PixelBuffer buffer = AllocatePixels(huge, prefault);
    uint8_t* volatile got = buffer.get();
    EXPECT_EQ(got, nullptr);
  }
}

// The UTF-8 bytes of `codePoint`.
std::string Utf8(uint32_t codePoint) {
  std::string out;
  auto put = [&out](uint32_t byte) { out += static_cast<char>(byte); };
  if (codePoint < 0x80) {
    put(codePoint);
  } else if (codePoint < 0x800) {
    put(0xC0 | codePoint >> 6);
    put(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    put(0xE0 | codePoint >> 12);
    put(0x80 | (codePoint >> 6 & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  } else {
    put(0xF0 | codePoint >> 18);
    put(0x80 | (codePoint >> 12 & 0x3F));
    put(0x80 | (codePoint >> 6 & 0x3F));
    put(0x80 | (codePoint & 0x3F));
  }
  return out;
}

// Each byte of `bytes` as \xHH.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    static const char kDigits[] = "0123456789abcdef";
    const auto b = static_cast<unsigned char>(c);
    out += "\\x";
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Every code point, between two letters: the C0 controls and DEL, the C1
// controls and the two separators are escaped byte by byte (three C0
// controls by name), every other character is kept as it is.
TEST(Printable, EveryCodePoint) {
  std::string wrong;
  int wrongCount = 0;
  for (uint32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // surrogates are not characters
    const std::string bytes = Utf8(c);
    std::string shown = bytes;
    if (c == '\n') {
      shown = "\\n";
    } else if (c == '\t') {
      shown = "\\t";
    } else if (c == '\r') {
      shown = "\\r";
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 ||
               c == 0x2029) {
      shown = Hex(bytes);
    }
    if (Printable(("a" + bytes + "b").c_str()) != "a" + shown + "b" && wrongCount++ < 10) {
      wrong += " U+" + Hex(Utf8(c));
    }
  }
  EXPECT_EQ(wrongCount, 0) << "escaped wrongly:" << wrong;
  EXPECT_EQ(Printable(""), "''");
}

// Bytes that are not UTF-8 are each escaped, and a valid character after
// them is kept.
TEST(Printable, BytesThatAreNotUtf8) {
  struct Case { const char* name; std::string bytes; };
  const Case kCases[] = {
      {"continuation bytes alone", "\x80\xbf"},
      {"lead bytes that start nothing", "\xc0\xc1\xf5\xf8\xfe\xff"},
      {"overlong forms", "\xc0\xaf\xe0\x80\xaf\xe0\x9f\xbf\xf0\x80\x80\xaf\xf0\x8f\xbf\xbf"},
      {"surrogates", "\xed\xa0\x80\xed\xbf\xbf"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80\xf7\xbf\xbf\xbf"},
      {"a sequence cut by a letter", "\xe2\x82x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string want;
    for (char b : c.bytes) want += b == 'x' ? std::string("x") : Hex(std::string(1, b));
    EXPECT_EQ(Printable(("a" + c.bytes + "\xce\xbb").c_str()), "a" + want + "\xce\xbb");
  }
  EXPECT_EQ(Printable("a\xe2\x82"), "a\\xe2\\x82") << "a sequence cut by the end";
}

}  // namespace
