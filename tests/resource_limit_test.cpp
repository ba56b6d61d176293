// SPDX-License-Identifier: MIT
// pixneg under an address-space limit: a tiny file that claims a huge image
// must be refused from its header, before any buffer is reserved, and a real
// image must need little more than its own size.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "run_tool.h"

namespace {

// The tool's own mappings (code, libraries, stack, stdio: about 6 MiB) plus
// a small constant; an image buffer of 300 MB or more cannot fit in it.
constexpr uint64_t kSlack = 24u << 20;

RunResult RunLimited(const TempDir& dir, uint64_t limit, const std::string& src,
                     const std::string& dst) {
  RunOptions options;
  options.errPath = dir.Path("stderr.txt");
  options.addressSpace = limit;
  return RunTool({PIXNEG, src, dst}, options);
}

// Headers only: 54 bytes that claim an image far beyond the file.
std::vector<uint8_t> Claim(int bitCount, int32_t width, int32_t height) {
  BmpFields f = ValidBmp(bitCount, 1, 1);
  f.colorTable.clear();
  f.colorsUsed = 0;
  f.width = width;
  f.height = height;
  f.pixels.clear();
  return BuildBmp(f);
}

TEST(ResourceLimit, HugeClaimsAreRefusedWithoutReserving) {
  struct Case {
    const char* name;
    int bitCount;
    int32_t width, height;
    const char* reason;
  };
  const Case kCases[] = {
      // 50000 rows of 150000 bytes: 7.5e9, more than bfSize can state.
      {"50000x50000 at 24 bits", 24, 50000, 50000, "image too large"},
      // A row of 4 * (2^31 - 1) bytes overflows 32 bits; bits per image
      // (32 * 2^31 * 2^31) overflow 64.
      {"width 2^31-1 at 32 bits, height -2^31+1", 32, INT32_MAX, -INT32_MAX,
       "image too large"},
      {"width 2^31-1 at 24 bits", 24, INT32_MAX, 1, "image too large"},
      // A row that just fits int32_t, times 2^31 - 1 rows: 2^62 bytes.
      {"width 2^29-1 at 32 bits, height 2^31-1", 32, 536870911, INT32_MAX,
       "image too large"},
      // 65536 rows of 65536 bytes: 2^32, zero when wrapped to 32 bits.
      {"65536x65536 at 8 bits", 8, 65536, 65536, "image too large"},
      // 300 MB fits the format but not the file, and not the limit either:
      // only a check before the allocation gives this reason.
      {"10000x10000 at 24 bits", 24, 10000, 10000, "file is truncated"},
      {"top-down 10000x10000 at 24 bits", 24, 10000, -10000, "file is truncated"},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string src = dir.Path("claim.bmp");
    std::string dst = dir.Path("out.bmp");
    std::vector<uint8_t> bytes = Claim(c.bitCount, c.width, c.height);
    ASSERT_EQ(bytes.size(), 54u);
    WriteFile(src, bytes);
    RunResult run = RunLimited(dir, kSlack, src, dst);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pixneg: " + src + ": " + c.reason + "\n");
    EXPECT_FALSE(FileExists(dst));
  }
}

// Real images run with their size plus the slack, which leaves no room for
// a second copy of the image.
TEST(ResourceLimit, RealImagesNeedLittleMoreThanTheirSize) {
  struct Case { const char* name; int32_t width, height; };
  const Case kCases[] = {
      {"3000 x 3000 at 24 bits, 27 MB", 3000, 3000},
      // One 30 MB row, more than the slack: the writer's memory must not
      // grow with the width of a row.
      {"one row of 10,000,000 pixels at 24 bits", 10000000, 1},
  };
  TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string src = dir.Path("big.bmp");
    std::string dst = dir.Path("out.bmp");
    std::vector<uint8_t> bytes = BuildBmp(ValidBmp(24, c.width, c.height));
    WriteFile(src, bytes);
    RunResult run = RunLimited(dir, bytes.size() + kSlack, src, dst);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(dst).size(), bytes.size());
  }
}

// A real 300 MB file (sparse, so cheap to make) under a limit far below it:
// written to standard output, which gets the image only once the whole of
// it was read, the header is valid, so only the failed allocation can
// refuse it, and the tool must say so rather than die on the exception.
// Into a file, the rows are streamed in blocks, and the same limit is
// enough for an image of any size (here 27 MB, not to write 300 MB).
TEST(ResourceLimit, AnImageBeyondTheLimitIsTooLargeUnlessStreamed) {
  TempDir dir;
  std::string src = dir.Path("sparse.bmp");
  std::vector<uint8_t> header = Claim(24, 10000, 10000);
  WriteFile(src, header);
  std::filesystem::resize_file(src, 54 + 10000ull * 30000ull);
  RunOptions options;
  options.outPath = dir.Path("stdout.bmp");
  options.errPath = dir.Path("stderr.txt");
  options.addressSpace = kSlack;
  RunResult run = RunTool({PIXNEG, src, "-"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "pixneg: " + src + ": image too large\n");
  EXPECT_EQ(ReadFile(options.outPath).size(), 0u);

  std::string streamed = dir.Path("big.bmp");
  std::string dst = dir.Path("out.bmp");
  std::vector<uint8_t> bytes = BuildBmp(ValidBmp(24, 3000, 3000));
  WriteFile(streamed, bytes);
  run = RunLimited(dir, kSlack, streamed, dst);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(dst).size(), bytes.size());
}

}  // namespace
