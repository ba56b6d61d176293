// pixneg - writes the negative of an uncompressed BMP image.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include <bmp/bmp.h>

#include "negate.h"
#include "pixel_buffer.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int usage() {
  std::printf("This app show how to read bmp images, operate with pixels and write back\n");
  std::printf("usage: pixneg <src-bmp-image> <dst-bmp-image>\n");
  return 0;
}

int Report(const char* path, const BmpError* error) {
  char text[128];
  std::fprintf(stderr, "pixneg: %s: %s\n", path,
               BmpErrorText(error, text, sizeof text));
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 2) {
    usage();
    return kExitUsage;
  }
  const char* source = argv[1];
  const char* destination = argv[2];

  BmpInfo info;
  std::memset(&info, 0, sizeof info);
  BmpError error{};
  if (BmpGetInfo(&info, source, &error) != 0) return Report(source, &error);

  // The codec promises that an accepted record's size fits.
  size_t size = GetImageSize(&info);
  size_t stride = static_cast<size_t>(info.bytesPerLine);
  const BmpError tooLarge{BmpErrorCode::kTooLarge, 0, 0};
  PixelBuffer pixels = AllocatePixels(size, true);
  if (!pixels) return Report(source, &tooLarge);
  if (BmpLoadImage(pixels.get(), &info, source, &error) != 0) {
    return Report(source, &error);
  }

  for (size_t at = 0; at < size; at += stride) NegateRow(pixels.get() + at, &info);

  if (BmpSaveImage(pixels.get(), &info, destination, &error) != 0) {
    return Report(destination, &error);
  }
  return kExitSuccess;
}
