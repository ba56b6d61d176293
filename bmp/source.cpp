// SPDX-License-Identifier: MIT
// source.cpp - bytes in from a stream, memory or the caller's functions,
// and the one-pass read of a file over them.
#include "source.h"

#include <cerrno>
#include <cstring>

#include "transport.h"

namespace bmp_detail {
namespace {

// Bytes read and dropped at a time where a source cannot skip.
constexpr size_t kDropBytes = 16384;

// What a read gave: fewer bytes than asked at the end of the data, or on a
// failure with the system's error number.
struct Got {
  size_t size;
  bool failed;
  int32_t sysErrno;
};

Got ReadStream(Source* s, uint8_t* bytes, size_t size) {
#if PIXNEG_BMP_POSITIONED_CALLS
  if (s->positioned) {
    int64_t got = ReadAt(s->fd, bytes, size, s->at);
    if (got < 0) return Got{0, true, errno};
    s->at += static_cast<uint64_t>(got);
    return Got{static_cast<size_t>(got), false, 0};
  }
#endif
  size_t got = std::fread(bytes, 1, size, s->file);
  bool failed = got < size && std::ferror(s->file);
  return Got{got, failed, failed ? errno : 0};
}

Got ReadMemory(Source* s, uint8_t* bytes, size_t size) {
  // A skip may have gone past the end.
  size_t left = s->consumed < s->size ? s->size - static_cast<size_t>(s->consumed) : 0;
  size_t n = size < left ? size : left;
  if (n > 0) std::memcpy(bytes, s->data + s->consumed, n);
  return Got{n, false, 0};
}

// The caller's function may give fewer bytes than asked: ask again until
// the request is filled or the data ends. errno is cleared first, so that a
// failure that sets none reads as 0.
Got ReadCallbacks(Source* s, uint8_t* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    errno = 0;
    ptrdiff_t got = s->callbacks.read(s->callbacks.user, bytes + done, size - done);
    if (got < 0) return Got{done, true, errno};
    if (got == 0) break;
    // More than asked breaks the function's contract and would have
    // written past the request.
    if (static_cast<size_t>(got) > size - done) return Got{done, true, 0};
    done += static_cast<size_t>(got);
  }
  return Got{done, false, 0};
}

Got ReadSome(Source* s, uint8_t* bytes, size_t size) {
  Got got{0, false, 0};
  switch (s->kind) {
    case Source::Kind::kStream: got = ReadStream(s, bytes, size); break;
    case Source::Kind::kMemory: got = ReadMemory(s, bytes, size); break;
    case Source::Kind::kCallbacks: got = ReadCallbacks(s, bytes, size); break;
  }
  s->consumed += got.size;
  return got;
}

// Exactly `size` bytes: a failure is kRead, an early end kTruncated.
int32_t Take(Source* s, void* bytes, size_t size, BmpError* error) {
  Got got = ReadSome(s, static_cast<uint8_t*>(bytes), size);
  if (got.size == size) return 0;
  if (got.failed) return Fail(error, BmpErrorCode::kRead, 0, got.sysErrno);
  return Fail(error, BmpErrorCode::kTruncated);
}

int32_t Drop(Source* s, uint64_t count, BmpError* error) {
  uint8_t scratch[kDropBytes];
  while (count > 0) {
    size_t n = count < sizeof scratch ? static_cast<size_t>(count) : sizeof scratch;
    if (Take(s, scratch, n, error) != 0) return -1;
    count -= n;
  }
  return 0;
}

// Moves `count` bytes on. A source that skips without reading finds the
// end of its data only at its next read.
int32_t Skip(Source* s, uint64_t count, BmpError* error) {
  if (count == 0) return 0;
  bool skips = s->kind == Source::Kind::kMemory ||
               (s->kind == Source::Kind::kStream && s->positioned) ||
               (s->kind == Source::Kind::kCallbacks && s->callbacks.skip);
  if (!skips) return Drop(s, count, error);
  if (s->kind == Source::Kind::kCallbacks) {
    errno = 0;
    if (s->callbacks.skip(s->callbacks.user, count) != 0) {
      return Fail(error, BmpErrorCode::kRead, 0, errno);
    }
  }
  if (s->kind == Source::Kind::kStream) s->at += count;
  s->consumed += count;
  return 0;
}

// On to the pixel area, which starts at bfOffBits.
int32_t SkipTo(Source* s, uint64_t offset, BmpError* error) {
  return s->consumed < offset ? Skip(s, offset - s->consumed, error) : 0;
}

// From here on a stream's bytes go through its descriptor, where it has
// one that positioned calls take: the rows come straight into the caller's
// buffer, without the copy out of a stream buffer.
void EnterPositioned(Source* s) {
  if (s->kind != Source::Kind::kStream || s->positioned || s->fd < 0) return;
  s->positioned = StreamPosition(s->file, &s->at);
}

// The rows of a checked record into the caller's buffer, top row first and
// reordered; the source is at the first of them.
int32_t ReadImageRows(Source* s, uint8_t* buffer, const BmpInfo* info, const Geometry& g,
                      BmpError* error) {
#if PIXNEG_BMP_POSITIONED_CALLS
  if (s->kind == Source::Kind::kStream && s->positioned) {
    if (ReadImageRowsAt(s->fd, s->at, buffer, info, g, error) != 0) return -1;
    uint64_t area = static_cast<uint64_t>(g.rows) * g.rowSize;
    s->at += area;
    s->consumed += area;
    return 0;
  }
#endif
  size_t stride = static_cast<size_t>(info->bytesPerLine);
  size_t pixels = static_cast<size_t>(info->width);
  bool palette = DepthOf(info->format)->palette;
  for (size_t k = 0; k < g.rows; ++k) {
    uint8_t* row = buffer + BufferRow(info, g.rows, k) * stride;
    // The padding of a reordered row (24 bits; 32-bit rows have none) keeps
    // the caller's bytes in the buffer: read the whole file row in one call
    // and put those bytes back.
    uint8_t keep[3];
    size_t padding = palette ? 0 : g.rowSize - g.pixelBytes;
    std::memcpy(keep, row + g.pixelBytes, padding);
    if (Take(s, row, g.rowSize, error) != 0) return -1;
    std::memcpy(row + g.pixelBytes, keep, padding);
    LoadRowPixels(row, info->format, pixels);
  }
  return 0;
}

// The headers as far as the source holds them, for the header's rules.
Head ReadHeadBytes(Source* s, uint8_t (&bytes)[kBothHeadersSize]) {
  Got got = ReadSome(s, bytes, sizeof bytes);
  return Head{bytes, got.size, got.failed, got.sysErrno};
}

// A reader that failed stays failed, with the same reason.
int32_t Break(BmpReader* reader, const BmpError* error) {
  reader->step = BmpReader::Step::kBroken;
  if (error) reader->refusal = *error;
  return -1;
}

int32_t GiveRefusal(const BmpReader* reader, BmpError* error) {
  const BmpError& r = reader->refusal;
  return Fail(error, r.code, r.value, r.sysErrno);
}

// The caller's ceilings, judged once the headers pass.
int32_t CheckLimits(const BmpLimits& limits, const BmpInfo& info, const Geometry& g,
                    BmpError* error) {
  uint64_t pixels = static_cast<uint64_t>(info.width) * g.rows;
  uint64_t bytes = static_cast<uint64_t>(g.rowSize) * g.rows;
  if (limits.maxPixels != 0 && pixels > limits.maxPixels) {
    return Fail(error, BmpErrorCode::kLimit, static_cast<int64_t>(pixels));
  }
  if (limits.maxBytes != 0 && bytes > limits.maxBytes) {
    return Fail(error, BmpErrorCode::kLimit, static_cast<int64_t>(bytes));
  }
  return 0;
}

// Where a reader's rows go through the descriptor, the stream is set after
// them before the call returns.
int32_t Settle(BmpReader* reader, BmpError* error) {
  if (!SettleStream(&reader->source)) {
    Fail(error, BmpErrorCode::kRead, 0, errno);
    return Break(reader, error);
  }
  return 0;
}

// The headers, read if the reader has not yet.
int32_t EnsureInfo(BmpReader* reader, BmpError* error) {
  if (reader->step != BmpReader::Step::kStart) return 0;
  BmpInfo info{};
  return ReaderInfo(reader, &info, error);
}

}  // namespace

Source StreamSource(std::FILE* file, bool lengthKnown, uint64_t length) {
  Source s{};
  s.kind = Source::Kind::kStream;
  s.file = file;
  s.fd = PositionedDescriptor(file);
  s.lengthKnown = lengthKnown;
  s.length = length;
  return s;
}

Source MemorySource(const void* data, size_t size) {
  Source s{};
  s.kind = Source::Kind::kMemory;
  s.fd = -1;
  s.data = static_cast<const uint8_t*>(data);
  s.size = size;
  s.lengthKnown = true;
  s.length = size;
  return s;
}

Source CallbackSource(const BmpCallbacks& callbacks) {
  Source s{};
  s.kind = Source::Kind::kCallbacks;
  s.fd = -1;
  s.callbacks = callbacks;
  return s;
}

bool SettleStream(Source* source) {
  if (source->kind != Source::Kind::kStream || !source->positioned) return true;
  if (!SeekTo(source->file, source->at)) return false;
  source->positioned = false;
  return true;
}

int32_t CheckPixelArea(Source* source, uint32_t offBits, const Geometry& g, BmpError* error) {
  if (source->lengthKnown) return 0;
  // A skip past the end is not always refused: the area's last byte is
  // read, which only a file that holds it gives.
  uint64_t end = offBits + static_cast<uint64_t>(g.rows) * g.rowSize;
  if (SkipTo(source, end - 1, error) != 0) return -1;
  uint8_t last = 0;
  return Take(source, &last, 1, error);
}

void StartReader(BmpReader* reader, const Source& source, const BmpLimits* limits) {
  *reader = BmpReader{};
  reader->source = source;
  if (limits) reader->limits = *limits;
  reader->step = BmpReader::Step::kStart;
}

int32_t ReaderInfo(BmpReader* reader, BmpInfo* info, BmpError* error) {
  if (reader->step == BmpReader::Step::kStart) {
    uint8_t bytes[kBothHeadersSize];
    Head head = ReadHeadBytes(&reader->source, bytes);
    const Source& s = reader->source;
    int32_t result = ParseHead(head, s.lengthKnown ? &s.length : nullptr, info, &reader->facts,
                               error);
    if (result == 0) {
      CheckRecord(info, reader->facts.offBits, nullptr, &reader->geometry);
      result = CheckLimits(reader->limits, *info, reader->geometry, error);
    }
    reader->info = *info;
    if (result != 0) return Break(reader, error);
    reader->step = BmpReader::Step::kInfo;
    reader->headersPassed = true;
    return Succeed(error);
  }
  *info = reader->info;
  // A refusal of the headers is given again; a failure after them is the
  // rows' business, and the record stands.
  if (!reader->headersPassed) return GiveRefusal(reader, error);
  return Succeed(error);
}

int32_t ReaderColorTable(BmpReader* reader, BmpColor* colors, uint32_t capacity, uint32_t* count,
                         BmpError* error) {
  *count = 0;
  if (EnsureInfo(reader, error) != 0) return -1;
  if (reader->step == BmpReader::Step::kBroken) return GiveRefusal(reader, error);
  if (reader->step == BmpReader::Step::kRows) return Fail(error, BmpErrorCode::kCallOrder);
  uint32_t entries = reader->facts.tableEntries;
  uint32_t wanted = entries < capacity ? entries : capacity;
  constexpr uint32_t kKept = sizeof reader->table / sizeof reader->table[0];
  if (!reader->tableRead) {
    // The first entries are kept for a later call; what a larger request
    // asks beyond them goes straight to the caller. BmpColor is an RGBQUAD
    // byte for byte, so the entries come in one read.
    uint32_t kept = entries < kKept ? entries : kKept;
    Source* s = &reader->source;
    if (Take(s, reader->table, size_t{kept} * kColorEntrySize, error) != 0) {
      return Break(reader, error);
    }
    if (wanted > kept &&
        Take(s, colors + kept, size_t{wanted - kept} * kColorEntrySize, error) != 0) {
      return Break(reader, error);
    }
    reader->tableRead = true;
    reader->tableKept = kept;
    std::memcpy(colors, reader->table, size_t{wanted < kept ? wanted : kept} * sizeof(BmpColor));
    *count = wanted;
    return Succeed(error);
  }
  // Entries past those kept are behind the source now.
  if (wanted > reader->tableKept) return Fail(error, BmpErrorCode::kCallOrder);
  std::memcpy(colors, reader->table, size_t{wanted} * sizeof(BmpColor));
  *count = wanted;
  return Succeed(error);
}

int32_t ReaderImage(BmpReader* reader, uint8_t* buffer, const BmpInfo* info, const Geometry& g,
                    BmpError* error) {
  if (EnsureInfo(reader, error) != 0) return -1;
  if (reader->step == BmpReader::Step::kBroken) return GiveRefusal(reader, error);
  if (reader->step == BmpReader::Step::kRows) return Fail(error, BmpErrorCode::kCallOrder);
  const BmpInfo& file = reader->info;
  if (info->format != file.format || info->width != file.width || info->height != file.height) {
    return Fail(error, BmpErrorCode::kRecordMismatch);
  }
  Source* s = &reader->source;
  EnterPositioned(s);
  reader->step = BmpReader::Step::kRows;
  if (SkipTo(s, reader->facts.offBits, error) != 0) return Break(reader, error);
  if (ReadImageRows(s, buffer, info, g, error) != 0) return Break(reader, error);
  reader->rowsRead = g.rows;
  if (Settle(reader, error) != 0) return -1;
  return Succeed(error);
}

int32_t ReaderRows(BmpReader* reader, uint8_t* rows, uint32_t count, BmpError* error) {
  if (EnsureInfo(reader, error) != 0) return -1;
  if (reader->step == BmpReader::Step::kBroken) return GiveRefusal(reader, error);
  const Geometry& g = reader->geometry;
  if (count > g.rows - reader->rowsRead) return Fail(error, BmpErrorCode::kCallOrder);
  Source* s = &reader->source;
  // At most the pixel area, which fits the address space.
  size_t bytes = size_t{count} * g.rowSize;
  // A large request goes straight through the descriptor; a small one
  // through the stream's buffer, which serves many of them a read, once
  // the stream is set after what the descriptor took.
  if (bytes >= kBlockBytes) {
    EnterPositioned(s);
  } else if (Settle(reader, error) != 0) {
    return -1;
  }
  if (reader->step != BmpReader::Step::kRows) {
    reader->step = BmpReader::Step::kRows;
    if (SkipTo(s, reader->facts.offBits, error) != 0) return Break(reader, error);
  }
  if (Take(s, rows, bytes, error) != 0) return Break(reader, error);
  reader->rowsRead += count;
  // Between calls the stream is the reader's: it is set after the rows
  // once, with the last of them (or at the close), not after every block.
  if (reader->rowsRead == g.rows && Settle(reader, error) != 0) return -1;
  return Succeed(error);
}

int32_t LoadImageFrom(Source* source, uint8_t* buffer, const BmpInfo* info, const Geometry& g,
                      BmpError* error) {
  uint8_t bytes[kBothHeadersSize];
  Head head = ReadHeadBytes(source, bytes);
  uint32_t offBits = 0;
  if (MatchRecord(head, info, &offBits, error) != 0) return -1;
  EnterPositioned(source);
  if (SkipTo(source, offBits, error) != 0) return -1;
  if (ReadImageRows(source, buffer, info, g, error) != 0) return -1;
  if (!SettleStream(source)) return Fail(error, BmpErrorCode::kRead, 0, errno);
  return Succeed(error);
}

}  // namespace bmp_detail
