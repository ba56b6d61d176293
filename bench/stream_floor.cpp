// SPDX-License-Identifier: MIT
// stream_floor - the streamed design without the codec, for bench/run: the
// tool's StreamRows over plain read(2) and write(2) of the rows after
// bfOffBits, with the headers copied as they are. It checks nothing a codec
// checks; only the benchmark's own images are given to it. What pixneg
// takes beyond it is the codec's reader and writer and the replacement.
//
//   stream_floor SRC DST [SLOTS [BLOCK_KIB]]
//
// SLOTS and BLOCK_KIB override the plan (1 slot: one thread).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include <bmp/bmp.h>

#include "negate.h"
#include "stream_negate.h"

namespace {

struct Ends {
  int in;
  int out;
  size_t rowBytes;
};

int32_t ReadAll(void* user, uint8_t* rows, uint32_t count, BmpError* error) {
  Ends* e = static_cast<Ends*>(user);
  size_t want = count * e->rowBytes;
  for (size_t at = 0; at < want;) {
    ssize_t got = read(e->in, rows + at, want - at);
    if (got <= 0) {
      *error = BmpError{BmpErrorCode::kTruncated, 0, 0};
      return -1;
    }
    at += static_cast<size_t>(got);
  }
  return 0;
}

int32_t WriteAll(void* user, const uint8_t* rows, uint32_t count, BmpError* error) {
  Ends* e = static_cast<Ends*>(user);
  size_t want = count * e->rowBytes;
  for (size_t at = 0; at < want;) {
    ssize_t put = write(e->out, rows + at, want - at);
    if (put <= 0) {
      *error = BmpError{BmpErrorCode::kWrite, 0, 0};
      return -1;
    }
    at += static_cast<size_t>(put);
  }
  return 0;
}

uint32_t Le32(const uint8_t* p) {
  return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: stream_floor SRC DST [SLOTS [BLOCK_KIB]]\n");
    return 2;
  }
  Ends e{open(argv[1], O_RDONLY), open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644), 0};
  if (e.in < 0 || e.out < 0) return 1;
  uint8_t head[54];
  if (read(e.in, head, sizeof head) != sizeof head) return 1;
  BmpInfo info{};
  const uint32_t bits = head[28] | uint32_t{head[29]} << 8;
  info.format = bits == 1 ? BmpFormat1Bit : bits == 8 ? BmpFormat8Bit
                : bits == 24 ? BmpFormat24Bit : BmpFormat32Bit;
  info.width = static_cast<int32_t>(Le32(head + 18));
  info.height = static_cast<int32_t>(Le32(head + 22));
  info.bytesPerLine = GetBytesPerLine(&info);
  const size_t offBits = Le32(head + 10);
  std::unique_ptr<uint8_t[]> prefix(new (std::nothrow) uint8_t[offBits]);
  if (!prefix) return 1;
  for (size_t i = 0; i < sizeof head; ++i) prefix[i] = head[i];
  if (offBits > sizeof head &&
      read(e.in, prefix.get() + sizeof head, offBits - sizeof head) !=
          static_cast<ssize_t>(offBits - sizeof head)) {
    return 1;
  }
  if (write(e.out, prefix.get(), offBits) != static_cast<ssize_t>(offBits)) return 1;
  e.rowBytes = static_cast<size_t>(info.bytesPerLine);
  StreamPlan plan = PlanStream(&info);
  if (argc > 3) plan.slots = static_cast<uint32_t>(std::atoi(argv[3]));
  if (argc > 4) {
    size_t rows = (static_cast<size_t>(std::atoi(argv[4])) << 10) / e.rowBytes;
    plan.blockRows = rows < 1 ? 1 : static_cast<uint32_t>(rows);
  }
  const IndexMap map = PaletteNegation(BmpFormat24Bit, nullptr, 0, IndexUse{true, true});
  StreamFailure failure;
  const RowEnds ends{ReadAll, &e, WriteAll, &e};
  int status = StreamRows(ends, &info, map, plan, &failure);
  close(e.in);
  if (close(e.out) != 0) status = -1;
  return status == 0 ? 0 : 1;
}
