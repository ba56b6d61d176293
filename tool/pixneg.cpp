// SPDX-License-Identifier: MIT
// pixneg - writes the negative of an uncompressed BMP image.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <bmp/bmp.h>

#include "convert_hint.h"
#include "messages.h"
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

// The usage text of a wrong command line, kept word for word: scripts may
// look for it. --help prints Help() instead.
int usage() {
  std::printf("This app show how to read bmp images, operate with pixels and write back\n");
  std::printf("usage: pixneg <src-bmp-image> <dst-bmp-image>\n");
  return 0;
}

// The answer to --help: usage, what pixneg does, the options, the exit
// statuses and where the manual is, before and after an install.
void Help() {
  std::printf(
      "Usage: pixneg SOURCE DESTINATION\n"
      "  or:  pixneg --help | --version\n"
      "Write the negative of the uncompressed BMP image SOURCE to DESTINATION.\n"
      "\n"
      "      --help     display this help and exit\n"
      "      --version  output version information and exit\n"
      "\n"
      "Exit status:\n"
      " 0  if the negative was written (or for --help and --version),\n"
      " 1  if SOURCE could not be read or DESTINATION could not be written,\n"
      " 2  if the command line was not two paths or one option.\n"
      "\n"
      "Manual: 'man pixneg' once installed; in the source tree,\n"
      "'man -l man/pixneg.1' or README.md.\n");
}

// Standard output was written in full: a failed write, to a full disk, is
// an error exit. A closed pipe ends the run by SIGPIPE before that, as it
// ends the rest of a pipeline, unless the signal was ignored at start: the
// tool leaves SIGPIPE as it found it, for every write.
int FlushedOutput() {
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitSuccess : kExitFailure;
}

int ReportText(const char* path, const char* reason) {
  std::fprintf(stderr, "pixneg: %s: %s\n", Printable(path).c_str(), Printable(reason).c_str());
  return kExitFailure;
}

// `source`: the stream of a refused source, for the hint; `left`: what a
// failed write left behind, said after the reason.
int Report(const char* path, const BmpError* error, std::FILE* source = nullptr,
           const Leftover& left = Leftover()) {
  char text[128];
  std::string reason = BmpErrorText(error, text, sizeof text);
  if (source && RecipeMends(error, source)) reason = MessageText(Message::kConvertHint, reason);
  return ReportText(path, WithLeftover(reason, left).c_str());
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
    return ReportText(path, MessageText(Message::kChangedWhileRead).c_str());
  }
  if (error.code == BmpErrorCode::kRead || std::ferror(stream)) {
    int sysErrno = error.code == BmpErrorCode::kRead ? error.sysErrno : readErrno;
    return ReportText(path, MessageText(Message::kReadFailed, sysErrno).c_str());
  }
  return Report(path, &error, stream);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    Help();
    return FlushedOutput();
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("pixneg %s\n", PIXNEG_VERSION);
    return FlushedOutput();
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
  if (opening == SourceOpening::kNotRegular) {
    return ReportText(source, MessageText(Message::kNotRegular).c_str());
  }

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
    return ReportText(source, MessageText(Message::kChangedWhileRead).c_str());
  }
  input.reset();

  // At 1 bit the negative depends on which indices the pixels use.
  const IndexUse use = OneBitIndexUse(pixels.get(), size, &info);
  NegateImage(pixels.get(), size, &info, PaletteNegation(info.format, table, entries, use));

  // The image goes to a temporary file that replaces the destination only
  // once it is complete; a failure leaves the destination as it was.
  Replacement output;
  ReplaceError failure;
  if (BeginReplacement(destination, &output, &failure) != 0) {
    return ReportText(destination, ReplaceErrorText(failure).c_str());
  }
  if (BmpSaveImageToStream(pixels.get(), &info, output.stream, &error) != 0) {
    AbandonReplacement(&output);
    return Report(destination, &error, nullptr, output.left);
  }
  if (FinishReplacement(&output, &failure) != 0) {
    return ReportText(destination, ReplaceErrorText(failure).c_str());
  }
  return kExitSuccess;
}
