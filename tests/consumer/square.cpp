// SPDX-License-Identifier: MIT
// square.cpp - writes a 2 x 2 colour image with the bmp codec, reads it back
// and checks that the pixels survived.
#include <bmp/bmp.h>

#include <cstdint>
#include <cstdio>
#include <vector>

static int Fail(const char* path, const BmpError& error) {
  char text[128];
  std::fprintf(stderr, "%s: %s\n", path, BmpErrorText(&error, text, sizeof text));
  return 1;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "square.bmp";

  // Describe the image: 24 bits, 2 x 2, rows top first and red first, each
  // row padded to a multiple of 4 bytes.
  BmpInfo info{};
  info.format = BmpFormat24Bit;
  info.width = 2;
  info.height = 2;
  info.bytesPerLine = GetBytesPerLine(&info);  // 8: 6 pixel bytes, 2 padding
  info.resolutionX = 72.0f;
  info.resolutionY = 72.0f;
  const std::vector<uint8_t> pixels = {
      255, 0, 0,  0, 255, 0,      0, 0,  // red, green
      0, 0, 255,  255, 255, 255,  0, 0,  // blue, white
  };
  BmpError error{};
  if (BmpSaveImage(pixels.data(), &info, path, &error) != 0) return Fail(path, error);

  // Read it back: the headers first, then the rows into a buffer of the
  // size they state, which always fits once the headers are accepted.
  BmpInfo read{};
  if (BmpGetInfo(&read, path, &error) != 0) return Fail(path, error);
  std::vector<uint8_t> loaded(GetImageSize(&read));
  if (BmpLoadImage(loaded.data(), &read, path, &error) != 0) return Fail(path, error);

  // The loader leaves the padding of 24-bit rows alone; both buffers hold
  // zeros there.
  bool same = read.format == info.format && read.width == info.width &&
              read.height == info.height && loaded == pixels;
  std::printf("%s: %d x %d, %d bytes per line, %.2f dpi: %s\n", path, read.width,
              read.height, read.bytesPerLine, static_cast<double>(read.resolutionX),
              same ? "read back unchanged" : "MISMATCH");
  return same ? 0 : 1;
}
