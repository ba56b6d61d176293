// SPDX-License-Identifier: MIT
// The streamed rows: the bytes a stream writes against the whole image
// negated at once, in one block and through the ring; which failure a run
// reports when both ends fail; the plan's blocks; the 1-bit map's need of a
// first pass.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <bmp/bmp.h>

#include "bmp_builder.h"
#include "negate.h"
#include "stream_negate.h"

namespace {

// Rows from memory; the read of block `failAt` (counted from 0) fails.
struct FakeSource {
  const std::vector<uint8_t>* bytes;
  size_t rowBytes;
  size_t at = 0;
  uint32_t reads = 0;
  uint32_t failAt = UINT32_MAX;
};

int32_t ReadFake(void* source, uint8_t* rows, uint32_t count, BmpError* error) {
  FakeSource* s = static_cast<FakeSource*>(source);
  if (s->reads++ == s->failAt) {
    *error = BmpError{BmpErrorCode::kTruncated, 0, 0};
    return -1;
  }
  size_t n = count * s->rowBytes;
  if (s->at + n > s->bytes->size()) {
    *error = BmpError{BmpErrorCode::kTooLarge, 0, 0};
    return -1;
  }
  std::memcpy(rows, s->bytes->data() + s->at, n);
  s->at += n;
  return 0;
}

// Rows into memory; the write of block `failAt` fails. `slow` makes each
// write take a millisecond, so that the reading thread runs ahead.
struct FakeSink {
  size_t rowBytes;
  std::vector<uint8_t> bytes;
  uint32_t writes = 0;
  uint32_t failAt = UINT32_MAX;
  bool slow = false;
};

int32_t WriteFake(void* sink, const uint8_t* rows, uint32_t count, BmpError* error) {
  FakeSink* s = static_cast<FakeSink*>(sink);
  if (s->slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (s->writes++ == s->failAt) {
    *error = BmpError{BmpErrorCode::kWrite, 0, 28};
    return -1;
  }
  s->bytes.insert(s->bytes.end(), rows, rows + count * s->rowBytes);
  return 0;
}

BmpInfo Record(int32_t format, int32_t width, int32_t height) {
  BmpInfo info{};
  info.format = format;
  info.width = width;
  info.height = height;
  info.bytesPerLine = GetBytesPerLine(&info);
  return info;
}

// A map that is not the complement, for palette rows.
IndexMap ShuffledMap() {
  IndexMap map{};
  std::vector<uint8_t> bytes = PatternBytes(256, 3);
  for (uint32_t v = 0; v < 256; ++v) map.to[v] = bytes[v];
  map.complement = false;
  return map;
}

StreamPlan Plan(const BmpInfo& info, uint32_t blockRows, uint32_t slots) {
  StreamPlan plan = PlanStream(&info);
  plan.blockRows = blockRows;
  plan.slots = slots;
  return plan;
}

// Every depth, rows with and without padding, a last block short of rows
// or full, one block and the ring (whose block count wraps round it many
// times), and a caller's record with a wider stride: the bytes written are
// the whole image negated at once.
TEST(StreamRows, WritesTheImageNegatedAtOnce) {
  struct Case {
    int32_t format;
    int32_t width;
    int32_t height;
    uint32_t blockRows;
    uint32_t slots;
  };
  const Case kCases[] = {
      {BmpFormat24Bit, 33, 50, 7, 1},  {BmpFormat24Bit, 33, 50, 7, 4},
      {BmpFormat24Bit, 32, -49, 1, 4}, {BmpFormat32Bit, 17, 40, 5, 4},
      {BmpFormat32Bit, 17, 40, 40, 1}, {BmpFormat8Bit, 61, 64, 8, 4},
      {BmpFormat8Bit, 64, 3, 9, 1},    {BmpFormat1Bit, 45, 30, 4, 4},
      {BmpFormat1Bit, 45, 30, 100, 2}, {BmpFormat24Bit, 33, 50, 3, kRingSlots},
  };
  const IndexMap shuffled = ShuffledMap();
  for (const Case& c : kCases) {
    for (bool complement : {true, false}) {
      SCOPED_TRACE("format " + std::to_string(c.format) + ", width " + std::to_string(c.width) +
                   ", " + std::to_string(c.blockRows) + " rows a block, " +
                   std::to_string(c.slots) + " slots, complement " +
                   std::to_string(complement));
      BmpInfo info = Record(c.format, c.width, c.height);
      const size_t rowBytes = static_cast<size_t>(info.bytesPerLine);
      const size_t rows = static_cast<size_t>(c.height < 0 ? -c.height : c.height);
      const std::vector<uint8_t> file = PatternBytes(rows * rowBytes, 11);
      IndexMap map = PaletteNegation(BmpFormat24Bit, nullptr, 0, IndexUse{true, true});
      if (!complement) map = shuffled;
      std::vector<uint8_t> want = file;
      NegateImage(want.data(), want.size(), &info, map);

      FakeSource source{&file, rowBytes};
      FakeSink sink{rowBytes, {}};
      RowEnds ends{ReadFake, &source, WriteFake, &sink};
      BmpInfo caller = info;
      caller.bytesPerLine += 8;  // the stream's rows are the file's whatever the stride
      StreamFailure failure;
      ASSERT_EQ(StreamRows(ends, &caller, map, Plan(info, c.blockRows, c.slots), &failure), 0);
      EXPECT_EQ(failure.side, StreamSide::kNone);
      EXPECT_EQ(sink.bytes, want);
    }
  }
}

// When both ends fail, the run names the failure that one thread reading,
// negating and writing block after block meets first, and stops there:
// with a slow writer, the reading thread is a ring ahead of it.
TEST(StreamRows, ReportsTheFirstFailureInFileOrder) {
  struct Case {
    const char* name;
    uint32_t readFailsAt;   // block number, or none
    uint32_t writeFailsAt;  // block number, or none
    StreamSide want;
    BmpErrorCode code;
  };
  const uint32_t kNone = UINT32_MAX;
  const Case kCases[] = {
      {"the source fails", 5, kNone, StreamSide::kSource, BmpErrorCode::kTruncated},
      {"the destination fails", kNone, 2, StreamSide::kDestination, BmpErrorCode::kWrite},
      {"a write before the failed read", 4, 1, StreamSide::kDestination, BmpErrorCode::kWrite},
      {"the read of the block that fails to be written", 2, 2, StreamSide::kSource,
       BmpErrorCode::kTruncated},
      {"a read before the failed write", 1, 3, StreamSide::kSource, BmpErrorCode::kTruncated},
      {"the first read", 0, 0, StreamSide::kSource, BmpErrorCode::kTruncated},
  };
  const BmpInfo info = Record(BmpFormat24Bit, 10, 40);
  const size_t rowBytes = static_cast<size_t>(info.bytesPerLine);
  const std::vector<uint8_t> file = PatternBytes(40 * rowBytes, 2);
  const IndexMap map = PaletteNegation(BmpFormat24Bit, nullptr, 0, IndexUse{true, true});
  for (uint32_t slots : {1u, 2u, kRingSlots}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(slots) + " slots");
      FakeSource source{&file, rowBytes};
      source.failAt = c.readFailsAt;
      FakeSink sink{rowBytes, {}};
      sink.failAt = c.writeFailsAt;
      sink.slow = true;
      RowEnds ends{ReadFake, &source, WriteFake, &sink};
      StreamFailure failure;
      EXPECT_EQ(StreamRows(ends, &info, map, Plan(info, 4, slots), &failure), -1);
      EXPECT_EQ(failure.side, c.want);
      EXPECT_EQ(failure.error.code, c.code);
      // Nothing is read past the failed read, nor written past either
      // failure; the ring may have read up to a ring ahead of the writes.
      const uint32_t firstFailure = std::min(c.readFailsAt, c.writeFailsAt);
      EXPECT_LE(source.reads, c.readFailsAt == kNone ? 10 : c.readFailsAt + 1);
      EXPECT_LE(source.reads, c.writeFailsAt == kNone ? 10 : c.writeFailsAt + slots);
      EXPECT_LE(sink.writes, firstFailure + 1);
      EXPECT_EQ(sink.bytes.size(), std::min<size_t>(sink.writes, firstFailure) * 4 * rowBytes);
    }
  }
}

// Blocks of at least kBlockBytes in one thread, kRingBlockBytes through
// the ring from kThreadedFrom on, whole rows and at least one.
TEST(PlanStream, BlocksOfWholeRows) {
  const BmpInfo small = Record(BmpFormat24Bit, 1000, 1000);
  StreamPlan plan = PlanStream(&small);
  EXPECT_EQ(plan.slots, 1u);
  EXPECT_EQ(plan.rowBytes, 3000u);
  EXPECT_EQ(plan.rows, 1000u);
  EXPECT_EQ(plan.blockRows, (kBlockBytes + 2999) / 3000);  // at least kBlockBytes

  const BmpInfo large = Record(BmpFormat32Bit, 8000, -6000);
  plan = PlanStream(&large);
  EXPECT_EQ(plan.slots, kRingSlots);
  EXPECT_EQ(plan.rows, 6000u);
  EXPECT_EQ(plan.blockRows, (kRingBlockBytes + 31999) / 32000);

  const BmpInfo wide = Record(BmpFormat32Bit, 1 << 20, 1);
  plan = PlanStream(&wide);
  EXPECT_EQ(plan.blockRows, 1u);
}

// The 1-bit map depends on the indices a picture uses for some tables, not
// for the writer's own, and never at other depths.
TEST(MapDependsOnUse, OnlyForTablesThatNeedIt) {
  const BmpColor kBlack{0, 0, 0, 0};
  const BmpColor kWhite{255, 255, 255, 0};
  const BmpColor kGrey{128, 128, 128, 0};
  const BmpColor kDark{40, 40, 40, 0};
  const BmpColor writer[] = {kBlack, kWhite};
  const BmpColor reversed[] = {kWhite, kBlack};
  const BmpColor darkPair[] = {kBlack, kDark};
  const BmpColor oneGrey[] = {kGrey, kGrey};
  EXPECT_FALSE(MapDependsOnUse(BmpFormat1Bit, writer, 2));
  EXPECT_FALSE(MapDependsOnUse(BmpFormat1Bit, reversed, 2));
  EXPECT_TRUE(MapDependsOnUse(BmpFormat1Bit, darkPair, 2));
  EXPECT_TRUE(MapDependsOnUse(BmpFormat1Bit, oneGrey, 2));
  EXPECT_FALSE(MapDependsOnUse(BmpFormat8Bit, darkPair, 2));
}

}  // namespace
