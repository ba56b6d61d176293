// SPDX-License-Identifier: MIT
// bmp_builder.h - BMP files assembled field by field for tests.
#ifndef PIXNEG_TESTS_SUPPORT_BMP_BUILDER_H_
#define PIXNEG_TESTS_SUPPORT_BMP_BUILDER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Every header field of a file, each at its own width. Fields left empty
// are derived from the rest so that the file is consistent: bfOffBits from
// the colour table, bfSize from the offset and the pixel bytes, biClrUsed
// from the table.
struct BmpFields {
  std::string type = "BM";
  std::optional<uint32_t> fileSize;
  uint32_t reserved = 0;
  std::optional<uint32_t> offBits;
  uint32_t dibSize = 40;
  int32_t width = 2;
  int32_t height = 2;
  uint16_t planes = 1;
  uint16_t bitCount = 24;
  uint32_t compression = 0;
  uint32_t sizeImage = 0;
  int32_t xPelsPerMeter = 2835;
  int32_t yPelsPerMeter = 2835;
  std::optional<uint32_t> colorsUsed;
  uint32_t colorsImportant = 0;
  std::vector<uint8_t> colorTable;
  std::vector<uint8_t> pixels;  // the pixel area exactly as stored
};

// The file's bytes: 54 header bytes, the colour table, then the pixels.
std::vector<uint8_t> BuildBmp(const BmpFields& fields);

// Row size of the format for a bit count and a positive width.
uint32_t RowSize(int bitCount, int32_t width);

// A valid image of the given depth and size: a full colour table at 1 and 8
// bits (a made-up palette, never the grey ramp), and |height| rows whose
// bytes, padding included, follow a fixed pattern.
BmpFields ValidBmp(int bitCount, int32_t width, int32_t height);

// The colour table the writer writes: black then white at 1 bit, the grey
// ramp (entry i is i, i, i) at 8 bits, none at other depths.
std::vector<uint8_t> WriterColorTable(int bitCount);

// `size` bytes that change from one position to the next and with the seed,
// so that a byte moved, lost or touched where it should not be shows.
std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed);

// A fresh directory that is removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Path(const std::string& name) const;

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::string& path);
bool FileExists(const std::string& path);

uint32_t Le16(const std::vector<uint8_t>& bytes, size_t offset);
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t offset);
void PutLe32(std::vector<uint8_t>* bytes, size_t offset, uint32_t value);

#endif  // PIXNEG_TESTS_SUPPORT_BMP_BUILDER_H_
