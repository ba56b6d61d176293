// SPDX-License-Identifier: MIT
// stream_negate.cpp - the rows of an image streamed through one block or a
// ring of them, negated on the way.
#include "stream_negate.h"

#include <memory>
#include <new>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#endif

#if defined(PIXNEG_HAVE_FALLOCATE)
#include <fcntl.h>
#include <sys/vfs.h>
#endif

namespace {

// The record NegateImage is given for a block: the file's row size as the
// stride, whatever stride the caller's record had.
BmpInfo FileRecord(const BmpInfo* info, const StreamPlan& plan) {
  BmpInfo rows = *info;
  rows.bytesPerLine = static_cast<int32_t>(plan.rowBytes);
  return rows;
}

// Whole rows of at least `blockBytes`: the codec's reader takes a request
// of 256 KiB or more straight into the block through the descriptor, and a
// smaller one through its stream's buffer, a copy more.
uint32_t RowsIn(size_t blockBytes, size_t rowBytes) {
  size_t rows = rowBytes > 0 ? (blockBytes + rowBytes - 1) / rowBytes : 0;
  if (rows < 1) return 1;
  return rows > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rows);
}

uint32_t NextCount(const StreamPlan& plan, uint64_t done) {
  uint64_t left = plan.rows - done;
  return left < plan.blockRows ? static_cast<uint32_t>(left) : plan.blockRows;
}

int Fail(StreamFailure* failure, StreamSide side, const BmpError& error) {
  failure->side = side;
  failure->error = error;
  return -1;
}

// No memory for a block: a row too long for the memory there is, refused
// as the whole-image buffer was.
constexpr BmpError kNoBlock{BmpErrorCode::kTooLarge, 0, 0};

// One block, one thread: read, negate, write.
int StreamInOneBlock(const RowEnds& ends, const BmpInfo* rows, const IndexMap& map,
                     const StreamPlan& plan, StreamFailure* failure) {
  const size_t blockBytes = plan.blockRows * plan.rowBytes;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[blockBytes]);
  if (!block) return Fail(failure, StreamSide::kSource, kNoBlock);
  BmpError error{};
  for (uint64_t done = 0; done < plan.rows;) {
    const uint32_t count = NextCount(plan, done);
    if (ends.read(ends.source, block.get(), count, &error) != 0) {
      return Fail(failure, StreamSide::kSource, error);
    }
    NegateImage(block.get(), count * plan.rowBytes, rows, map);
    if (ends.write(ends.sink, block.get(), count, &error) != 0) {
      return Fail(failure, StreamSide::kDestination, error);
    }
    done += count;
  }
  return 0;
}

#if !defined(_WIN32)
// A pause between two looks at a flag another thread sets.
inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Looks at `ready` for up to kSpinMicros before the caller sleeps on the
// ring's condition. Only the reading thread does, when the ring is full: a
// thread that sleeps is woken by a system call of the other, and on a
// virtual machine its processor must first be woken too, which on tmpfs,
// where the writes bound a run, cost the writer about a tenth of a 1.6 GB
// image's run. On ext4 the reads bound it, and a writer that spun while it
// waited for them made the run slower (docs/performance.md).
template <class Ready>
void SpinUntil(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return;
      Relax();
    }
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

// The ring between the reading thread (the caller's, which also negates)
// and the writing thread. Block b goes in slot b % slots; `filled` blocks
// were handed to the writer, `written` were written. The counts and flags
// change under `lock`; those the reading thread waits for are atomic so
// that it can look at them without it while it spins, `written` 32 bits
// wide, which every processor reads and writes at once (a block is at
// least a row, and an image has at most 2^31 rows).
struct Ring {
  const RowEnds* ends;
  const StreamPlan* plan;
  uint8_t* blocks;
  size_t blockBytes;
  uint32_t counts[kRingSlots];
  std::mutex lock;
  std::condition_variable changed;
  uint32_t filled = 0;
  std::atomic<uint32_t> written{0};
  bool readEnded = false;  // no block comes after `filled`
  std::atomic<bool> writeFailed{false};
  BmpError writeError{};
};

void* WriteBlocks(void* argument) {
  Ring* ring = static_cast<Ring*>(argument);
  for (;;) {
    uint32_t next;
    uint32_t count;
    {
      std::unique_lock<std::mutex> hold(ring->lock);
      ring->changed.wait(hold, [ring] { return ring->written < ring->filled || ring->readEnded; });
      if (ring->written == ring->filled) return nullptr;
      next = ring->written;
      count = ring->counts[next % ring->plan->slots];
    }
    const uint8_t* block = ring->blocks + (next % ring->plan->slots) * ring->blockBytes;
    BmpError error{};
    const int32_t wrote = ring->ends->write(ring->ends->sink, block, count, &error);
    std::lock_guard<std::mutex> hold(ring->lock);
    if (wrote != 0) {
      ring->writeFailed = true;
      ring->writeError = error;
      ring->changed.notify_all();
      return nullptr;
    }
    ring->written = next + 1;
    ring->changed.notify_all();
  }
}

// Starts the writer with every signal blocked, so that the ones that end a
// run reach the thread that holds the temporary's cleanup and the mask
// the replacement sets there. False when no thread could be started.
bool StartWriter(Ring* ring, pthread_t* thread) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &before) != 0) return false;
  const bool started = pthread_create(thread, nullptr, WriteBlocks, ring) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

// The ring: 1 when it ran (0 or -1 as StreamRows returns in *result), 0
// when it could not start, and the caller streams in one block instead.
int StreamThroughRing(const RowEnds& ends, const BmpInfo* rows, const IndexMap& map,
                      const StreamPlan& plan, StreamFailure* failure, int* result) {
  const size_t blockBytes = plan.blockRows * plan.rowBytes;
  std::unique_ptr<uint8_t[]> blocks(new (std::nothrow) uint8_t[plan.slots * blockBytes]);
  if (!blocks) return 0;
  Ring ring;
  ring.ends = &ends;
  ring.plan = &plan;
  ring.blocks = blocks.get();
  ring.blockBytes = blockBytes;
  pthread_t writer;
  if (!StartWriter(&ring, &writer)) return 0;

  bool readFailed = false;
  BmpError readError{};
  uint32_t block = 0;
  for (uint64_t done = 0; done < plan.rows; ++block) {
    {
      const auto ready = [&] { return block - ring.written < plan.slots || ring.writeFailed; };
      SpinUntil(ready);
      std::unique_lock<std::mutex> hold(ring.lock);
      ring.changed.wait(hold, ready);
      if (ring.writeFailed) break;
    }
    const uint32_t count = NextCount(plan, done);
    uint8_t* at = blocks.get() + (block % plan.slots) * blockBytes;
    if (ends.read(ends.source, at, count, &readError) != 0) {
      readFailed = true;
      break;
    }
    NegateImage(at, count * plan.rowBytes, rows, map);
    done += count;
    std::lock_guard<std::mutex> hold(ring.lock);
    ring.counts[block % plan.slots] = count;
    ring.filled = block + 1;
    ring.changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> hold(ring.lock);
    ring.readEnded = true;
    ring.changed.notify_all();
  }
  // The writer finishes every block before the failed read, so that a
  // write failure among them is the one reported, as in one thread.
  pthread_join(writer, nullptr);
  if (ring.writeFailed) {
    *result = Fail(failure, StreamSide::kDestination, ring.writeError);
  } else if (readFailed) {
    *result = Fail(failure, StreamSide::kSource, readError);
  } else {
    *result = 0;
  }
  return 1;
}
#endif

int32_t ReadFromReader(void* source, uint8_t* rows, uint32_t count, BmpError* error) {
  return BmpReaderReadRows(static_cast<BmpReader*>(source), rows, count, error);
}

int32_t WriteToWriter(void* sink, const uint8_t* rows, uint32_t count, BmpError* error) {
  return BmpWriterWriteRows(static_cast<BmpWriter*>(sink), rows, count, error);
}

}  // namespace

StreamPlan PlanStream(const BmpInfo* info) {
  StreamPlan plan{};
  const int32_t rowBytes = GetBytesPerLine(info);
  plan.rowBytes = rowBytes > 0 ? static_cast<size_t>(rowBytes) : 0;
  const int64_t height = info->height;
  plan.rows = static_cast<uint64_t>(height < 0 ? -height : height);
  const uint64_t area = plan.rows * plan.rowBytes;  // the codec checked it fits
  plan.slots = area >= kThreadedFrom ? kRingSlots : 1;
  plan.blockRows = RowsIn(plan.slots > 1 ? kRingBlockBytes : kBlockBytes, plan.rowBytes);
  return plan;
}

int StreamRows(const RowEnds& ends, const BmpInfo* info, const IndexMap& map,
               const StreamPlan& plan, StreamFailure* failure) {
  *failure = StreamFailure();
  const BmpInfo rows = FileRecord(info, plan);
#if !defined(_WIN32)
  int result = 0;
  if (plan.slots > 1 && plan.slots <= kRingSlots &&
      StreamThroughRing(ends, &rows, map, plan, failure, &result) != 0) {
    return result;
  }
#endif
  // Without the ring a block holds fewer rows, to stay in the cache.
  StreamPlan one = plan;
  one.slots = 1;
  one.blockRows = RowsIn(kBlockBytes, plan.rowBytes);
  if (one.blockRows > plan.blockRows) one.blockRows = plan.blockRows;
  return StreamInOneBlock(ends, &rows, map, one, failure);
}

int StreamNegate(BmpReader* reader, BmpWriter* writer, const BmpInfo* info, const IndexMap& map,
                 StreamFailure* failure) {
  const RowEnds ends{ReadFromReader, reader, WriteToWriter, writer};
  return StreamRows(ends, info, map, PlanStream(info), failure);
}

bool MapDependsOnUse(int32_t format, const BmpColor* table, uint32_t entries) {
  if (format != BmpFormat1Bit) return false;
  const IndexUse kUses[] = {{true, false}, {false, true}, {true, true}};
  const IndexMap both = PaletteNegation(format, table, entries, IndexUse{true, true});
  for (const IndexUse& use : kUses) {
    const IndexMap map = PaletteNegation(format, table, entries, use);
    for (uint32_t v = 0; v < 256; ++v) {
      if (map.to[v] != both.to[v]) return true;
    }
  }
  return false;
}

int ReadIndexUse(BmpReader* reader, const BmpInfo* info, IndexUse* use, BmpError* error) {
  *use = IndexUse{false, false};
  StreamPlan plan = PlanStream(info);
  plan.blockRows = RowsIn(kBlockBytes, plan.rowBytes);
  const BmpInfo rows = FileRecord(info, plan);
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[plan.blockRows * plan.rowBytes]);
  if (!block) {
    *error = kNoBlock;
    return -1;
  }
  for (uint64_t done = 0; done < plan.rows && !(use->zero && use->one);) {
    const uint32_t count = NextCount(plan, done);
    if (BmpReaderReadRows(reader, block.get(), count, error) != 0) return -1;
    const IndexUse seen = OneBitIndexUse(block.get(), count * plan.rowBytes, &rows);
    use->zero = use->zero || seen.zero;
    use->one = use->one || seen.one;
    done += count;
  }
  return 0;
}

void ReserveFileSize(std::FILE* stream, uint64_t size) {
#if defined(PIXNEG_HAVE_FALLOCATE)
  constexpr long kTmpfsMagic = 0x01021994;  // TMPFS_MAGIC, linux/magic.h
  if (size < kReserveFrom) return;
  const int descriptor = fileno(stream);
  struct statfs system {};
  if (descriptor < 0 || fstatfs(descriptor, &system) != 0) return;
  if (static_cast<long>(system.f_type) == kTmpfsMagic) return;
  if (size > static_cast<uint64_t>(INT64_MAX)) return;
  static_cast<void>(fallocate(descriptor, 0, 0, static_cast<off_t>(size)));
#else
  static_cast<void>(stream);
  static_cast<void>(size);
#endif
}
