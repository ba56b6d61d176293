// SPDX-License-Identifier: MIT
#include "bmp_builder.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace {

// Builds BMP files in memory as test input and provides the file and byte helpers used around
// them. ValidBmp fills a BmpFields, a test may then change any field, and BuildBmp serialises the
// result without checking it, so broken headers can be made as easily as good ones. Multi-byte
// values are little-endian throughout, both when appended here and when Le16, Le32 and PutLe32
// work on finished bytes.
void Put16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) {
    out->push_back(static_cast<uint8_t>(v >> shift));
  }
}

}  // namespace

std::vector<uint8_t> BuildBmp(const BmpFields& f) {
  uint32_t table = static_cast<uint32_t>(f.colorTable.size());
  // A full 8-bit table is 256 * 4 = 1024 bytes, giving offset 1078. An explicit offBits changes
  // only the header value and the derived file size; no gap is inserted before the pixels.
  uint32_t offBits = f.offBits.value_or(54 + table);
  uint32_t fileSize =
      f.fileSize.value_or(offBits + static_cast<uint32_t>(f.pixels.size()));
  std::vector<uint8_t> out;
  // A short type is padded with zeros and a long one cut, so the fields after it keep their
  // offsets.
  out.push_back(f.type.size() > 0 ? static_cast<uint8_t>(f.type[0]) : 0);
  out.push_back(f.type.size() > 1 ? static_cast<uint8_t>(f.type[1]) : 0);
  Put32(&out, fileSize);
  Put32(&out, f.reserved);
  Put32(&out, offBits);
  Put32(&out, f.dibSize);
  Put32(&out, static_cast<uint32_t>(f.width));
  Put32(&out, static_cast<uint32_t>(f.height));
  Put16(&out, f.planes);
  Put16(&out, f.bitCount);
  Put32(&out, f.compression);
  Put32(&out, f.sizeImage);
  Put32(&out, static_cast<uint32_t>(f.xPelsPerMeter));
  Put32(&out, static_cast<uint32_t>(f.yPelsPerMeter));
  Put32(&out, f.colorsUsed.value_or(table / 4));
  Put32(&out, f.colorsImportant);
  out.insert(out.end(), f.colorTable.begin(), f.colorTable.end());
  out.insert(out.end(), f.pixels.begin(), f.pixels.end());
  return out;
}

uint32_t RowSize(int bitCount, int32_t width) {
  uint64_t bits = static_cast<uint64_t>(bitCount) * static_cast<uint64_t>(width);
  // Rounds up to whole 32-bit words: 24 bits by width 2 is 48 bits, (48 + 31) / 32 = 2 words, 8
  // bytes.
  return static_cast<uint32_t>((bits + 31) / 32 * 4);
}

BmpFields ValidBmp(int bitCount, int32_t width, int32_t height) {
  BmpFields f;
  f.width = width;
  f.height = height;
  f.bitCount = static_cast<uint16_t>(bitCount);
  if (bitCount == 1 || bitCount == 8) {
    int entries = 1 << bitCount;
    for (int i = 0; i < entries; ++i) {
      f.colorTable.push_back(static_cast<uint8_t>(i * 3));
      f.colorTable.push_back(static_cast<uint8_t>(255 - i));
      f.colorTable.push_back(static_cast<uint8_t>(i * 7 + 1));
      f.colorTable.push_back(0);
    }
  }
  // Widened before negation, because the lowest int32_t has no positive counterpart in 32 bits.
  uint64_t rows = static_cast<uint64_t>(height < 0 ? -static_cast<int64_t>(height) : height);
  size_t size = static_cast<size_t>(rows * RowSize(bitCount, width));
  f.pixels.resize(size);
  for (size_t i = 0; i < size; ++i) {
    f.pixels[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  return f;
}

std::vector<uint8_t> WriterColorTable(int bitCount) {
  std::vector<uint8_t> table;
  int entries = bitCount == 1 ? 2 : bitCount == 8 ? 256 : 0;
  for (int i = 0; i < entries; ++i) {
    uint8_t v = static_cast<uint8_t>(bitCount == 1 ? i * 255 : i);
    table.insert(table.end(), {v, v, v, 0});
  }
  return table;
}

std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    // The low byte of the first product repeats every 256 positions; the i >> 8 term shifts each
    // following block by 7, so swapped neighbouring blocks differ.
    bytes[i] = static_cast<uint8_t>((i + seed) * 131 + (i >> 8) * 7 + seed);
  }
  return bytes;
}

namespace {

// A directory of a new name under the system's temporary directory
// (TMPDIR on POSIX, GetTempPath on Windows). create_directory fails on a
// name that exists, so a taken name is retried with another.
std::string MakeTempDir() {
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / ("pixneg-test-" + std::to_string(random()));
    std::error_code error;
    // False means either a taken name or an error; both use up one of the 100 attempts.
    if (fs::create_directory(candidate, error)) return candidate.string();
  }
  throw std::runtime_error("cannot make a temporary directory");
}

}  // namespace

TempDir::TempDir() : path_(MakeTempDir()) {}

TempDir::~TempDir() {
  // The error_code overload reports failure without a filesystem_error, which must not leave a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Path(const std::string& name) const {
  return path_ + "/" + name;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one test covers it.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool FileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

uint32_t Le16(const std::vector<uint8_t>& b, size_t o) {
  // at() throws std::out_of_range when the field runs past the end.
  return static_cast<uint32_t>(b.at(o)) | static_cast<uint32_t>(b.at(o + 1)) << 8;
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t o) {
  return Le16(b, o) | Le16(b, o + 2) << 16;
}

void PutLe32(std::vector<uint8_t>* b, size_t o, uint32_t v) {
  // Bounds are checked byte by byte, so a write that crosses the end changes the bytes before it
  // and then throws.
  for (size_t i = 0; i < 4; ++i) b->at(o + i) = static_cast<uint8_t>(v >> (8 * i));
}
