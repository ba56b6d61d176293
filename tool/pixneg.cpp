// SPDX-License-Identifier: MIT
// pixneg - writes the negative of an uncompressed BMP image.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <sys/stat.h>

#include <bmp/bmp.h>

#include "convert_hint.h"
#include "messages.h"
#include "negate.h"
#include "pixel_buffer.h"
#include "printable.h"
#include "replace.h"
#include "source.h"
#include "stream_negate.h"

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
      "A SOURCE of - is standard input, a DESTINATION of - standard output.\n"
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

// `left`: what a failed write left behind, said after the reason.
int Report(const char* path, const BmpError* error, const Leftover& left = Leftover()) {
  char text[128];
  return ReportText(path, WithLeftover(BmpErrorText(error, text, sizeof text), left).c_str());
}

int ReportSystem(const char* path, int sysErrno) {
  return ReportText(path, SystemErrorText(sysErrno).c_str());
}

// A refusal of the source, with the hint where the manual's recipe mends
// it, judged from the head that the run read.
int ReportRefusal(const char* path, const BmpError& error, const BmpInfo& info,
                  Source* source) {
  char text[128];
  std::string reason = BmpErrorText(&error, text, sizeof text);
  uint8_t again[kSourceHeadBytes];
  const uint8_t* head = source->head;
  size_t headBytes = source->headBytes;
  uint64_t length = source->stamp.size > source->start ? source->stamp.size - source->start : 0;
  if (source->regular) {
    headBytes = ReadHeadAgain(*source, again, sizeof again);
    head = again;
  }
  bool mends = RecipeMends(&error, &info, head, headBytes, source->regular ? &length : nullptr);
  // A pipe is judged again once its length is known, which takes reading
  // it to its end: only where its headers alone would have the hint, and
  // no further than a length that a bfSize can state.
  constexpr uint64_t kPastAnyFileSize = uint64_t{1} << 32;
  if (mends && !source->regular) {
    mends = ReadToEnd(source, kPastAnyFileSize, &length) == 0 &&
            RecipeMends(&error, &info, head, headBytes, &length);
  }
  if (mends) reason = MessageText(Message::kConvertHint, reason);
  return ReportText(path, reason.c_str());
}

// A failed read of the source-> A read error is named as one, whatever the
// codec made of the short read it caused; a file that changed under the
// reads is named so, as its new length or bytes are not its fault.
int ReportRead(const char* path, Source* source, const BmpInfo& info,
               const BmpError& error, int readErrno) {
  std::FILE* stream = source->stream.get();
  FileStamp now{};
  if (source->regular && (StampStream(stream, &now) != 0 || !SameStamp(source->stamp, now))) {
    return ReportText(path, MessageText(Message::kChangedWhileRead).c_str());
  }
  if (error.code == BmpErrorCode::kRead || std::ferror(stream)) {
    int sysErrno = error.code == BmpErrorCode::kRead ? error.sysErrno
                   : source->regular                  ? readErrno
                                                     : source->readErrno;
    return ReportText(path, MessageText(Message::kReadFailed, sysErrno).c_str());
  }
  return ReportRefusal(path, error, info, source);
}

struct ReaderCloser {
  void operator()(BmpReader* reader) const { BmpReaderClose(reader); }
};
using Reader = std::unique_ptr<BmpReader, ReaderCloser>;

// The codec's one-pass reader on the source: a regular file through its
// stream, whose length the codec knows and whose rows it reads (on POSIX)
// through the descriptor at offsets of its own; anything else through
// callbacks that read it forward and keep its head.
Reader OpenReader(Source* source, BmpCallbacks* callbacks, BmpError* error) {
  if (source->regular) return Reader(BmpReaderOpenStream(source->stream.get(), nullptr, error));
  *callbacks = Callbacks(source);
  return Reader(BmpReaderOpenCallbacks(callbacks, nullptr, error));
}

// The destination begun: standard output for "-", otherwise a temporary
// beside the destination or the destination itself, as BeginReplacement
// chooses.
int BeginOutput(const char* destination, Replacement* output, ReplaceError* failure) {
  if (std::strcmp(destination, kStandardStream) == 0) return BeginStandardOutput(output, failure);
  return BeginReplacement(destination, output, failure);
}

// Whether `destination` names the source file itself. A regular file that
// cannot be replaced is written in place, and emptied when it is opened:
// that one must be read whole before. (On Windows a regular file is always
// replaced, and the numbers compared never match.)
bool NamesTheSource(const char* destination, const Source& input) {
  struct stat st {};
  return stat(destination, &st) == 0 && static_cast<uint64_t>(st.st_dev) == input.stamp.device &&
         static_cast<uint64_t>(st.st_ino) == input.stamp.inode;
}

// A regular source that changed since it was opened.
bool Changed(const Source& input) {
  FileStamp now{};
  return input.regular &&
         (StampStream(input.stream.get(), &now) != 0 || !SameStamp(input.stamp, now));
}

int ReportChanged(const char* path) {
  return ReportText(path, MessageText(Message::kChangedWhileRead).c_str());
}

// A failure of the source after the destination was begun: the
// destination is left as it was.
int Abandon(Replacement* output, int status) {
  AbandonReplacement(output);
  return status;
}

struct WriterCloser {
  void operator()(BmpWriter* writer) const {
    BmpError ignored{};
    BmpWriterClose(writer, &ignored);
  }
};
using Writer = std::unique_ptr<BmpWriter, WriterCloser>;

// The rows of a regular file, from its reader, whose head and colour
// table were read, into the temporary, in blocks. Where the 1-bit map
// depends on the indices used, the rows are first read for them, then
// again from the start.
int StreamedRun(const char* source, const char* destination, Source* input, Reader* reader,
                BmpCallbacks* callbacks, const BmpInfo* info, const BmpColor* table,
                uint32_t entries, uint64_t savedSize, Replacement* output) {
  BmpError error{};
  IndexUse use{true, true};
  if (MapDependsOnUse(info->format, table, entries)) {
    if (ReadIndexUse(reader->get(), info, &use, &error) != 0) {
      return Abandon(output, ReportRead(source, input, *info, error, errno));
    }
    BmpInfo again{};
    reader->reset();
    if (std::fseek(input->stream.get(), static_cast<long>(input->start), SEEK_SET) != 0) {
      const BmpError failed{BmpErrorCode::kRead, 0, errno};
      return Abandon(output, ReportRead(source, input, *info, failed, errno));
    }
    *reader = OpenReader(input, callbacks, &error);
    if (!*reader) return Abandon(output, Report(source, &error));
    if (BmpReaderGetInfo(reader->get(), &again, &error) != 0) {
      return Abandon(output, ReportRead(source, input, *info, error, errno));
    }
    // The second read's head must be the first's; the stamp, compared at
    // the end, tells any other change.
    if (again.format != info->format || again.width != info->width ||
        again.height != info->height || again.bytesPerLine != info->bytesPerLine) {
      return Abandon(output, ReportChanged(source));
    }
  }
  const IndexMap map = PaletteNegation(info->format, table, entries, use);
  ReserveFileSize(output->stream, savedSize);
  Writer writer(BmpWriterOpenStream(output->stream, info, &error));
  if (!writer) {
    AbandonReplacement(output);
    return Report(destination, &error, output->left);
  }
  StreamFailure streamed;
  if (StreamNegate(reader->get(), writer.get(), info, map, &streamed) != 0) {
    const int readErrno = errno;
    writer.reset();
    AbandonReplacement(output);
    if (streamed.side == StreamSide::kSource) {
      return ReportRead(source, input, *info, streamed.error, readErrno);
    }
    return Report(destination, &streamed.error, output->left);
  }
  if (Changed(*input)) return Abandon(output, ReportChanged(source));
  // Closed before the temporary replaces the destination, which may be the
  // source itself: Windows renames nothing over a file that is open.
  reader->reset();
  input->stream.reset();
  if (BmpWriterClose(writer.release(), &error) != 0) {
    AbandonReplacement(output);
    return Report(destination, &error, output->left);
  }
  ReplaceError failure;
  if (FinishReplacement(output, &failure) != 0) {
    return ReportText(destination, ReplaceErrorText(failure).c_str());
  }
  return kExitSuccess;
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

  // The source is opened once (a FIFO waited for only once it is known to
  // be one) and read once, front to back, through the codec's one-pass
  // reader; a regular file's stamps before and after the reads tell a file
  // that changed in between.
  Source input;
  int sysErrno = 0;
  SourceOpening opening = OpenSource(source, &input, &sysErrno);
  if (opening == SourceOpening::kFailed) return ReportSystem(source, sysErrno);
  if (opening == SourceOpening::kNotRegular) {
    return ReportText(source, MessageText(Message::kNotRegular).c_str());
  }
  BmpError error{};
  BmpCallbacks callbacks{};
  Reader reader = OpenReader(&input, &callbacks, &error);
  if (!reader) return Report(source, &error);

  // The headers, judged once.
  BmpInfo info;
  std::memset(&info, 0, sizeof info);
  if (BmpReaderGetInfo(reader.get(), &info, &error) != 0) {
    return ReportRead(source, &input, info, error, errno);
  }
  // The negative must fit a BMP file too, with the colour table it is
  // written with, which the source may lack: known from the header alone,
  // before a pixel is read.
  uint64_t savedSize = 0;
  if (BmpGetSavedSize(&info, &savedSize, &error) != 0) {
    if (error.code != BmpErrorCode::kTooLarge) return Report(source, &error);
    return ReportText(source, MessageText(Message::kNegativeTooLarge).c_str());
  }
  // A palette image is negated through its colours.
  BmpColor table[kPaletteEntries] = {};
  uint32_t entries = 0;
  if (HasPalette(&info) &&
      BmpReaderGetColorTable(reader.get(), table, kPaletteEntries, &entries, &error) != 0) {
    return ReportRead(source, &input, info, error, errno);
  }

  // Where the destination gets a temporary file, which replaces it only
  // once it is complete, the rows go into it as they are read, in blocks,
  // negated: a source that fails midway removes it and leaves the
  // destination as it was. Any rows for a destination written in place
  // (standard output, a device, a file that cannot be replaced) are read
  // whole first, so that it gets nothing from a source that fails midway;
  // so are a file's rows for itself. Nothing of the destination is opened
  // before that is known. At 1 bit the map may depend on which indices
  // the pixels use: a regular file is then read twice, and a pipe's rows
  // are held whole.
  Replacement output;
  ReplaceError failure;
  const bool standard = std::strcmp(destination, kStandardStream) == 0;
  const bool streams = input.regular ? !NamesTheSource(destination, input)
                                     : !MapDependsOnUse(info.format, table, entries);
  if (!standard && streams) {
    if (BeginTemporaryReplacement(destination, &output, &failure) != 0) {
      return ReportText(destination, ReplaceErrorText(failure).c_str());
    }
    if (output.state == ReplacementState::kTemporary) {
      return StreamedRun(source, destination, &input, &reader, &callbacks, &info, table, entries,
                         savedSize, &output);
    }
  }

  // The whole image. The codec promises that an accepted record's size
  // fits. A regular file holds them all, so its buffer is faulted in at
  // once; a pipe's takes memory only as its bytes arrive.
  size_t size = GetImageSize(&info);
  const BmpError tooLarge{BmpErrorCode::kTooLarge, 0, 0};
  PixelBuffer pixels = AllocatePixels(size, input.regular);
  if (!pixels) return Abandon(&output, Report(source, &tooLarge));
  if (BmpReaderLoadImage(reader.get(), pixels.get(), &info, &error) != 0) {
    return Abandon(&output, ReportRead(source, &input, info, error, errno));
  }
  if (Changed(input)) return Abandon(&output, ReportChanged(source));

  const IndexUse use = OneBitIndexUse(pixels.get(), size, &info);
  NegateImage(pixels.get(), size, &info, PaletteNegation(info.format, table, entries, use));
  // Only now is a destination written in place opened; the source, read
  // whole, is closed after it, before anything is written, so that on
  // Windows a temporary can replace the file it was.
  if (BeginOutput(destination, &output, &failure) != 0) {
    return ReportText(destination, ReplaceErrorText(failure).c_str());
  }
  reader.reset();
  input.stream.reset();
  if (BmpSaveImageToStream(pixels.get(), &info, output.stream, &error) != 0) {
    AbandonReplacement(&output);
    return Report(destination, &error, output.left);
  }
  if (FinishReplacement(&output, &failure) != 0) {
    return ReportText(destination, ReplaceErrorText(failure).c_str());
  }
  return kExitSuccess;
}
