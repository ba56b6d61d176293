// SPDX-License-Identifier: MIT
// source.h - the bytes a file is read from, whatever holds them: a stream
// (through its descriptor at offsets of its own where the transport has
// positioned calls), the caller's memory, or the caller's read and skip
// functions. Over it the one-pass read of a file: the headers, then the
// colour table, then the rows, forward only, which the reader and every
// stateless entry point share. Private to the codec.
#ifndef PIXNEG_BMP_SOURCE_H_
#define PIXNEG_BMP_SOURCE_H_

#ifndef PIXNEG_BMP_INTERNAL
#error "source.h is private to the codec: link the bmp_internal target"
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bmp.h"
#include "bmp_internal.h"
#include "header.h"

namespace bmp_detail {

// Where the bytes come from. `consumed` counts the bytes taken since the
// source was opened, which is where the file starts.
struct Source {
  enum class Kind { kStream, kMemory, kCallbacks };
  Kind kind;
  std::FILE* file;      // kStream
  int fd;               // kStream: the descriptor positioned calls use, or -1
  bool positioned;      // kStream: the bytes now go through `fd` at `at`
  uint64_t at;          // the descriptor's offset of the next byte
  const uint8_t* data;  // kMemory: the bytes and their count
  size_t size;
  BmpCallbacks callbacks;  // kCallbacks
  uint64_t consumed;
  bool lengthKnown;  // the file's length from its start, where known
  uint64_t length;
};

// A source on a stream from its position on, one on `size` bytes of
// memory, and one on the caller's functions.
Source StreamSource(std::FILE* file, bool lengthKnown, uint64_t length);
Source MemorySource(const void* data, size_t size);
Source CallbackSource(const BmpCallbacks& callbacks);

// Leaves a stream source's stream after the bytes taken, where they went
// through its descriptor. False with errno when the seek fails.
bool SettleStream(Source* source);

// What the stateless forms check that the reader leaves to its rows: the
// file holds the pixel area that its headers state, found by reading to
// its last byte where the length is not known.
int32_t CheckPixelArea(Source* source, uint32_t offBits, const Geometry& g, BmpError* error);

}  // namespace bmp_detail

// The one-pass reader's state, behind the opaque BmpReader. Each step
// takes the source where the last left it.
struct BmpReader {
  // Headers, colour table and rows, in this order; a failure at any step
  // breaks the reader, which then gives that reason again.
  enum class Step { kStart, kInfo, kRows, kBroken };
  bmp_detail::Source source;
  BmpLimits limits;
  Step step;
  BmpError refusal;    // kBroken: the reason, given again
  bool headersPassed;  // the record stands, whatever failed after it
  BmpInfo info;
  bmp_detail::HeadFacts facts;
  bmp_detail::Geometry geometry;
  BmpColor table[bmp_detail::LargestFullTable()];  // the first entries of the table, once read
  uint32_t tableKept;       // how many of them
  bool tableRead;
  size_t rowsRead;
};

namespace bmp_detail {

// A reader on `source`, not yet started; `limits` may be null. The steps
// below take a non-null `error`, as a failure is kept from it and given
// again.
void StartReader(BmpReader* reader, const Source& source, const BmpLimits* limits);

// The headers, read and judged once; then `*info` is the record, and a
// later call copies it or gives the same refusal. On the first call the
// fields of `*info` are judged in place, as BmpGetInfo judges them.
int32_t ReaderInfo(BmpReader* reader, BmpInfo* info, BmpError* error);

// The colour table, before any row.
int32_t ReaderColorTable(BmpReader* reader, BmpColor* colors, uint32_t capacity, uint32_t* count,
                         BmpError* error);

// The whole image into the caller's buffer, for a checked record that
// matches the headers' (`g`), before any row.
int32_t ReaderImage(BmpReader* reader, uint8_t* buffer, const BmpInfo* info, const Geometry& g,
                    BmpError* error);

// The next `count` rows as the file stores them.
int32_t ReaderRows(BmpReader* reader, uint8_t* rows, uint32_t count, BmpError* error);

// The stateless loader's read: the head judged by MatchRecord alone, then
// the rows, for a checked record.
int32_t LoadImageFrom(Source* source, uint8_t* buffer, const BmpInfo* info, const Geometry& g,
                      BmpError* error);

}  // namespace bmp_detail

#endif  // PIXNEG_BMP_SOURCE_H_
