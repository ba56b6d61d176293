// SPDX-License-Identifier: MIT
// The tool's replacement of a destination, step by step: what a finished
// replacement leaves, and what an abandoned one leaves, on any platform
// (a failed write cannot be provoked the same way everywhere, an abandoned
// replacement can).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "replace.h"

namespace {

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Replacement, IsFinishedWholeOrAbandonedWithoutATrace) {
  struct Case { const char* name; bool exists; bool finish; };
  const Case kCases[] = {
      {"a new destination, finished", false, true},
      {"a new destination, abandoned", false, false},
      {"an existing destination, finished", true, true},
      {"an existing destination, abandoned", true, false},
  };
  const std::vector<uint8_t> old = {'o', 'l', 'd', '\r', '\n', 0x1a};
  const std::vector<uint8_t> image = BuildBmp(ValidBmp(8, 3, 2));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir.Path("dst.bmp");
    if (c.exists) WriteFile(target, old);
#ifndef _WIN32
    // Bits that no new file gets: the replaced file's, carried over.
    const auto mode = std::filesystem::perms(0604);
    if (c.exists) std::filesystem::permissions(target, mode);
#endif
    Replacement r;
    ReplaceError error;
    ASSERT_EQ(BeginReplacement(target.c_str(), &r, &error), 0) << ReplaceErrorText(error);
    ASSERT_EQ(r.state, ReplacementState::kTemporary);  // a temporary beside it
    ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), r.stream), image.size());
    if (c.finish) {
      ASSERT_EQ(FinishReplacement(&r, &error), 0) << ReplaceErrorText(error);
    } else {
      AbandonReplacement(&r);
    }
    EXPECT_EQ(r.state, ReplacementState::kIdle);
    EXPECT_EQ(r.stream, nullptr);
    const bool present = c.finish || c.exists;
    EXPECT_EQ(Names(dir.Path("")), present ? std::vector<std::string>{"dst.bmp"}
                                           : std::vector<std::string>{});
    if (present) {
      EXPECT_EQ(ReadFile(target), c.finish ? image : old);
    }
#ifndef _WIN32
    if (c.exists) {
      EXPECT_EQ(std::filesystem::status(target).permissions(), mode);
    }
#endif
  }
}

#ifdef __linux__
size_t OpenDescriptors() {
  size_t count = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++count;
  }
  return count;
}

// Whichever way a replacement goes, every descriptor it opened is closed
// when it ends: the directories that following a link opens one after
// another, the file replaced, the temporary and its copy, the file written
// in place.
TEST(Replacement, LeavesNoDescriptorOpen) {
  struct Case {
    const char* name;
    const char* target;  // in the test's directory, or absolute
    bool finish;
    int begun;  // what BeginReplacement returns
  };
  const Case kCases[] = {
      {"a new destination, finished", "new.bmp", true, 0},
      {"an existing destination, finished", "old.bmp", true, 0},
      {"an existing destination, abandoned", "old.bmp", false, 0},
      {"a link into another directory, finished", "link.bmp", true, 0},
      {"a dangling link, refused", "dangling.bmp", false, -1},
      {"a device, written in place", "/dev/null", true, 0},
  };
  const std::vector<uint8_t> image = BuildBmp(ValidBmp(8, 3, 2));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directory(dir.Path("other"));
    WriteFile(dir.Path("old.bmp"), {'o', 'l', 'd'});
    WriteFile(dir.Path("other/dst.bmp"), {'o', 'l', 'd'});
    std::filesystem::create_symlink("other/dst.bmp", dir.Path("link.bmp"));
    std::filesystem::create_symlink("other/none.bmp", dir.Path("dangling.bmp"));
    const std::string target = c.target[0] == '/' ? c.target : dir.Path(c.target);
    const size_t before = OpenDescriptors();
    {
      Replacement r;
      ReplaceError error;
      ASSERT_EQ(BeginReplacement(target.c_str(), &r, &error), c.begun) << ReplaceErrorText(error);
      if (c.begun == 0) {
        ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), r.stream), image.size());
      }
      if (c.begun == 0 && c.finish) {
        ASSERT_EQ(FinishReplacement(&r, &error), 0) << ReplaceErrorText(error);
      } else {
        AbandonReplacement(&r);
      }
      EXPECT_EQ(OpenDescriptors(), before);
    }
  }
}
#endif

// An empty name names no file: refused at once, before any image is
// written to a temporary in the working directory.
TEST(Replacement, AnEmptyNameIsRefusedFirst) {
  Replacement r;
  ReplaceError error;
  EXPECT_EQ(BeginReplacement("", &r, &error), -1);
  EXPECT_EQ(error.sysErrno, ENOENT);
  EXPECT_EQ(r.state, ReplacementState::kIdle);
}

// A long name is shortened in the temporary's name between characters: 'a'
// then two-byte Greek letters, so that the cut falls inside one unless it is
// moved.
TEST(Replacement, ALongNameIsShortenedBetweenCharacters) {
#ifdef _WIN32
  GTEST_SKIP() << "a name long enough to be shortened does not fit Windows' 260-character paths";
#else
  TempDir dir;
  std::string name = "a";
  for (int i = 0; i < 110; ++i) name += "\xce\xbb";  // U+03BB
  const std::string target = dir.Path(name + ".bmp");
  Replacement r;
  ReplaceError error;
  ASSERT_EQ(BeginReplacement(target.c_str(), &r, &error), 0) << ReplaceErrorText(error);
  ASSERT_EQ(r.state, ReplacementState::kTemporary);
  const std::string temporary = r.platform.temporary;  // its name in the directory
  AbandonReplacement(&r);
  // Every lead byte of the temporary's name has its continuation byte.
  const std::string file = std::filesystem::path(temporary).filename().string();
  for (size_t i = 0; i < file.size(); ++i) {
    if (static_cast<unsigned char>(file[i]) != 0xCE) continue;
    ASSERT_LT(i + 1, file.size());
    EXPECT_EQ(static_cast<unsigned char>(file[i + 1]), 0xBB) << "cut at byte " << i;
  }
  EXPECT_EQ(Names(dir.Path("")), std::vector<std::string>{});
#endif
}

}  // namespace
