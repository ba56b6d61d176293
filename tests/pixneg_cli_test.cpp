// pixneg end to end: statuses, the exact output, the negative at every
// depth, and destinations left alone when something fails.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bmp_builder.h"

#ifndef PIXNEG_EXE
#error "PIXNEG_EXE must name the pixneg binary"
#endif
#ifndef PIXNEG_EMULATOR
#define PIXNEG_EMULATOR ""
#endif

namespace {

const char kUsage[] =
    "This app show how to read bmp images, operate with pixels and write back\n"
    "usage: pixneg <src-bmp-image> <dst-bmp-image>\n";

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::string AsString(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class PixnegTest : public ::testing::Test {
 protected:
  // Runs pixneg with `args`; paths made by the tests hold no quote.
  Outcome Pixneg(const std::vector<std::string>& args) {
    std::string out = dir_.Path("stdout");
    std::string err = dir_.Path("stderr");
    std::string command = std::string(PIXNEG_EMULATOR) + " '" + PIXNEG_EXE + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " </dev/null >'" + out + "' 2>'" + err + "'";
    int rc = std::system(command.c_str());
    Outcome run{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, AsString(ReadFile(out)),
            AsString(ReadFile(err))};
    return run;
  }

  std::string Path(const std::string& name) { return dir_.Path(name); }

  TempDir dir_;
};

TEST_F(PixnegTest, TooFewArgumentsPrintUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{Path("only.bmp")}}) {
    SCOPED_TRACE(std::to_string(args.size()) + " arguments");
    Outcome run = Pixneg(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(FileExists(Path("only.bmp")));
  }
}

// Which bytes of a stored row are pixel colour: the rest (padding, the
// fourth byte of 32-bit pixels) must come through untouched.
bool IsColourByte(int bits, int32_t width, size_t i) {
  switch (bits) {
    case 1: return i < static_cast<size_t>((width + 7) / 8);
    case 8: return i < static_cast<size_t>(width);
    case 24: return i < 3 * static_cast<size_t>(width);
    default: return i % 4 != 3;
  }
}

// The negative covers every pixel byte and no other, and the negative of the
// negative is the original.
TEST_F(PixnegTest, NegatesEveryPixelByteAtEveryDepth) {
  struct Case { int bits; int32_t width, height; };
  const Case kCases[] = {{1, 13, 3}, {1, 64, 1}, {8, 5, 3},  {8, 8, -2},
                         {24, 5, 2}, {24, 4, 3}, {24, 1, -3}, {32, 3, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.width) +
                 " x " + std::to_string(c.height));
    BmpFields f = ValidBmp(c.bits, c.width, c.height);
    size_t row = RowSize(c.bits, c.width);
    if (c.bits == 24) {  // the writer pads 24-bit rows with zeros
      for (size_t i = 0; i < f.pixels.size(); ++i) {
        if (!IsColourByte(24, c.width, i % row)) f.pixels[i] = 0;
      }
    }
    WriteFile(Path("src.bmp"), BuildBmp(f));
    Outcome run = Pixneg({Path("src.bmp"), Path("neg.bmp")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    std::vector<uint8_t> neg = ReadFile(Path("neg.bmp"));
    EXPECT_EQ(static_cast<int32_t>(Le32(neg, 22)), c.height);
    std::vector<uint8_t> area(neg.begin() + Le32(neg, 10), neg.end());
    ASSERT_EQ(area.size(), f.pixels.size());
    for (size_t i = 0; i < area.size(); ++i) {
      uint8_t want = IsColourByte(c.bits, c.width, i % row)
                         ? static_cast<uint8_t>(255 - f.pixels[i])
                         : f.pixels[i];
      ASSERT_EQ(area[i], want) << "byte " << i;
    }
    ASSERT_EQ(Pixneg({Path("neg.bmp"), Path("back.bmp")}).status, 0);
    std::vector<uint8_t> back = ReadFile(Path("back.bmp"));
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + Le32(back, 10), back.end()), f.pixels);
  }
}

TEST_F(PixnegTest, ExtraArgumentsAreIgnored) {
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 3, 3)));
  ASSERT_EQ(Pixneg({Path("src.bmp"), Path("a.bmp")}).status, 0);
  Outcome run = Pixneg({Path("src.bmp"), Path("b.bmp"), Path("c.bmp"), "-x"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadFile(Path("a.bmp")), ReadFile(Path("b.bmp")));
  EXPECT_FALSE(FileExists(Path("c.bmp")));
}

TEST_F(PixnegTest, SourceAndDestinationMayBeTheSameFile) {
  BmpFields f = ValidBmp(8, 4, 2);
  WriteFile(Path("img.bmp"), BuildBmp(f));
  ASSERT_EQ(Pixneg({Path("img.bmp"), Path("img.bmp")}).status, 0);
  std::vector<uint8_t> file = ReadFile(Path("img.bmp"));
  ASSERT_EQ(file.size(), 1078u + 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(file[1078 + i], static_cast<uint8_t>(255 - f.pixels[i])) << i;
  }
}

// A source that cannot be read gives one line on stderr and status 1, and
// the destination is neither created nor changed.
TEST_F(PixnegTest, UnreadableSourcesLeaveTheDestinationAlone) {
  struct Case { const char* name; std::vector<uint8_t> bytes; std::string reason; };
  auto variant = [](void (*mutate)(BmpFields*)) {
    BmpFields f = ValidBmp(24, 2, 2);
    mutate(&f);
    return BuildBmp(f);
  };
  const Case kCases[] = {
      {"missing", {}, "No such file or directory"},
      {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "not a BMP file"},
      {"header size 124", variant([](BmpFields* f) { f->dibSize = 124; }),
       "unsupported header size 124"},
      {"16 bits", variant([](BmpFields* f) { f->bitCount = 16; }),
       "unsupported 16 bits per pixel"},
      {"compression 1", variant([](BmpFields* f) { f->compression = 1; }),
       "unsupported compression 1 (RLE8)"},
      {"short", variant([](BmpFields* f) { f->pixels.resize(5); }), "file is truncated"},
      {"huge", variant([](BmpFields* f) { f->width = f->height = 50000; }), "image too large"},
      // 2.4e9 bytes of rows: more than a 32-bit address space holds.
      {"beyond 32-bit memory", variant([](BmpFields* f) { f->width = 40000; f->height = 20000; }),
       sizeof(void*) < 8 ? "image too large" : "file is truncated"},
  };
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string src = Path(std::string(c.name) + ".bmp");
    if (!c.bytes.empty()) WriteFile(src, c.bytes);
    std::string want = "pixneg: " + src + ": " + c.reason + "\n";

    Outcome run = Pixneg({src, Path("absent.bmp")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, want);
    EXPECT_FALSE(FileExists(Path("absent.bmp")));

    WriteFile(Path("kept.bmp"), old);
    EXPECT_EQ(Pixneg({src, Path("kept.bmp")}).status, 1);
    EXPECT_EQ(ReadFile(Path("kept.bmp")), old);
  }
}

TEST_F(PixnegTest, UnwritableDestinationsAreReported) {
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 2, 2)));
  std::string nowhere = Path("no/such/dir.bmp");
  Outcome run = Pixneg({Path("src.bmp"), nowhere});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "pixneg: " + nowhere + ": No such file or directory\n");
  if (FileExists("/dev/full")) {
    run = Pixneg({Path("src.bmp"), "/dev/full"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pixneg: /dev/full: No space left on device\n");
  }
}

}  // namespace
