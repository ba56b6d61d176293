// SPDX-License-Identifier: MIT
// A pixel area the format can state (bfOffBits + area below 2^32) may still
// exceed what a 32-bit host can address. Such a header must be refused as
// too large there, before any size is computed in size_t, while a 64-bit
// host goes on to find that the tiny file lacks the pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <bmp/bmp.h>

#include "bmp_builder.h"

namespace {

constexpr bool kWideHost = sizeof(void*) >= 8;

struct AreaCase {
  const char* name;
  int bitCount;
  int32_t width;
  int32_t height;
  bool fits32;  // the area is at most 2^31 - 1 bytes
};

const AreaCase kAreaCases[] = {
    {"40000x20000 at 24 bits: 2.4e9 bytes", 24, 40000, 20000, false},
    {"top-down 40000x20000 at 24 bits", 24, 40000, -20000, false},
    {"20000x20000 at 24 bits: 1.2e9 bytes", 24, 20000, 20000, true},
    {"1 x 2^29 at 8 bits: 2^31 bytes", 8, 1, 536870912, false},
    {"1 x (2^29 - 1) at 8 bits: 2^31 - 4 bytes", 8, 1, 536870911, true},
};

BmpErrorCode Want(const AreaCase& c) {
  return c.fits32 || kWideHost ? BmpErrorCode::kTruncated
                               : BmpErrorCode::kTooLarge;
}

TEST(AddressSpace, HeaderAreaBeyondTheHostIsTooLarge) {
  TempDir dir;
  for (const AreaCase& c : kAreaCases) {
    SCOPED_TRACE(c.name);
    // Headers only, and the full colour table at 8 bits: the file is tiny.
    BmpFields f = ValidBmp(c.bitCount, 1, 1);
    f.width = c.width;
    f.height = c.height;
    f.pixels.clear();
    std::string path = dir.Path("huge.bmp");
    WriteFile(path, BuildBmp(f));

    BmpInfo info{};
    BmpError error{};
    EXPECT_EQ(BmpGetInfo(&info, path.c_str(), &error), -1);
    EXPECT_EQ(error.code, Want(c)) << "have " << BmpErrorName(error.code)
                                   << ", want " << BmpErrorName(Want(c));
    if (error.code == BmpErrorCode::kTooLarge) {
      char text[64];
      EXPECT_STREQ(BmpErrorText(&error, text, sizeof text), "image too large");
    }
  }
}

// A record that describes such a buffer is refused by the loader and the
// writer before they open a file, so on a 32-bit host neither touches the
// missing path nor the one-byte buffer; a 64-bit host gets as far as the
// open, which fails.
TEST(AddressSpace, RecordAreaBeyondTheHostIsTooLarge) {
  TempDir dir;
  std::string missing = dir.Path("no-such-dir/image.bmp");
  uint8_t byte = 0;
  for (const AreaCase& c : kAreaCases) {
    SCOPED_TRACE(c.name);
    BmpInfo info{};
    info.format = c.bitCount == 8 ? BmpFormat8Bit : BmpFormat24Bit;
    info.width = c.width;
    info.height = c.height;
    info.bytesPerLine = GetBytesPerLine(&info);
    BmpErrorCode want = c.fits32 || kWideHost ? BmpErrorCode::kOpen
                                              : BmpErrorCode::kTooLarge;
    BmpError error{};
    EXPECT_EQ(BmpLoadImage(&byte, &info, missing.c_str(), &error), -1);
    EXPECT_EQ(error.code, want) << "load: have " << BmpErrorName(error.code)
                                << ", want " << BmpErrorName(want);
    error = BmpError{};
    EXPECT_EQ(BmpSaveImage(&byte, &info, missing.c_str(), &error), -1);
    EXPECT_EQ(error.code, want) << "save: have " << BmpErrorName(error.code)
                                << ", want " << BmpErrorName(want);
  }
}

}  // namespace
