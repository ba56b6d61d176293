// SPDX-License-Identifier: MIT
// bmp_fuzzer.cpp - runs arbitrary bytes through pixneg's whole path and
// checks what the codec promises of every file it accepts.
//
// The input is read from memory: BmpGetInfoFromMemory, a capped
// allocation, BmpLoadImageFromMemory, the negation and
// BmpSaveImageToMemory follow as in the tool, and the one-pass reader, on
// the memory and on read functions that give a few bytes at a time, must
// give the same outcome, reason and bytes; an accepted input is also
// loaded and its negative saved through the path forms, whose rows go
// through the descriptor. The written file is read back and written again,
// by BmpSaveImageToMemory and by the block writer, and every promise
// broken aborts with a line that says which.
//
// An input that begins with "#G" (never a BMP signature) is a recipe
// instead: its next bytes choose the depth and size of a valid image of up
// to 512 KiB, with rows far longer than any raw input, its remaining bytes
// repeated fill the pixels, and the file built from it goes the same way.
// A recipe may also ask for a save under a file-size limit below the
// output's size, which must fail with kWrite and a reason and write no more
// than the limit; and for a record spoilt in one field, which the loader
// and the writer must refuse before touching the buffer or creating a file.
#include <unistd.h>
#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>

#include <csignal>
#define PIXNEG_FUZZ_LIMIT_WRITES 1
#endif

#include <algorithm>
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

// A recipe: the tag, a byte of flags (depth in bits 0-1, top-down in bit 2,
// biClrUsed 0 in bit 3, a write limit in bit 4, in bits 5-7 a right shift of
// the width, so that short rows are as common as long ones), three bytes of
// width, two of height, four of the write limit and one that picks a spoilt
// record, then the pixel bytes.
constexpr uint8_t kRecipeTag[2] = {'#', 'G'};
constexpr size_t kRecipeHead = 13;
// Rows and images up to twice the writer's 256 KiB blocks: long rows at
// every depth, in runs of a few milliseconds under the sanitizers.
constexpr uint64_t kMaxRecipeRow = uint64_t{1} << 19;
constexpr uint64_t kMaxRecipeArea = kMaxRecipeRow;
// The other fields that a recipe's file sets, by offset from its start.
constexpr size_t kFileSizeOffset = 2;    // bfSize
constexpr size_t kDibSizeOffset = 14;    // biSize
constexpr size_t kWidthOffset = 18;      // biWidth
constexpr size_t kHeightOffset = 22;     // biHeight
constexpr size_t kPlanesOffset = 26;     // biPlanes
constexpr size_t kBitCountOffset = 28;   // biBitCount
constexpr size_t kSizeImageOffset = 34;  // biSizeImage
constexpr size_t kClrUsedOffset = 46;    // biClrUsed
constexpr uint32_t kHeadersSize = 54;    // both headers, before the colour table
constexpr uint32_t kPels72Dpi = 2835;

// What a recipe asks beyond the round trip: a save under a file-size limit
// (the limit's raw value is taken modulo the output's size), and a spoilt
// record (0 for none).
struct Extras {
  bool limitWrites;
  uint32_t limit;
  uint32_t spoil;
};

bool IsRecipe(const uint8_t* data, size_t size) {
  return size >= sizeof kRecipeTag &&
         std::memcmp(data, kRecipeTag, sizeof kRecipeTag) == 0;
}

// Builds the file that a recipe describes: a valid image whose pixel area is
// the recipe's pixel bytes repeated (a fixed ramp if there are none).
std::vector<uint8_t> Cook(const uint8_t* data, size_t size, Extras* extras) {
  uint8_t head[kRecipeHead] = {};
  size_t headSize = size < kRecipeHead ? size : kRecipeHead;
  std::memcpy(head, data, headSize);
  const uint8_t* fill = data + headSize;
  size_t fillSize = size - headSize;

  uint32_t flags = head[2];
  const bmp_detail::Depth& depth = bmp_detail::kDepths[(flags & 3u) % bmp_detail::kDepthCount];
  uint32_t bits = depth.bitCount;
  int32_t format = depth.format;
  uint32_t maxWidth = static_cast<uint32_t>(kMaxRecipeRow * 8 / bits);
  uint32_t rawWidth = head[3] | uint32_t{head[4]} << 8 | uint32_t{head[5]} << 16;
  uint32_t width = 1 + (rawWidth % maxWidth >> (flags >> 5));
  uint64_t rowSize = static_cast<uint64_t>(
      bmp_detail::RowBytes(format, static_cast<int32_t>(width)));
  uint32_t rows = 1 + bmp_detail::LoadLe16(head + 6) %
                          static_cast<uint32_t>(kMaxRecipeArea / rowSize);
  uint32_t colors = depth.tableEntries;
  uint32_t offBits = kHeadersSize + 4 * colors;
  uint32_t area = static_cast<uint32_t>(rows * rowSize);
  extras->limitWrites = (flags & 16u) != 0;
  extras->limit = bmp_detail::LoadLe32(head + 8);
  extras->spoil = head[12];

  std::vector<uint8_t> file(size_t{offBits} + area);
  uint8_t* h = file.data();
  h[0] = 'B';
  h[1] = 'M';
  bmp_detail::StoreLe32(h + kFileSizeOffset, offBits + area);
  bmp_detail::StoreLe32(h + kOffBitsOffset, offBits);
  bmp_detail::StoreLe32(h + kDibSizeOffset, 40);
  bmp_detail::StoreLe32(h + kWidthOffset, width);
  bmp_detail::StoreLe32(h + kHeightOffset, (flags & 4u) != 0 ? 0u - rows : rows);
  bmp_detail::StoreLe16(h + kPlanesOffset, 1);
  bmp_detail::StoreLe16(h + kBitCountOffset, bits);
  bmp_detail::StoreLe32(h + kSizeImageOffset, area);
  bmp_detail::StoreLe32(h + kXPelsOffset, kPels72Dpi);
  bmp_detail::StoreLe32(h + kYPelsOffset, kPels72Dpi);
  bmp_detail::StoreLe32(h + kClrUsedOffset, (flags & 8u) != 0 ? 0u : colors);
  uint8_t* pixels = h + offBits;
  if (fillSize == 0) {
    for (uint32_t i = 0; i < area; ++i) pixels[i] = static_cast<uint8_t>(i * 7);
    return file;
  }
  for (size_t done = 0; done < area;) {
    size_t n = area - done < fillSize ? area - done : fillSize;
    std::memcpy(pixels + done, fill, n);
    done += n;
  }
  return file;
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "bmp_fuzzer: broken: %s\n", what);
  std::abort();
}

// The tool prints the reason of a failure: it must be a terminated,
// non-empty line.
void CheckReason(const BmpError& error) {
  Check(error.code != BmpErrorCode::kOk, "a failure without a reason");
  Check(std::strcmp(BmpErrorName(error.code), "unknown") != 0,
        "a failure with an unnamed code");
  char text[128];
  std::memset(text, 'x', sizeof text);
  BmpErrorText(&error, text, sizeof text);
  size_t length = strnlen(text, sizeof text);
  Check(length > 0 && length < sizeof text, "no reason text");
  Check(std::strchr(text, '\n') == nullptr, "a reason of more than one line");
}

// A field of the input, with bytes past its end read as zero as the codec
// reads them.
uint32_t Field32(const uint8_t* data, size_t size, size_t offset) {
  uint8_t bytes[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < 4 && offset + i < size; ++i) bytes[i] = data[offset + i];
  return bmp_detail::LoadLe32(bytes);
}


// Bytes of a buffer row that the codec carries from file to buffer and
// back: whole rows at 1 and 8 bits (padding too), pixel bytes at 24 and
// 32 bits, whose padding the loader leaves and the writer zeroes.
size_t CarriedBytes(const BmpInfo& info) {
  if (GetColorTableEntries(&info) != 0) return static_cast<size_t>(info.bytesPerLine);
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

// The files the target writes: an accepted input and its negative, which
// the path forms must read and write as the memory forms do (the path
// forms move rows through the descriptor), a save under a file-size limit,
// and a refused save that must not create its file.
struct TempFiles {
  std::string source, output, limited;
  TempFiles() {
    const char* dir = std::getenv("TMPDIR");
    std::string base = std::string(dir && *dir ? dir : "/tmp") + "/bmp_fuzzer-" +
                       std::to_string(getpid());
    source = base + "-src.bmp";
    output = base + "-out.bmp";
    limited = base + "-limited.bmp";
  }
  ~TempFiles() {
    std::remove(source.c_str());
    std::remove(output.c_str());
    std::remove(limited.c_str());
  }
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
};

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

#ifdef PIXNEG_FUZZ_LIMIT_WRITES
// Saves under a file-size limit below the output's size, with SIGXFSZ
// ignored, so that the write that crosses it fails with EFBIG: the save
// must fail with kWrite and a reason. The limit and the signal's handling
// are put back before any check, so that libFuzzer can save what it finds.
void CheckLimitedSave(const uint8_t* pixels, const BmpInfo& info,
                      const std::string& path, uint64_t limit) {
  rlimit old{};
  if (getrlimit(RLIMIT_FSIZE, &old) != 0) return;
  if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur <= limit) return;
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(limit);
  void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  if (setrlimit(RLIMIT_FSIZE, &low) != 0) {
    std::signal(SIGXFSZ, handler);
    return;
  }
  BmpError error{};
  int32_t result = BmpSaveImage(pixels, &info, path.c_str(), &error);
  bool lifted = setrlimit(RLIMIT_FSIZE, &old) == 0;
  std::signal(SIGXFSZ, handler);
  Check(lifted, "cannot lift the file-size limit");
  Check(result != 0, "saving past a file-size limit succeeded");
  Check(error.code == BmpErrorCode::kWrite,
        "a save cut short by the file-size limit is not kWrite");
  CheckReason(error);
  Check(ReadAll(path).size() <= limit, "wrote past the file-size limit");
}
#else
// No file-size limits on this platform.
void CheckLimitedSave(const uint8_t*, const BmpInfo&, const std::string&,
                      uint64_t) {}
#endif

// Spoils one field of an accepted record so that no image fits it: a
// negative width, a height of -2^31, a stride below the row size, or more
// rows than a bfSize can state. Gives false for 0, which spoils nothing.
bool Spoil(uint32_t how, BmpInfo* info) {
  switch (how % 5) {
    case 1: info->width = -info->width; return true;
    case 2: info->height = INT32_MIN; return true;
    case 3: info->bytesPerLine -= 1; return true;
    case 4: info->height = info->height < 0 ? -INT32_MAX : INT32_MAX; return true;
    default: return false;
  }
}

// The writer checks a record before it creates the file, and the loader
// before it touches the buffer, which is far smaller than a spoilt record
// claims.
void CheckRefused(std::vector<uint8_t>* pixels, const BmpInfo& spoilt,
                  const TempFiles& files, const uint8_t* data, size_t size) {
  BmpError error{};
  std::remove(files.limited.c_str());
  Check(BmpSaveImage(pixels->data(), &spoilt, files.limited.c_str(), &error) != 0,
        "saved a spoilt record");
  CheckReason(error);
  FILE* created = std::fopen(files.limited.c_str(), "rb");
  bool exists = created != nullptr;
  if (created) std::fclose(created);
  Check(!exists, "a refused save created its file");
  std::vector<uint8_t> before = *pixels;
  Check(BmpLoadImageFromMemory(pixels->data(), &spoilt, data, size, &error) != 0,
        "loaded with a spoilt record");
  CheckReason(error);
  Check(*pixels == before, "a refused load changed the buffer");
}

// Read functions over the input that give at most `chunk` bytes a call,
// as a pipe or socket does.
struct Trickle {
  const uint8_t* data;
  size_t size;
  size_t chunk;
  size_t at;

  static ptrdiff_t Read(void* user, uint8_t* bytes, size_t want) {
    Trickle* t = static_cast<Trickle*>(user);
    size_t n = std::min({want, t->chunk, t->size - t->at});
    std::memcpy(bytes, t->data + t->at, n);
    t->at += n;
    return static_cast<ptrdiff_t>(n);
  }
};

// The caller's write function, into a growing buffer.
int32_t Collect(void* user, const uint8_t* bytes, size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(user);
  out->insert(out->end(), bytes, bytes + size);
  return 0;
}

bool SameRecord(const BmpInfo& a, const BmpInfo& b) {
  return a.format == b.format && a.width == b.width && a.height == b.height &&
         a.bytesPerLine == b.bytesPerLine && a.resolutionX == b.resolutionX &&
         a.resolutionY == b.resolutionY;
}

bool SameError(const BmpError& a, const BmpError& b) {
  return a.code == b.code && a.value == b.value && a.sysErrno == b.sysErrno;
}

// What the reader gives must be what the stateless forms gave: the record
// or its refusal, the table, the pixels. A reader on a source of unknown
// length passes headers whose pixel area is missing, and must then meet
// the same refusal at the first missing byte, reading a row at a time
// into one row's buffer.
void CheckReader(BmpReader* reader, bool knowsLength, const BmpInfo* info,
                 const BmpError& infoError, const BmpColor* table, uint32_t entries,
                 const std::vector<uint8_t>* pixels) {
  Check(reader != nullptr, "a reader could not be opened");
  BmpInfo got{};
  BmpError error{};
  int32_t result = BmpReaderGetInfo(reader, &got, &error);
  bool accepted = infoError.code == BmpErrorCode::kOk;
  if (knowsLength || result != 0) {
    Check(SameError(error, infoError), "the reader's headers differ from BmpGetInfo's");
  } else if (!accepted) {
    Check(infoError.code == BmpErrorCode::kTruncated,
          "a reader of unknown length passed headers that BmpGetInfo refused");
  }
  if (result != 0) {
    BmpReaderClose(reader);
    return;
  }
  if (accepted) Check(SameRecord(got, *info), "the reader's record differs");
  BmpColor colors[kPaletteEntries];
  uint32_t count = 0;
  result = BmpReaderGetColorTable(reader, colors, kPaletteEntries, &count, &error);
  if (accepted) {
    Check(result == 0 && count == entries &&
              std::memcmp(colors, table, count * sizeof *colors) == 0,
          "the reader's colour table differs");
  }
  if (result == 0 && accepted && pixels) {
    std::vector<uint8_t> mine(pixels->size(), 0xA5);
    Check(BmpReaderLoadImage(reader, mine.data(), &got, &error) == 0,
          "the reader could not load an accepted file");
    Check(mine == *pixels, "the reader's pixels differ");
  }
  size_t rowSize = static_cast<size_t>(got.bytesPerLine);
  if (result == 0 && !accepted && rowSize <= kMaxPixelBytes) {
    std::vector<uint8_t> row(rowSize);
    while (result == 0) result = BmpReaderReadRows(reader, row.data(), 1, &error);
  }
  if (!accepted && (result != 0 || rowSize <= kMaxPixelBytes)) {
    Check(SameError(error, infoError), "the reader's refusal differs from BmpGetInfo's");
    CheckReason(error);
  }
  BmpReaderClose(reader);
}

void Run(const uint8_t* data, size_t size, const TempFiles& files,
         const Extras& extras) {
  BmpInfo info{};
  BmpError infoError{};
  bool accepted = BmpGetInfoFromMemory(&info, data, size, &infoError) == 0;
  size_t bytes = accepted ? GetImageSize(&info) : 0;
  // The unknown-length reader must meet the refusal too; the pixels are
  // compared only where the stateless loader reads them below.
  BmpColor table[kPaletteEntries];
  uint32_t entries = 0;
  if (!accepted) {
    CheckReason(infoError);
    CheckReader(BmpReaderOpenMemory(data, size, nullptr, nullptr), true, &info, infoError,
                table, 0, nullptr);
    Trickle trickle{data, size, 1 + size % 61, 0};
    BmpCallbacks callbacks{Trickle::Read, nullptr, &trickle};
    CheckReader(BmpReaderOpenCallbacks(&callbacks, nullptr, nullptr), false, &info, infoError,
                table, 0, nullptr);
    return;
  }
  BmpError error{};
  Check(infoError.code == BmpErrorCode::kOk, "success with a reason");
  Check(bmp_detail::DepthOf(info.format) != nullptr, "accepted format outside 1 to 4");
  Check(info.bytesPerLine == GetBytesPerLine(&info),
        "bytesPerLine differs from the row size");
  Check(info.width > 0, "accepted width of 0 or below");
  Check(info.height != 0 && info.height != INT32_MIN, "accepted height");
  Check(bytes != 0, "an accepted record's size does not fit");
  size_t stride = static_cast<size_t>(info.bytesPerLine);
  size_t rows = bytes / stride;
  uint64_t need = uint64_t{Field32(data, size, kOffBitsOffset)} + bytes;
  Check(size >= need, "accepted a file shorter than its pixel area");
  // Its colour table: every entry that the room before bfOffBits holds, up
  // to the room given for it.
  Check(BmpGetColorTableFromMemory(table, kPaletteEntries, &entries, data, size, &error) == 0,
        "the colour table of an accepted file could not be read");
  uint32_t room = (Field32(data, size, kOffBitsOffset) - kHeadersSize) / 4;
  Check(entries == (room < kPaletteEntries ? room : kPaletteEntries),
        "the colour table read is not the room before the pixels");
  if (bytes > kMaxPixelBytes) return;
  // A fixed fill, so that 24-bit padding, which the loader leaves alone,
  // holds the same bytes on every run.
  std::vector<uint8_t> pixels(bytes, 0xA5);
  Check(BmpLoadImageFromMemory(pixels.data(), &info, data, size, &error) == 0,
        "loading an accepted file failed");
  CheckReader(BmpReaderOpenMemory(data, size, nullptr, nullptr), true, &info, infoError, table,
              entries, &pixels);
  Trickle trickle{data, size, 1 + size % 4093, 0};
  BmpCallbacks callbacks{Trickle::Read, nullptr, &trickle};
  CheckReader(BmpReaderOpenCallbacks(&callbacks, nullptr, nullptr), false, &info, infoError,
              table, entries, &pixels);
  // The path forms, whose rows go through the descriptor, load the same.
  Check(WriteAll(files.source, data, size), "cannot write the source file");
  std::vector<uint8_t> fromFile(bytes, 0xA5);
  Check(BmpLoadImage(fromFile.data(), &info, files.source.c_str(), &error) == 0 &&
            fromFile == pixels,
        "the path form loads other pixels than the memory form");
  std::vector<uint8_t> original = pixels;
  // The tool's negation through the table stays within the pixel bytes.
  std::vector<uint8_t> mapped = pixels;
  const IndexUse use = OneBitIndexUse(pixels.data(), pixels.size(), &info);
  NegateImage(mapped.data(), mapped.size(), &info,
              PaletteNegation(info.format, table, entries, use));
  size_t pixelBytes = static_cast<size_t>(GetPixelBytesPerLine(&info));
  for (size_t r = 0; r < rows; ++r) {
    Check(std::memcmp(mapped.data() + r * stride + pixelBytes,
                      original.data() + r * stride + pixelBytes, stride - pixelBytes) == 0,
          "the palette negation wrote past the pixel bytes");
  }
  for (size_t r = 0; r < rows; ++r) NegateRow(pixels.data() + r * stride, &info);

  uint64_t savedSize = 0;
  Check(BmpGetSavedSize(&info, &savedSize, &error) == 0, "no saved size for a loaded image");
  std::vector<uint8_t> written(static_cast<size_t>(savedSize));
  size_t length = 0;
  Check(BmpSaveImageToMemory(pixels.data(), &info, written.data(), written.size(), &length,
                             &error) == 0,
        "saving a loaded image failed");
  Check(length == written.size(), "the saved size is not what the writer wrote");
  Check(BmpSaveImage(pixels.data(), &info, files.output.c_str(), &error) == 0 &&
            ReadAll(files.output) == written,
        "the path form writes other bytes than the memory form");
  if (extras.limitWrites) {
    CheckLimitedSave(pixels.data(), info, files.limited, extras.limit % written.size());
  }
  BmpInfo spoilt = info;
  if (Spoil(extras.spoil, &spoilt)) CheckRefused(&pixels, spoilt, files, data, size);

  BmpInfo back{};
  Check(BmpGetInfoFromMemory(&back, written.data(), written.size(), nullptr) == 0,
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

  // The written file goes back through the reader's rows, as the file
  // stores them, which must be the written bytes after bfOffBits.
  std::vector<uint8_t> reread(bytes, 0x5A);
  Check(BmpLoadImageFromMemory(reread.data(), &back, written.data(), written.size(), nullptr) ==
            0,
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

  std::vector<uint8_t> again(written.size());
  Check(BmpSaveImageToMemory(reread.data(), &back, again.data(), again.size(), &length,
                             nullptr) == 0,
        "saving the reread image failed");
  Check(again == written, "writing again gives other bytes");

  // The file's rows through the reader's block form and back through the
  // block writer, in blocks of a size the input picks, give the file again.
  size_t offBits = Field32(written.data(), written.size(), kOffBitsOffset);
  BmpReader* reader = BmpReaderOpenMemory(written.data(), written.size(), nullptr, nullptr);
  std::vector<uint8_t> collected;
  BmpWriter* writer = BmpWriterOpenCallbacks(&back, Collect, &collected, nullptr);
  Check(reader && writer, "a reader or writer could not be opened");
  uint32_t step = static_cast<uint32_t>(1 + size % 7);
  std::vector<uint8_t> block(step * stride);
  for (size_t k = 0; k < rows; k += step) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(step, rows - k));
    Check(BmpReaderReadRows(reader, block.data(), n, nullptr) == 0, "reading rows failed");
    Check(std::memcmp(block.data(), written.data() + offBits + k * stride, n * stride) == 0,
          "the reader's rows are not the file's");
    Check(BmpWriterWriteRows(writer, block.data(), n, nullptr) == 0, "writing rows failed");
  }
  BmpReaderClose(reader);
  Check(BmpWriterClose(writer, nullptr) == 0, "closing the writer failed");
  Check(collected == written, "the block writer gives other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TempFiles files;
  Extras extras{false, 0, 0};
  if (IsRecipe(data, size)) {
    std::vector<uint8_t> file = Cook(data, size, &extras);
    Run(file.data(), file.size(), files, extras);
  } else {
    Run(data, size, files, extras);
  }
  return 0;
}
