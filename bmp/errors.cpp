// SPDX-License-Identifier: MIT
// errors.cpp - the codec's reasons: the name and the English text of every
// BmpErrorCode, in one table checked against the enum at compile time.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "bmp.h"

namespace {

// Every code with its name and its text, in the order of the enum. A text
// takes the error's value and, for a compression and a header size, what
// that value names (ValueName);
// where `systemText` is set the system's text for sysErrno takes its place.
struct ErrorEntry {
  BmpErrorCode code;
  bool systemText;
  const char* name;
  const char* text;
};

constexpr ErrorEntry kErrors[] = {
    {BmpErrorCode::kOk, false, "kOk", "success"},
    {BmpErrorCode::kNullArgument, false, "kNullArgument", "invalid argument"},
    {BmpErrorCode::kOpen, true, "kOpen", "read failed"},
    {BmpErrorCode::kRead, true, "kRead", "read failed"},
    {BmpErrorCode::kWrite, true, "kWrite", "write failed"},
    {BmpErrorCode::kSignature, false, "kSignature", "not a BMP file"},
    {BmpErrorCode::kFileSize, false, "kFileSize", "bad file size %" PRId64 " in header"},
    {BmpErrorCode::kPixelOffset, false, "kPixelOffset", "bad pixel data offset %" PRId64},
    {BmpErrorCode::kHeaderSize, false, "kHeaderSize", "unsupported header size %" PRId64 "%s"},
    {BmpErrorCode::kWidth, false, "kWidth", "invalid width %" PRId64},
    {BmpErrorCode::kHeight, false, "kHeight", "invalid height %" PRId64},
    {BmpErrorCode::kPlanes, false, "kPlanes", "unsupported plane count %" PRId64},
    {BmpErrorCode::kBitCount, false, "kBitCount", "unsupported %" PRId64 " bits per pixel"},
    {BmpErrorCode::kCompression, false, "kCompression", "unsupported compression %" PRId64 "%s"},
    {BmpErrorCode::kColorsUsed, false, "kColorsUsed",
     "colour table of %" PRId64 " entries does not match the pixel data offset"},
    {BmpErrorCode::kColorsImportant, false, "kColorsImportant",
     "bad important colour count %" PRId64},
    {BmpErrorCode::kTruncated, false, "kTruncated", "file is truncated"},
    {BmpErrorCode::kTooLarge, false, "kTooLarge", "image too large"},
    {BmpErrorCode::kStride, false, "kStride", "bytes per line %" PRId64 " below the row size"},
    {BmpErrorCode::kNoMemory, false, "kNoMemory", "out of memory"},
    {BmpErrorCode::kRecordMismatch, false, "kRecordMismatch",
     "image record does not match the file's headers"},
    {BmpErrorCode::kBufferTooSmall, false, "kBufferTooSmall", "buffer too small"},
    {BmpErrorCode::kLimit, false, "kLimit", "image exceeds the caller's limit"},
    {BmpErrorCode::kCallOrder, false, "kCallOrder", "call out of order"},
};

constexpr bool EntriesInEnumOrder() {
  for (size_t i = 0; i < std::size(kErrors); ++i) {
    if (static_cast<size_t>(kErrors[i].code) != i) return false;
  }
  return true;
}
static_assert(EntriesInEnumOrder(), "kErrors lists the codes in the enum's order");
static_assert(std::size(kErrors) == static_cast<size_t>(BmpErrorCode::kCount),
              "kErrors has an entry for every code");

const ErrorEntry* FindError(BmpErrorCode code) {
  size_t i = static_cast<size_t>(code);
  return i < std::size(kErrors) ? &kErrors[i] : nullptr;
}

// The biCompression values of the BMP family, named after the number in a
// refusal; other values are given as the number alone.
constexpr const char* kCompressionNames[] = {
    "", " (RLE8)", " (RLE4)", " (bit fields)", " (JPEG)", " (PNG)", " (alpha bit fields)",
};

// The other information headers of the BMP family, named after the size in
// a refusal, so that a user knows why a common file is refused; other sizes
// are given as the number alone.
struct HeaderKind {
  int64_t size;
  const char* name;
};

constexpr HeaderKind kHeaderKinds[] = {
    {12, ", an OS/2 1.x (core) header"},
    {16, ", a short OS/2 2.x header"},
    {52, ", a version 2 info header"},
    {56, ", a version 3 info header"},
    {64, ", an OS/2 2.x header"},
    {108, ", a version 4 header"},
    {124, ", a version 5 header, which ImageMagick and GIMP write by default"},
};

// What the value of a refusal names, to follow it in the text; "" for
// other codes and values.
const char* ValueName(BmpErrorCode code, int64_t value) {
  if (code == BmpErrorCode::kHeaderSize) {
    const HeaderKind* end = std::end(kHeaderKinds);
    const HeaderKind* kind = std::find_if(std::begin(kHeaderKinds), end,
                                          [value](const HeaderKind& k) { return k.size == value; });
    return kind == end ? "" : kind->name;
  }
  if (code != BmpErrorCode::kCompression || value < 0) return "";
  if (static_cast<uint64_t>(value) >= std::size(kCompressionNames)) return "";
  return kCompressionNames[value];
}

// The system's text for an error number, without the buffer that strerror
// may share between threads. glibc (with _GNU_SOURCE, as g++ sets it) has
// the GNU strerror_r, which returns the text, not always in the buffer;
// POSIX's returns 0 or an error and fills the buffer; the overloads below
// take either result. Windows has strerror_s.
[[maybe_unused]] const char* StrerrorResult(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}

[[maybe_unused]] const char* StrerrorResult(const char* result, const char*) { return result; }

constexpr size_t kSystemTextBytes = 256;  // longer than any system's text

const char* SystemText(int number, char (&buffer)[kSystemTextBytes]) {
  buffer[0] = '\0';
#if defined(_WIN32)
  const char* text = strerror_s(buffer, sizeof buffer, number) == 0 ? buffer : nullptr;
#else
  const char* text = StrerrorResult(strerror_r(number, buffer, sizeof buffer), buffer);
#endif
  if (text) return text;
  std::snprintf(buffer, sizeof buffer, "error %d", number);
  return buffer;
}

}  // namespace

const char* BmpErrorName(BmpErrorCode code) {
  const ErrorEntry* entry = FindError(code);
  return entry ? entry->name : "unknown";
}

const char* BmpErrorText(const BmpError* error, char* text, size_t size) {
  if (!text || size == 0) return text;
  BmpError e = error ? *error : BmpError{BmpErrorCode::kOk, 0, 0};
  const ErrorEntry* entry = FindError(e.code);
  if (!entry) {
    std::snprintf(text, size, "unknown error");
    return text;
  }
  if (entry->systemText && e.sysErrno != 0) {
    char buffer[kSystemTextBytes];
    std::snprintf(text, size, "%s", SystemText(e.sysErrno, buffer));
    return text;
  }
  // Every text takes at most the value and what it names; printf ignores
  // the arguments that a text does not take.
  // cppcheck-suppress wrongPrintfScanfArgNum
  std::snprintf(text, size, entry->text, e.value, ValueName(e.code, e.value));
  return text;
}
