// SPDX-License-Identifier: MIT
// Every multi-byte BMP field is little-endian whatever the host's byte order.
// The files here are written out byte by byte, with no field assembled by
// code, so a reader or writer that moves a field through a host integer
// shows up on a big-endian host as a refusal, a wrong record or a wrong byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <bmp/bmp.h>

#include "bmp_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr double kInchesPerMetre = 39.37007874015748;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct ByteOrderCase {
  const char* name;
  Bytes file;         // the source, as stored
  BmpInfo info;       // the record BmpGetInfo must give (resolutions aside)
  int32_t xPels;      // the source's resolutions, pixels per metre
  int32_t yPels;
  Bytes pixels;       // the buffer BmpLoadImage must give, padding excluded
  size_t pixelBytes;  // pixel bytes per buffer row
  Bytes written;      // the file BmpSaveImage must write from that buffer
};

// 3 x 2 at 24 bits, bottom-up, no colour table. The resolutions' four bytes
// all differ, so a reversed or half-swapped field cannot match.
ByteOrderCase Rgb3x2() {
  Bytes header = {
      'B', 'M',                // bfType
      0x4E, 0x00, 0x00, 0x00,  // bfSize 78
      0x00, 0x00, 0x00, 0x00,  // bfReserved1, bfReserved2
      0x36, 0x00, 0x00, 0x00,  // bfOffBits 54
      0x28, 0x00, 0x00, 0x00,  // biSize 40
      0x03, 0x00, 0x00, 0x00,  // biWidth 3
      0x02, 0x00, 0x00, 0x00,  // biHeight 2: bottom-up
      0x01, 0x00,              // biPlanes 1
      0x18, 0x00,              // biBitCount 24
      0x00, 0x00, 0x00, 0x00,  // biCompression 0
      0x18, 0x00, 0x00, 0x00,  // biSizeImage 24
      0x56, 0x34, 0x12, 0x00,  // biXPelsPerMeter 0x123456
      0x0C, 0x0B, 0x0A, 0x00,  // biYPelsPerMeter 0x0A0B0C
      0x00, 0x00, 0x00, 0x00,  // biClrUsed 0
      0x00, 0x00, 0x00, 0x00,  // biClrImportant 0
  };
  // Blue, green, red per pixel; the bottom row first; padding to 12 bytes.
  Bytes rows = {
      0x01, 0x02, 0x03, 0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x00, 0x00, 0x00,
      0x31, 0x32, 0x33, 0x41, 0x42, 0x43, 0x51, 0x52, 0x53, 0x00, 0x00, 0x00,
  };
  // Red first, the top row first.
  Bytes buffer = {
      0x33, 0x32, 0x31, 0x43, 0x42, 0x41, 0x53, 0x52, 0x51,
      0x03, 0x02, 0x01, 0x13, 0x12, 0x11, 0x23, 0x22, 0x21,
  };
  return {"Rgb3x2",
          Concat({header, rows}),
          {BmpFormat24Bit, 3, 2, 12, 0.0f, 0.0f},
          0x123456,
          0x0A0B0C,
          buffer,
          9,
          Concat({header, rows})};
}

// 2 x 2 at 8 bits, top-down, with a two-entry colour table. The negative
// height is asymmetric in its bytes; the written header carries a 256-entry
// table, so bfOffBits, bfSize and biClrUsed need their second byte.
ByteOrderCase Grey2x2TopDown() {
  Bytes header = {
      'B', 'M',                // bfType
      0x46, 0x00, 0x00, 0x00,  // bfSize 70
      0x00, 0x00, 0x00, 0x00,  // bfReserved1, bfReserved2
      0x3E, 0x00, 0x00, 0x00,  // bfOffBits 62
      0x28, 0x00, 0x00, 0x00,  // biSize 40
      0x02, 0x00, 0x00, 0x00,  // biWidth 2
      0xFE, 0xFF, 0xFF, 0xFF,  // biHeight -2: top-down
      0x01, 0x00,              // biPlanes 1
      0x08, 0x00,              // biBitCount 8
      0x00, 0x00, 0x00, 0x00,  // biCompression 0
      0x08, 0x00, 0x00, 0x00,  // biSizeImage 8
      0x30, 0x20, 0x10, 0x00,  // biXPelsPerMeter 0x102030
      0x01, 0x02, 0x03, 0x00,  // biYPelsPerMeter 0x030201
      0x02, 0x00, 0x00, 0x00,  // biClrUsed 2
      0x00, 0x00, 0x00, 0x00,  // biClrImportant 0
  };
  Bytes table = {0x10, 0x20, 0x30, 0x00, 0x40, 0x50, 0x60, 0x00};
  // The top row first; 8-bit rows travel whole, padding included.
  Bytes rows = {0x07, 0x09, 0xAA, 0xBB, 0x0D, 0x0F, 0xCC, 0xDD};
  Bytes written = {
      'B', 'M',                // bfType
      0x3E, 0x04, 0x00, 0x00,  // bfSize 1086
      0x00, 0x00, 0x00, 0x00,  // bfReserved1, bfReserved2
      0x36, 0x04, 0x00, 0x00,  // bfOffBits 1078
      0x28, 0x00, 0x00, 0x00,  // biSize 40
      0x02, 0x00, 0x00, 0x00,  // biWidth 2
      0xFE, 0xFF, 0xFF, 0xFF,  // biHeight -2
      0x01, 0x00,              // biPlanes 1
      0x08, 0x00,              // biBitCount 8
      0x00, 0x00, 0x00, 0x00,  // biCompression 0
      0x08, 0x00, 0x00, 0x00,  // biSizeImage 8
      0x30, 0x20, 0x10, 0x00,  // biXPelsPerMeter 0x102030
      0x01, 0x02, 0x03, 0x00,  // biYPelsPerMeter 0x030201
      0x00, 0x01, 0x00, 0x00,  // biClrUsed 256
      0x00, 0x00, 0x00, 0x00,  // biClrImportant 0
  };
  return {"Grey2x2TopDown",
          Concat({header, table, rows}),
          {BmpFormat8Bit, 2, -2, 4, 0.0f, 0.0f},
          0x102030,
          0x030201,
          rows,
          4,
          Concat({written, WriterColorTable(8), rows})};
}

TEST(ByteOrder, FieldsAreLittleEndianOnReadAndWrite) {
  TempDir dir;
  for (const ByteOrderCase& c : {Rgb3x2(), Grey2x2TopDown()}) {
    SCOPED_TRACE(c.name);
    std::string source = dir.Path(std::string(c.name) + ".bmp");
    std::string copy = dir.Path(std::string(c.name) + "-copy.bmp");
    WriteFile(source, c.file);

    BmpInfo info{};
    BmpError error{};
    ASSERT_EQ(BmpGetInfo(&info, source.c_str(), &error), 0)
        << "have " << BmpErrorName(error.code);
    EXPECT_EQ(info.format, c.info.format);
    EXPECT_EQ(info.width, c.info.width);
    EXPECT_EQ(info.height, c.info.height);
    EXPECT_EQ(info.bytesPerLine, c.info.bytesPerLine);
    EXPECT_FLOAT_EQ(info.resolutionX,
                    static_cast<float>(c.xPels / kInchesPerMetre));
    EXPECT_FLOAT_EQ(info.resolutionY,
                    static_cast<float>(c.yPels / kInchesPerMetre));

    size_t stride = static_cast<size_t>(info.bytesPerLine);
    Bytes buffer(GetImageSize(&info), 0);
    size_t rows = buffer.size() / stride;
    ASSERT_EQ(BmpLoadImage(buffer.data(), &info, source.c_str(), &error), 0)
        << "have " << BmpErrorName(error.code);
    Bytes pixels;
    for (size_t r = 0; r < rows; ++r) {
      const uint8_t* row = buffer.data() + r * stride;
      pixels.insert(pixels.end(), row, row + c.pixelBytes);
    }
    EXPECT_EQ(pixels, c.pixels);

    ASSERT_EQ(BmpSaveImage(buffer.data(), &info, copy.c_str(), &error), 0)
        << "have " << BmpErrorName(error.code);
    Bytes written = ReadFile(copy);
    ASSERT_EQ(written.size(), c.written.size());
    for (size_t i = 0; i < written.size(); ++i) {
      EXPECT_EQ(written[i], c.written[i]) << "byte " << i;
    }
  }
}

}  // namespace
