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
#include "printable.h"
#include "replace.h"
#include "signals.h"
#include "source.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int usage() {
  std::printf("This app show how to read bmp images, operate with pixels and write back\n");
  std::printf("usage: pixneg <src-bmp-image> <dst-bmp-image>\n");
  return 0;
}

int ReportText(const char* path, const char* reason) {
  std::fprintf(stderr, "pixneg: %s: %s\n", Printable(path).c_str(), Printable(reason).c_str());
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

// A failed read of the source. A read error is named as one, whatever the
// codec made of the short read it caused; a file that changed under the
// reads is named so, as its new length or bytes are not its fault.
int ReportRead(const char* path, std::FILE* stream, const FileStamp& before,
               const BmpError& error, int readErrno) {
  FileStamp now{};
  if (StampStream(stream, &now) != 0 || !SameStamp(before, now)) {
    return ReportText(path, "file changed while being read");
  }
  if (error.code == BmpErrorCode::kRead || std::ferror(stream)) {
    int sysErrno = error.code == BmpErrorCode::kRead ? error.sysErrno : readErrno;
    std::string text = "read failed";
    if (sysErrno != 0) text += std::string(": ") + std::strerror(sysErrno);
    return ReportText(path, text.c_str());
  }
  return Report(path, &error);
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

  // The source is opened once, without waiting (a FIFO would block), and
  // read through that one stream; its stamps before and after the reads
  // tell a file that changed in between.
  ReadStream input;
  FileStamp before{};
  int sysErrno = 0;
  SourceOpening opening = OpenSource(source, &input, &before, &sysErrno);
  if (opening == SourceOpening::kFailed) return ReportSystem(source, sysErrno);
  if (opening == SourceOpening::kNotRegular) return ReportText(source, "not a regular file");

  BmpInfo info;
  std::memset(&info, 0, sizeof info);
  BmpError error{};
  if (BmpGetInfoFromStream(&info, input.get(), &error) != 0) {
    return ReportRead(source, input.get(), before, error, errno);
  }
  // A palette image is negated through its colours, read from the same
  // stream.
  BmpColor table[kPaletteEntries] = {};
  uint32_t entries = 0;
  if (HasPalette(&info) &&
      BmpGetColorTableFromStream(table, kPaletteEntries, &entries, input.get(), &error) != 0) {
    return ReportRead(source, input.get(), before, error, errno);
  }
  const IndexMap map = PaletteNegation(info.format, table, entries);

  // The codec promises that an accepted record's size fits.
  size_t size = GetImageSize(&info);
  const BmpError tooLarge{BmpErrorCode::kTooLarge, 0, 0};
  PixelBuffer pixels = AllocatePixels(size, true);
  if (!pixels) return Report(source, &tooLarge);
  if (BmpLoadImageFromStream(pixels.get(), &info, input.get(), &error) != 0) {
    return ReportRead(source, input.get(), before, error, errno);
  }
  FileStamp after{};
  if (StampStream(input.get(), &after) != 0 || !SameStamp(before, after)) {
    return ReportText(source, "file changed while being read");
  }
  input.reset();

  NegateImage(pixels.get(), size, &info, map);

  // The image goes to a temporary file that replaces the destination only
  // once it is complete; a failure leaves the destination as it was.
  Replacement output;
  ReplaceError failure;
  if (BeginReplacement(destination, &output, &failure) != 0) {
    return ReportText(destination, ReplaceErrorText(failure).c_str());
  }
  if (BmpSaveImageToStream(pixels.get(), &info, output.stream, &error) != 0) {
    AbandonReplacement(&output);
    return Report(destination, &error);
  }
  if (FinishReplacement(&output, &failure) != 0) {
    return ReportText(destination, ReplaceErrorText(failure).c_str());
  }
  return kExitSuccess;
}
