// SPDX-License-Identifier: MIT
// The codec's word-wide row kernels against plain byte loops, over lengths
// that cover every tail and start addresses that cover every alignment.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "bmp_internal.h"

namespace {

constexpr size_t kGuard = 16;  // bytes either side that no kernel may touch

// Pixel counts: every count up to a few blocks, then some long rows.
std::vector<size_t> Lengths() {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (size_t n : {size_t{255}, size_t{256}, size_t{257}, size_t{1000}, size_t{1001},
                   size_t{1003}}) {
    lengths.push_back(n);
  }
  return lengths;
}

using Kernel = void (*)(uint8_t*, const uint8_t*, size_t);

void ExpectSwapMatches(Kernel kernel, size_t pixelSize) {
  for (size_t pixels : Lengths()) {
    for (size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE("pixels " + std::to_string(pixels) + ", offset " +
                   std::to_string(offset));
      size_t bytes = pixels * pixelSize;
      std::vector<uint8_t> src = PatternBytes(bytes + 2 * kGuard + 8, 1);
      std::vector<uint8_t> want = src;
      uint8_t* w = want.data() + kGuard + offset;
      for (size_t i = 0; i < pixels; ++i) std::swap(w[pixelSize * i], w[pixelSize * i + 2]);

      std::vector<uint8_t> inPlace = src;
      kernel(inPlace.data() + kGuard + offset, inPlace.data() + kGuard + offset, pixels);
      EXPECT_EQ(inPlace, want) << "in place";

      std::vector<uint8_t> copy = PatternBytes(src.size(), 2);
      std::vector<uint8_t> wantCopy = copy;
      std::memcpy(wantCopy.data() + kGuard + offset, w, bytes);
      kernel(copy.data() + kGuard + offset, src.data() + kGuard + offset, pixels);
      EXPECT_EQ(copy, wantCopy) << "copy";
    }
  }
}

// The kernels the codec chooses between: the portable word kernels, which
// the big-endian leg runs, the byte shuffles where the processor has them,
// and the choice itself.
TEST(Kernel, SwapRedBlue24MatchesByteLoop) {
  ExpectSwapMatches(bmp_detail::SwapRedBlue24Words, 3);
  ExpectSwapMatches(bmp_detail::SwapRedBlue24, 3);
}

TEST(Kernel, SwapRedBlue32MatchesByteLoop) {
  ExpectSwapMatches(bmp_detail::SwapRedBlue32Words, 4);
  ExpectSwapMatches(bmp_detail::SwapRedBlue32, 4);
}

#if defined(__x86_64__) || defined(__i386__)
TEST(Kernel, ShufflesMatchByteLoop) {
  if (!bmp_detail::HasSsse3()) GTEST_SKIP() << "this processor has no SSSE3";
  ExpectSwapMatches(bmp_detail::SwapRedBlue24Ssse3, 3);
  ExpectSwapMatches(bmp_detail::SwapRedBlue32Ssse3, 4);
}
#endif

#if defined(__unix__)
// A vectored call that stops short is followed by one for what it left:
// whole entries dropped, the first one left cut, an empty tail skipped.
TEST(Kernel, DropDoneLeavesWhatACallDidNotTransfer) {
  uint8_t bytes[10] = {};
  struct Case {
    size_t done;
    size_t wantCount;
    size_t wantFirst;   // offset of the first entry left in `bytes`
    size_t wantLength;  // its length
  };
  // Entries of 3, 0, 4 and 3 bytes, in that order over `bytes`.
  const Case cases[] = {{0, 4, 0, 3}, {2, 4, 2, 1}, {3, 2, 3, 4},
                        {5, 2, 5, 2}, {7, 1, 7, 3}, {9, 1, 9, 1}, {10, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("done " + std::to_string(c.done));
    iovec entries[4] = {{bytes, 3}, {bytes + 3, 0}, {bytes + 3, 4}, {bytes + 7, 3}};
    iovec* left = entries;
    size_t count = bmp_detail::DropDone(&left, 4, c.done);
    EXPECT_EQ(count, c.wantCount);
    if (count == 0) continue;
    EXPECT_EQ(static_cast<uint8_t*>(left->iov_base) - bytes, static_cast<ptrdiff_t>(c.wantFirst));
    EXPECT_EQ(left->iov_len, c.wantLength);
  }
}
#endif

}  // namespace
