// SPDX-License-Identifier: MIT
// make_corpus.cpp - writes the fuzzer's seed corpus: small files of every
// depth and layout the codec reads, and a few that it refuses, built with
// the same field-by-field builder as the tests; and recipes for the
// fuzzer's generated images, with rows of every length the codec treats
// apart and saves cut short by a file-size limit.
//
//   build/fuzz/bmp_make_corpus fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bmp_builder.h"

namespace {

// Recipe flags above the depth code, as the fuzzer reads them.
enum RecipeFlags : uint8_t {
  kBottomUp = 0,
  kTopDown = 4,
  kColorsUsed0 = 8,
  kLimitWrites = 16,
};

// Spoilt records, as the fuzzer numbers them.
enum RecipeSpoil : uint8_t {
  kNegativeWidth = 1,
  kLowestHeight = 2,
  kStrideBelowRow = 3,
  kRowsPastBfSize = 4,
};

// "#G", the flags with the depth code (0 to 3 for 1, 8, 24, 32 bits) in the
// low two bits, width - 1 in three bytes, height - 1 in two, the limit in
// four, the spoilt record in one, then a few pixel bytes for the fuzzer to
// repeat.
std::vector<uint8_t> Recipe(int bits, uint8_t flags, uint32_t width,
                            uint32_t height, uint32_t limit = 0,
                            uint8_t spoil = 0) {
  uint8_t depth = bits == 1 ? 0 : bits == 8 ? 1 : bits == 24 ? 2 : 3;
  uint32_t w = width - 1;
  uint32_t h = height - 1;
  return {'#', 'G', static_cast<uint8_t>(flags | depth),
          static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
          static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8),
          static_cast<uint8_t>(limit), static_cast<uint8_t>(limit >> 8),
          static_cast<uint8_t>(limit >> 16), static_cast<uint8_t>(limit >> 24),
          spoil, 0x00, 0x5A, 0xFF, 0x81, 0x13};
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> Seeds() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  auto add = [&seeds](const std::string& name, const BmpFields& f) {
    seeds.emplace_back(name + ".bmp", BuildBmp(f));
  };

  // Every depth at widths with and without row padding, both row orders.
  for (int bits : {1, 8, 24, 32}) {
    std::string depth = std::to_string(bits) + "bit";
    for (int32_t width : {1, 3, 5, 33}) {
      add(depth + "-w" + std::to_string(width) + "-h3", ValidBmp(bits, width, 3));
    }
    add(depth + "-w5-topdown", ValidBmp(bits, 5, -3));
  }

  // biClrUsed 0 with a full table, with and without biClrImportant.
  for (int bits : {1, 8}) {
    BmpFields f = ValidBmp(bits, 7, 2);
    f.colorsUsed = 0;
    add(std::to_string(bits) + "bit-clrused0", f);
    f.colorsImportant = bits == 1 ? 2 : 256;
    add(std::to_string(bits) + "bit-clrused0-important", f);
  }

  // An 8-bit file without a colour table: biClrUsed 0 matches no room.
  BmpFields noTable = ValidBmp(8, 3, 2);
  noTable.colorTable.clear();
  add("8bit-no-table", noTable);

  // A 24-bit file with a one-entry table that the loader skips.
  BmpFields oneEntry = ValidBmp(24, 2, 2);
  oneEntry.colorTable = {1, 2, 3, 0};
  add("24bit-one-colour", oneEntry);

  // The other signatures and odd but accepted header values.
  BmpFields other = ValidBmp(24, 3, 2);
  other.type = "CI";
  other.fileSize = 54;  // bfSize may understate the file down to bfOffBits
  add("24bit-signature-ci", other);
  BmpFields res = ValidBmp(32, 2, 2);
  res.xPelsPerMeter = -394;
  res.yPelsPerMeter = 10000000;
  add("32bit-resolutions", res);
  res.xPelsPerMeter = 0;
  res.yPelsPerMeter = INT32_MAX;
  add("32bit-resolution-max", res);

  // Files that end early: after biBitCount, in the middle of a row.
  std::vector<uint8_t> header = BuildBmp(ValidBmp(24, 1, 1));
  header.resize(30);
  seeds.emplace_back("24bit-ends-after-bitcount.bmp", header);
  std::vector<uint8_t> cut = BuildBmp(ValidBmp(8, 9, 4));
  cut.resize(cut.size() - 5);
  seeds.emplace_back("8bit-cut-in-row.bmp", cut);

  // Headers that claim more than any file holds.
  BmpFields huge = ValidBmp(24, 1, 1);
  huge.width = 50000;
  huge.height = 50000;
  huge.pixels.clear();
  add("24bit-claims-50000x50000", huge);
  huge.bitCount = 32;
  huge.width = INT32_MAX;
  huge.height = -INT32_MAX;
  add("32bit-claims-overflow", huge);

  // Variants that are refused.
  BmpFields rle = ValidBmp(8, 4, 2);
  rle.compression = 1;
  add("8bit-compression-1", rle);
  BmpFields bits16 = ValidBmp(24, 2, 2);
  bits16.bitCount = 16;
  add("16bit", bits16);
  BmpFields v5 = ValidBmp(24, 2, 2);
  v5.dibSize = 124;
  add("header-size-124", v5);

  // Recipes: rows of 4 KiB and more, which are read without a stream
  // buffer, and rows longer than the writer's 256 KiB blocks.
  seeds.emplace_back("recipe-8bit-row-5000.recipe", Recipe(8, kTopDown, 5000, 3));
  seeds.emplace_back("recipe-1bit-long-row.recipe", Recipe(1, kColorsUsed0, 2200000, 1));
  seeds.emplace_back("recipe-8bit-long-row.recipe", Recipe(8, kBottomUp, 300000, 1));
  seeds.emplace_back("recipe-24bit-long-row.recipe", Recipe(24, kBottomUp, 100000, 1));
  seeds.emplace_back("recipe-32bit-long-row.recipe", Recipe(32, kTopDown, 70000, 1));
  // Saves cut short: in the header, in a block of short rows, in a long row.
  seeds.emplace_back("recipe-1bit-limit-header.recipe", Recipe(1, kLimitWrites, 33, 3, 10));
  seeds.emplace_back("recipe-8bit-limit-block.recipe", Recipe(8, kLimitWrites, 1000, 50, 4078));
  seeds.emplace_back("recipe-24bit-limit-row.recipe",
                     Recipe(24, kLimitWrites, 100000, 1, 150000));
  // Records spoilt in one field, which the loader and the writer refuse.
  seeds.emplace_back("recipe-8bit-negative-width.recipe",
                     Recipe(8, kBottomUp, 7, 2, 0, kNegativeWidth));
  seeds.emplace_back("recipe-24bit-lowest-height.recipe",
                     Recipe(24, kTopDown, 5, 3, 0, kLowestHeight));
  seeds.emplace_back("recipe-1bit-stride-below-row.recipe",
                     Recipe(1, kBottomUp, 40, 2, 0, kStrideBelowRow));
  seeds.emplace_back("recipe-32bit-rows-past-bfsize.recipe",
                     Recipe(32, kBottomUp, 3, 2, 0, kRowsPastBfSize));
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bmp_make_corpus DIR\n");
    return 2;
  }
  for (const auto& [name, bytes] : Seeds()) {
    std::string path = std::string(argv[1]) + "/" + name;
    WriteFile(path, bytes);
  }
  return 0;
}
