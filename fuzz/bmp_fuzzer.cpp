// bmp_fuzzer.cpp - runs arbitrary bytes through pixneg's whole path and
// checks what the codec promises of every file it accepts.
//
// The input becomes a source file; BmpGetInfo, a capped allocation,
// BmpLoadImage, the negation and BmpSaveImage follow as in the tool. The
// written file is read back and written again, and every promise broken
// aborts with a line that says which.
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <bmp/bmp.h>

#include "bmp_internal.h"
#include "negate.h"

namespace {

// Larger pixel areas are skipped rather than allocated.
constexpr size_t kMaxPixelBytes = 64u << 20;
constexpr size_t kOffBitsOffset = 10;
constexpr size_t kXPelsOffset = 38;
constexpr size_t kYPelsOffset = 42;
constexpr int32_t kMaxKeptPels = 10000000;  // survive the dpi round trip

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "bmp_fuzzer: broken: %s\n", what);
  std::abort();
}

// A field of the input, with bytes past its end read as zero as the codec
// reads them.
uint32_t Field32(const uint8_t* data, size_t size, size_t offset) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < 4 && offset + i < size; ++i) bytes[i] = data[offset + i];
  return bmp_detail::LoadLe32(bytes);
}

bool WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  uint8_t chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  std::fclose(f);
  return bytes;
}

// Bytes of a buffer row that the codec carries from file to buffer and
// back: whole rows at 1 and 8 bits (padding too), pixel bytes at 24 and
// 32 bits, whose padding the loader leaves and the writer zeroes.
size_t CarriedBytes(const BmpInfo& info) {
  if (info.format == BmpFormat1Bit || info.format == BmpFormat8Bit) {
    return static_cast<size_t>(info.bytesPerLine);
  }
  return static_cast<size_t>(GetPixelBytesPerLine(&info));
}

// The pels-per-metre field that a written file holds for a source value.
void CheckResolution(int32_t sourcePels, uint32_t writtenPels, float source,
                     float back) {
  if (sourcePels >= 1 && sourcePels <= kMaxKeptPels) {
    Check(writtenPels == static_cast<uint32_t>(sourcePels),
          "pixels per metre changed by the round trip");
    Check(back == source, "resolution changed by the round trip");
  }
  if (sourcePels <= 0) {
    Check(writtenPels == 0, "a resolution of 0 or below not written as 0");
    Check(back == 0.0f, "a resolution of 0 or below not read back as 0");
  }
}

struct TempFiles {
  std::string source, output, again;
  TempFiles() {
    const char* dir = std::getenv("TMPDIR");
    std::string base = std::string(dir && *dir ? dir : "/tmp") +
                       "/bmp_fuzzer-" + std::to_string(getpid());
    source = base + "-src.bmp";
    output = base + "-out.bmp";
    again = base + "-again.bmp";
  }
  ~TempFiles() {
    std::remove(source.c_str());
    std::remove(output.c_str());
    std::remove(again.c_str());
  }
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
};

void Run(const uint8_t* data, size_t size, const TempFiles& files) {
  Check(WriteAll(files.source, data, size), "cannot write the source file");

  BmpInfo info{};
  BmpError error{};
  if (BmpGetInfo(&info, files.source.c_str(), &error) != 0) {
    Check(error.code != BmpErrorCode::kOk, "a refusal without a reason");
    // The tool prints the reason: it must be a terminated, non-empty line.
    char text[128];
    std::memset(text, 'x', sizeof text);
    BmpErrorText(&error, text, sizeof text);
    size_t length = strnlen(text, sizeof text);
    Check(length > 0 && length < sizeof text, "no reason text");
    Check(std::strchr(text, '\n') == nullptr, "a reason of more than one line");
    return;
  }
  Check(error.code == BmpErrorCode::kOk, "success with a reason");
  Check(info.format >= BmpFormat1Bit && info.format <= BmpFormat32Bit,
        "accepted format outside 1 to 4");
  Check(info.bytesPerLine == GetBytesPerLine(&info),
        "bytesPerLine differs from the row size");
  Check(info.width > 0, "accepted width of 0 or below");
  Check(info.height != 0 && info.height != INT32_MIN, "accepted height");
  size_t bytes = GetImageSize(&info);
  Check(bytes != 0, "an accepted record's size does not fit");
  size_t stride = static_cast<size_t>(info.bytesPerLine);
  size_t rows = bytes / stride;
  uint64_t need = uint64_t{Field32(data, size, kOffBitsOffset)} + bytes;
  Check(size >= need, "accepted a file shorter than its pixel area");
  if (bytes > kMaxPixelBytes) return;
  // A fixed fill, so that 24-bit padding, which the loader leaves alone,
  // holds the same bytes on every run.
  std::vector<uint8_t> pixels(bytes, 0xA5);
  Check(BmpLoadImage(pixels.data(), &info, files.source.c_str(), &error) == 0,
        "loading an accepted file failed");
  std::vector<uint8_t> original = pixels;
  for (size_t r = 0; r < rows; ++r) NegateRow(pixels.data() + r * stride, &info);

  Check(BmpSaveImage(pixels.data(), &info, files.output.c_str(), &error) == 0,
        "saving a loaded image failed");
  std::vector<uint8_t> written = ReadAll(files.output);

  BmpInfo back{};
  Check(BmpGetInfo(&back, files.output.c_str(), &error) == 0,
        "the written file is refused");
  Check(back.format == info.format, "format changed by the round trip");
  Check(back.width == info.width, "width changed by the round trip");
  Check(back.height == info.height, "height changed by the round trip");
  Check(back.bytesPerLine == info.bytesPerLine,
        "bytesPerLine changed by the round trip");
  CheckResolution(bmp_detail::ToSigned32(Field32(data, size, kXPelsOffset)),
                  Field32(written.data(), written.size(), kXPelsOffset),
                  info.resolutionX, back.resolutionX);
  CheckResolution(bmp_detail::ToSigned32(Field32(data, size, kYPelsOffset)),
                  Field32(written.data(), written.size(), kYPelsOffset),
                  info.resolutionY, back.resolutionY);

  std::vector<uint8_t> reread(bytes, 0x5A);
  Check(BmpLoadImage(reread.data(), &back, files.output.c_str(), &error) == 0,
        "loading the written file failed");
  size_t carried = CarriedBytes(info);
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* want = pixels.data() + r * stride;
    uint8_t* have = reread.data() + r * stride;
    Check(std::memcmp(want, have, carried) == 0,
          "pixel bytes changed by the round trip");
    // Negating the negative gives back what the source held.
    NegateRow(have, &back);
    Check(std::memcmp(original.data() + r * stride, have, carried) == 0,
          "negating twice does not give the source's pixels");
    NegateRow(have, &back);
  }

  Check(BmpSaveImage(reread.data(), &back, files.again.c_str(), &error) == 0,
        "saving the reread image failed");
  Check(ReadAll(files.again) == written, "writing again gives other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TempFiles files;
  Run(data, size, files);
  return 0;
}
