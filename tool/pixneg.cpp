// pixneg - writes the negative of an uncompressed BMP image.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <bmp/bmp.h>

#include "negate.h"
#include "pixel_buffer.h"
#include "replace.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int usage() {
  std::printf("This app show how to read bmp images, operate with pixels and write back\n");
  std::printf("usage: pixneg <src-bmp-image> <dst-bmp-image>\n");
  return 0;
}

// The path as it goes into a message: control characters (a newline in a
// file name) are escaped, so that every failure is exactly one line.
std::string Printable(const char* path) {
  std::string out;
  for (const char* p = path; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += *p;
    }
  }
  return out;
}

int ReportText(const char* path, const char* reason) {
  std::fprintf(stderr, "pixneg: %s: %s\n", Printable(path).c_str(), reason);
  return kExitFailure;
}

// Refusals of images that the converters in the manual page turn into ones
// that pixneg reads: the other common information-header sizes, run-length
// and bit-field encodings, 2, 4 and 16 bits per pixel.
bool Convertible(const BmpError* error) {
  const int64_t v = error->value;
  switch (error->code) {
    case BmpErrorCode::kHeaderSize:
      return v == 12 || v == 52 || v == 56 || v == 64 || v == 108 || v == 124;
    case BmpErrorCode::kCompression: return v >= 1 && v <= 3;
    case BmpErrorCode::kBitCount: return v == 2 || v == 4 || v == 16;
    default: return false;
  }
}

int Report(const char* path, const BmpError* error) {
  char text[128];
  std::string reason = BmpErrorText(error, text, sizeof text);
  if (Convertible(error)) reason += " (convert it: see pixneg(1))";
  return ReportText(path, reason.c_str());
}

int ReportSystem(const char* path, int sysErrno) {
  return ReportText(path, std::strerror(sysErrno));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    usage();
    return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("pixneg %s\n", PIXNEG_VERSION);
    return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
  }
  // Exactly two paths: a glob such as *.bmp must not overwrite an image.
  if (argc != 3) {
    usage();
    return kExitUsage;
  }
  const char* source = argv[1];
  const char* destination = argv[2];
  PrepareSignals();

  // The source is read twice, headers then pixels, so it must be a file
  // that stays the same in between; looking before opening keeps a FIFO
  // from blocking the run.
  FileStamp before{};
  if (StampFile(source, &before) != 0) return ReportSystem(source, errno);
  if (!before.regular) return ReportText(source, "not a regular file");

  BmpInfo info;
  std::memset(&info, 0, sizeof info);
  BmpError error{};
  if (BmpGetInfo(&info, source, &error) != 0) return Report(source, &error);
  BmpColor table[kPaletteEntries] = {};
  uint32_t entries = 0;
  if ((info.format == BmpFormat1Bit || info.format == BmpFormat8Bit) &&
      BmpGetColorTable(table, kPaletteEntries, &entries, source, &error) != 0) {
    return Report(source, &error);
  }
  const IndexMap map = PaletteNegation(info.format, table, entries);

  // The codec promises that an accepted record's size fits.
  size_t size = GetImageSize(&info);
  const BmpError tooLarge{BmpErrorCode::kTooLarge, 0, 0};
  PixelBuffer pixels = AllocatePixels(size, true);
  if (!pixels) return Report(source, &tooLarge);
  if (BmpLoadImage(pixels.get(), &info, source, &error) != 0) {
    return Report(source, &error);
  }
  FileStamp after{};
  if (StampFile(source, &after) != 0 || !SameStamp(before, after)) {
    return ReportText(source, "file changed while being read");
  }

  NegateImage(pixels.get(), size, &info, map);

  // The image goes to a temporary file that replaces the destination only
  // once it is complete; a failure leaves the destination as it was.
  Replacement output;
  int sysErrno = 0;
  if (BeginReplacement(destination, &output, &sysErrno) != 0) {
    return ReportSystem(destination, sysErrno);
  }
  if (BmpSaveImage(pixels.get(), &info, WritePath(output), &error) != 0) {
    AbandonReplacement(&output);
    return Report(destination, &error);
  }
  if (FinishReplacement(&output, &sysErrno) != 0) {
    return ReportSystem(destination, sysErrno);
  }
  return kExitSuccess;
}
