// SPDX-License-Identifier: MIT
// stream_negate.h - streams the pixel rows of a reader through a writer in
// cache-sized blocks, negated, so that a run holds a few MiB whatever the
// size of the image.
//
// The rows travel in file order (bottom row first for a positive height,
// blue first) and are negated as the file stores them, which NegateImage
// allows. A block is a whole number of rows, at least one, of about
// kBlockBytes: it stays in the processor's cache between the read that
// fills it, the negation and the write that empties it. A large image goes
// through a small ring of blocks shared by the reading thread, which also
// negates, and a writing thread, so that the reads and the writes overlap;
// a small one through one block in one thread, where starting a thread
// and touching a ring cost more than they save (docs/performance.md has
// the measurements behind each figure).
#ifndef PIXNEG_TOOL_STREAM_NEGATE_H_
#define PIXNEG_TOOL_STREAM_NEGATE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <bmp/bmp.h>

#include "negate.h"

// The two ends of a stream of rows in file order, each `count` rows of the
// record's row size: `read` fills `rows` with the next ones, `write` writes
// them. Each returns 0, or -1 with *error. StreamNegate gives the codec's
// reader and writer; the tests give their own.
struct RowEnds {
  int32_t (*read)(void* source, uint8_t* rows, uint32_t count, BmpError* error);
  void* source;
  int32_t (*write)(void* sink, const uint8_t* rows, uint32_t count, BmpError* error);
  void* sink;
};

// How a record's rows are streamed.
struct StreamPlan {
  size_t rowBytes;     // a row as the file stores it, padding included
  uint64_t rows;       // |height|
  uint32_t blockRows;  // rows a block: at least 1
  uint32_t slots;      // blocks in the ring; 1 streams in one thread
};

// A block is whole rows of at least this many bytes, which stay in a
// core's L2 cache.
constexpr size_t kBlockBytes = size_t{256} << 10;
// The ring of a streamed image: this many blocks, of kRingBlockBytes each.
constexpr uint32_t kRingSlots = 4;
constexpr size_t kRingBlockBytes = size_t{1} << 20;
// From this pixel area on, the writer has a thread of its own.
constexpr uint64_t kThreadedFrom = uint64_t{32} << 20;
// How long the reading thread, when the ring is full, looks for a free
// block before it sleeps: about the time of one ring block's write.
constexpr uint32_t kSpinMicros = 500;

// The plan for a record the codec accepted. A row longer than a block is
// a block of its own: the memory of a run is then that row.
StreamPlan PlanStream(const BmpInfo* info);

// Which end a streamed run failed at, and why.
enum class StreamSide { kNone, kSource, kDestination };
struct StreamFailure {
  StreamSide side = StreamSide::kNone;
  BmpError error{};
};

// Reads all `plan.rows` rows through ends.read, negates each block through
// `map` (as NegateImage does) and writes it through ends.write, in order.
// Returns 0, or -1 with *failure: the end that failed first in file order,
// as one thread reading, negating and writing block after block would meet
// it (a read failure after a write failure at an earlier block is the
// write's). Nothing is read or written after a failure is seen but what
// was already under way. `info` is the record as the codec gave it.
int StreamRows(const RowEnds& ends, const BmpInfo* info, const IndexMap& map,
               const StreamPlan& plan, StreamFailure* failure);

// StreamRows from a reader whose head (and colour table) was read, into a
// writer that wrote its own, with PlanStream's plan.
int StreamNegate(BmpReader* reader, BmpWriter* writer, const BmpInfo* info, const IndexMap& map,
                 StreamFailure* failure);

// Whether the 1-bit map of a colour table depends on which indices the
// picture uses; when it does not, the rows need not be read for it first.
bool MapDependsOnUse(int32_t format, const BmpColor* table, uint32_t entries);

// The indices a 1-bit picture uses, as OneBitIndexUse gives them, read
// through `read` a block at a time; it stops reading at the first block
// that shows both. Returns 0, or -1 with *error.
int ReadIndexUse(BmpReader* reader, const BmpInfo* info, IndexUse* use, BmpError* error);

// Asks the file system to reserve `size` bytes for the file written
// through `stream`, which saves the page allocations of each later write
// on a disk (ext4) from about 12 MB up, but not on tmpfs, which would clear
// the pages twice; so only where the system has fallocate (Linux), not on
// tmpfs, and from kReserveFrom.
// A failure is not one: the writes then meet it as they would have.
constexpr uint64_t kReserveFrom = uint64_t{8} << 20;
void ReserveFileSize(std::FILE* stream, uint64_t size);

#endif  // PIXNEG_TOOL_STREAM_NEGATE_H_
