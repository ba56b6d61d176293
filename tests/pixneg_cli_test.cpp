// SPDX-License-Identifier: MIT
// pixneg end to end: statuses, the exact output, the negative at every
// depth, and files left as they were when something fails. The same tests
// run on Windows, where the cases that need what only POSIX has (FIFOs,
// permission bits, symbolic links, devices, signals, resource limits) are
// skipped with their reason.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

#include "bmp_builder.h"
#include "pixneg_run.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;

const char kUsage[] =
    "This app show how to read bmp images, operate with pixels and write back\n"
    "usage: pixneg <src-bmp-image> <dst-bmp-image>\n";

// The end of a refusal that a converter in the manual page turns into a
// file that pixneg reads.
const std::string kHint = " (convert it: see pixneg(1) or README.md, \"Converting a refused image\")";

std::string AsString(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Every name in a directory with what it holds: a file's bytes, a link's
// target. Two equal snapshots mean nothing was added, removed or changed.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (e.is_symlink()) {
      entries[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      entries[name] = AsString(ReadFile(e.path().string()));
    } else {
      entries[name] = "(not a file)";
    }
  }
  return entries;
}

// The one line of a failure with the system's text for `sysErrno`.
std::string Line(const std::string& path, int sysErrno) {
  return "pixneg: " + path + ": " + std::strerror(sysErrno) + "\n";
}

// A failure's message is one line that names `shown`; the system's words
// after it are not compared, as they differ between systems.
void ExpectOneLineAbout(const std::string& err, const std::string& shown) {
  EXPECT_EQ(err.rfind("pixneg: " + shown + ": ", 0), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

// Standard output and error are text streams: on Windows each line ends in
// CR LF, which is the same line.
std::string WithLineFeeds(std::string text) {
  size_t kept = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    bool lineEnd = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if (!lineEnd) text[kept++] = text[i];
  }
  text.resize(kept);
  return text;
}

#ifdef __linux__
// Whether this build runs the tool natively, where a seccomp filter sees
// the tool's own system calls (under an emulator it would see the
// emulator's).
bool RunsNatively() { return std::string(PIXNEG_EMULATOR).empty(); }
#endif

#ifdef _WIN32
// A file held open by another program that lets others read it but not
// delete or rename over it, as an image viewer may; released when the
// holder goes.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& path) {
    int n = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &wide[0], n);
    handle_ = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~HeldOpen() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};
#endif

class PixnegTest : public ::testing::Test {
 protected:
  // Runs pixneg with `args`; its output is kept outside the test directory.
  RunResult Pixneg(const std::vector<std::string>& args, const RunOptions& options = {}) {
    RunResult run = RunTool(Command(args), Logged(options));
    run.out = WithLineFeeds(run.out);
    run.err = WithLineFeeds(run.err);
    return run;
  }

  static std::vector<std::string> Command(const std::vector<std::string>& args) {
    return PixnegCommand(args);
  }

  RunOptions Logged(RunOptions options) const {
    return LoggedTo(logs_, std::move(options));
  }

  std::string Path(const std::string& name) const { return dir_.Path(name); }

  TempDir dir_;
  TempDir logs_;
};

// Anything but two paths: a glob that matched three images must not
// overwrite the second, so nothing is opened at all.
TEST_F(PixnegTest, AnythingButTwoPathsPrintsUsage) {
  WriteFile(Path("a.bmp"), BuildBmp(ValidBmp(24, 3, 3)));
  WriteFile(Path("b.bmp"), BuildBmp(ValidBmp(8, 2, 2)));
  const std::map<std::string, std::string> before = Snapshot(Path(""));
  const std::vector<std::vector<std::string>> kArgs = {
      {},
      {Path("a.bmp")},
      {Path("a.bmp"), Path("b.bmp"), Path("c.bmp")},
      {Path("a.bmp"), Path("c.bmp"), "-x"},
  };
  for (const std::vector<std::string>& args : kArgs) {
    SCOPED_TRACE(std::to_string(args.size()) + " arguments");
    RunResult run = Pixneg(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Snapshot(Path("")), before);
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
    f.colorTable = WriterColorTable(c.bits);  // under its own table an index is its grey
    size_t row = RowSize(c.bits, c.width);
    if (c.bits == 24) {  // the writer pads 24-bit rows with zeros
      for (size_t i = 0; i < f.pixels.size(); ++i) {
        if (!IsColourByte(24, c.width, i % row)) f.pixels[i] = 0;
      }
    }
    WriteFile(Path("src.bmp"), BuildBmp(f));
    RunResult run = Pixneg({Path("src.bmp"), Path("neg.bmp")});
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

TEST_F(PixnegTest, SourceAndDestinationMayBeTheSameFile) {
  BmpFields f = ValidBmp(8, 4, 2);
  f.colorTable = WriterColorTable(8);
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
  // Three pixels wide: ImageMagick misreads run-length rows of one or two.
  auto variant = [](void (*mutate)(BmpFields*)) {
    BmpFields f = ValidBmp(24, 3, 2);
    mutate(&f);
    return BuildBmp(f);
  };
  const Case kCases[] = {
      {"missing", {}, std::strerror(ENOENT)},
      {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "not a BMP file"},
      // What a converter reads ends with a pointer to the manual's recipes.
      {"header size 124", variant([](BmpFields* f) { f->dibSize = 124; }),
       "unsupported header size 124, a version 5 header, which ImageMagick and GIMP write by "
       "default" + kHint},
      {"16 bits", variant([](BmpFields* f) { f->bitCount = 16; }),
       "unsupported 16 bits per pixel" + kHint},
      {"compression 1", variant([](BmpFields* f) { f->compression = 1; }),
       "unsupported compression 1 (RLE8)" + kHint},
      {"header size 41", variant([](BmpFields* f) { f->dibSize = 41; }),
       "unsupported header size 41"},
      {"64 bits", variant([](BmpFields* f) { f->bitCount = 64; }),
       "unsupported 64 bits per pixel"},
      {"compression 4", variant([](BmpFields* f) { f->compression = 4; }),
       "unsupported compression 4 (JPEG)"},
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

    RunResult run = Pixneg({src, Path("absent.bmp")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, want);
    EXPECT_FALSE(FileExists(Path("absent.bmp")));

    WriteFile(Path("kept.bmp"), old);
    RunResult kept = Pixneg({src, Path("kept.bmp")});
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(kept.err, want);
    EXPECT_EQ(ReadFile(Path("kept.bmp")), old);
  }
}

// A refusal of what the manual's converters turn into a file pixneg reads
// ends with the pointer to them; a refusal of anything else does not.
TEST_F(PixnegTest, RefusalsOfConvertibleImagesPointToTheManual) {
  struct Case { const char* field; uint32_t value; bool pointer; };
  const Case kCases[] = {
      {"header size", 12, true},   {"header size", 52, true},   {"header size", 56, true},
      {"header size", 64, true},   {"header size", 108, true},  {"header size", 124, true},
      // A 16-byte header is hinted where the four bytes after it are zero,
      // as they are here (biCompression 0).
      {"header size", 16, true},   {"header size", 41, false},  {"header size", 125, false},
      {"compression", 1, true},    {"compression", 2, true},    {"compression", 3, true},
      {"compression", 4, false},   {"compression", 5, false},   {"compression", 6, false},
      {"compression", 11, false},  {"bits per pixel", 2, true}, {"bits per pixel", 4, true},
      {"bits per pixel", 16, true}, {"bits per pixel", 0, false}, {"bits per pixel", 48, false},
      {"bits per pixel", 64, false},
  };
  const std::string kPointer = kHint + "\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::to_string(c.value));
    // Three pixels wide: ImageMagick misreads run-length rows of one or two.
    BmpFields f = ValidBmp(24, 3, 2);
    if (c.field[0] == 'h') f.dibSize = c.value;
    if (c.field[0] == 'c') f.compression = c.value;
    if (c.field[0] == 'b') f.bitCount = static_cast<uint16_t>(c.value);
    WriteFile(Path("refused.bmp"), BuildBmp(f));
    RunResult run = Pixneg({Path("refused.bmp"), Path("out.bmp")});
    EXPECT_EQ(run.status, 1);
    const std::string start = "pixneg: " + Path("refused.bmp") + ": unsupported ";
    EXPECT_EQ(run.err.rfind(start, 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.field), std::string::npos) << run.err;
    const bool pointed = run.err.size() > kPointer.size() &&
                         run.err.compare(run.err.size() - kPointer.size(), kPointer.size(),
                                         kPointer) == 0;
    EXPECT_EQ(pointed, c.pointer) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_FALSE(FileExists(Path("out.bmp")));
  }
}

// A directory and a device are refused from a look at them, before
// anything is read (pipes, FIFOs and sockets are read: pipeline_test.cpp).
// Standard input is the null device here, so /dev/stdin and `-` are too.
TEST_F(PixnegTest, SourcesThatAreNotFilesAreRefused) {
  ASSERT_TRUE(fs::create_directory(Path("dir.bmp")));
#ifdef _WIN32
  // NUL names the null device in every directory.
  const std::string kSources[] = {Path("dir.bmp"), "NUL", "-"};
#else
  const std::string kSources[] = {Path("dir.bmp"), "/dev/null", "/dev/stdin", "-"};
#endif
  for (const std::string& src : kSources) {
    SCOPED_TRACE(src);
    if (src[0] == '/' && !FileExists(src)) continue;
    RunResult run = Pixneg({src, Path("out.bmp")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pixneg: " + src + ": not a regular file\n");
    EXPECT_FALSE(FileExists(Path("out.bmp")));
  }
}

// A write that fails part way leaves the directory exactly as it was: the
// old destination, or none, and no temporary file. On POSIX the write stops
// at the file-size limit, with SIGXFSZ at its default action. Windows has
// no such limit; there the destination is held open by another program
// that does not share deletion, so the last step, the move over it, fails
// (a new destination cannot be held so).
TEST_F(PixnegTest, AFailedWriteChangesNothing) {
  struct Case { const char* name; const char* src; const char* dst; bool dstExists; };
  const Case kCases[] = {
      {"source and destination the same", "img.bmp", "img.bmp", true},
      {"an existing destination", "img.bmp", "old.bmp", true},
      {"a new destination", "img.bmp", "new.bmp", false},
  };
  const std::vector<uint8_t> image = BuildBmp(ValidBmp(24, 64, 64));
  auto runFailing = [&](const Case& c, int* wantErrno) {
#ifdef _WIN32
    *wantErrno = EACCES;
    HeldOpen holder(Path(c.dst));
    EXPECT_TRUE(holder.held());
    return Pixneg({Path(c.src), Path(c.dst)});
#else
    *wantErrno = EFBIG;
    RunOptions limited;
    limited.fileSize = image.size() / 2;
    return Pixneg({Path(c.src), Path(c.dst)}, limited);
#endif
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (!c.dstExists) continue;
#endif
    WriteFile(Path(c.src), image);
    if (c.dstExists && std::strcmp(c.src, c.dst) != 0) WriteFile(Path(c.dst), {'o', 'l', 'd'});
    const std::map<std::string, std::string> before = Snapshot(Path(""));
    int wantErrno = 0;
    RunResult run = runFailing(c, &wantErrno);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, Line(Path(c.dst), wantErrno));
    EXPECT_EQ(Snapshot(Path("")), before);
    fs::remove(Path(c.dst));
  }
}

// A successful run replaces an existing destination whole, the source
// itself included, and leaves nothing beside it.
TEST_F(PixnegTest, AnExistingDestinationIsReplaced) {
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 5, 3)));
  ASSERT_EQ(Pixneg({Path("src.bmp"), Path("want.bmp")}).status, 0);
  const std::vector<uint8_t> want = ReadFile(Path("want.bmp"));
  // Longer than the image, so that a destination written over without
  // being cut short would show its old tail.
  WriteFile(Path("old.bmp"), std::vector<uint8_t>(want.size() + 100, 'o'));
  RunResult run = Pixneg({Path("src.bmp"), Path("old.bmp")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(Path("old.bmp")), want);
  WriteFile(Path("same.bmp"), ReadFile(Path("src.bmp")));
  run = Pixneg({Path("same.bmp"), Path("same.bmp")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(Path("same.bmp")), want);
  std::vector<std::string> names;
  for (const auto& entry : Snapshot(Path(""))) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"old.bmp", "same.bmp", "src.bmp", "want.bmp"}));
}

// An existing file is replaced by a new one with its permission bits; a new
// one follows the umask. A link stays a link and its target is written.
TEST_F(PixnegTest, ReplacingKeepsModesAndLinks) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no permission bits, and making a symbolic link "
                  "there takes a privilege";
#else
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 5, 3)));
  ASSERT_EQ(Pixneg({Path("src.bmp"), Path("want.bmp")}).status, 0);
  const std::vector<uint8_t> want = ReadFile(Path("want.bmp"));
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(Path("want.bmp")).permissions(),
            static_cast<fs::perms>(0666 & ~mask));

  WriteFile(Path("kept.bmp"), {'o', 'l', 'd'});
  ASSERT_EQ(chmod(Path("kept.bmp").c_str(), 0604), 0);
  EXPECT_EQ(Pixneg({Path("src.bmp"), Path("kept.bmp")}).status, 0);
  EXPECT_EQ(ReadFile(Path("kept.bmp")), want);
  EXPECT_EQ(fs::status(Path("kept.bmp")).permissions(), static_cast<fs::perms>(0604));

  WriteFile(Path("target.bmp"), {'o', 'l', 'd'});
  fs::create_symlink("target.bmp", Path("link.bmp"));
  EXPECT_EQ(Pixneg({Path("src.bmp"), Path("link.bmp")}).status, 0);
  EXPECT_TRUE(fs::is_symlink(Path("link.bmp")));
  EXPECT_EQ(fs::read_symlink(Path("link.bmp")), "target.bmp");
  EXPECT_EQ(ReadFile(Path("target.bmp")), want);
  EXPECT_EQ(Snapshot(Path("")).size(), 5u);  // nothing left beside them
#endif
}

// A destination without write permission is refused, as writing it in place
// would be, and stays as it was with nothing beside it: the replacement must
// not get round the file's own permission. The run is the file's owner's in
// a directory of its own, so that the temporary could be made and take the
// owner: root drops to the unprivileged user and hands it both.
TEST_F(PixnegTest, AReadOnlyDestinationIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine moves a file over one with the read-only attribute, which Windows "
                  "refuses, so the refusal cannot be shown here";
#else
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 3, 2)));
  WriteFile(Path("dst.bmp"), {'o', 'l', 'd'});
  const fs::perms kReadOnly =
      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  fs::permissions(Path("dst.bmp"), kReadOnly);
  RunOptions options;
  ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
  if (geteuid() == 0) {
    options.user = 65534;
    ASSERT_EQ(chown(Path("").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(Path("dst.bmp").c_str(), 65534, 65534), 0);
  }
  const std::map<std::string, std::string> before = Snapshot(Path(""));
  RunResult run = Pixneg({Path("src.bmp"), Path("dst.bmp")}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, Line(Path("dst.bmp"), EACCES));
  EXPECT_EQ(Snapshot(Path("")), before);
  EXPECT_EQ(fs::status(Path("dst.bmp")).permissions(), kReadOnly);
#endif
}

#ifndef _WIN32
// The ordinary user a case is about. Root runs such a case as user and
// group 65534 with no supplementary groups and gives that user the case's
// files; any other caller is such a user already, and runs it as itself.
constexpr int kUser = 65534;

RunOptions AsUser() {
  RunOptions options;
  if (geteuid() == 0) options.user = kUser;
  return options;
}

// Makes `path` the user's, as a file it made itself would be.
bool GiveToUser(const std::string& path) {
  return geteuid() != 0 || lchown(path.c_str(), kUser, kUser) == 0;
}

// A directory of the user's own, with `mode`.
bool UserDirectory(const std::string& path, mode_t mode) {
  return mkdir(path.c_str(), 0700) == 0 && GiveToUser(path) && chmod(path.c_str(), mode) == 0;
}

// An old destination of the user's, longer than any image the tests write
// over it, so that a write that was not cut short shows its tail.
bool UserFile(const std::string& path, mode_t mode) {
  WriteFile(path, std::vector<uint8_t>(64 * 1024, 'o'));
  return GiveToUser(path) && chmod(path.c_str(), mode) == 0;
}
#endif

// Where the user may not create the temporary beside the destination, the
// file is written in place, as it always was, and cut to the image's
// length; a new destination there is refused. The directory and its file
// are the user's own, so that only the directory's permission is in the
// way. A close that fails after the write in place is reported.
TEST_F(PixnegTest, ADirectoryWithoutWritePermissionIsWrittenInPlace) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows guards a directory by its access list, not by permission bits "
                  "a test can drop";
#else
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(8, 4, 4)));
  ASSERT_EQ(Pixneg({Path("src.bmp"), Path("want.bmp")}).status, 0);
  ASSERT_EQ(Pixneg({Path("want.bmp"), Path("back.bmp")}).status, 0);
  ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
  ASSERT_TRUE(UserDirectory(Path("locked"), 0755));
  ASSERT_TRUE(UserFile(Path("locked/dst.bmp"), 0644));
  ASSERT_EQ(chmod(Path("locked").c_str(), 0555), 0);
  struct stat old {};
  ASSERT_EQ(lstat(Path("locked/dst.bmp").c_str(), &old), 0);
  RunResult run = Pixneg({Path("src.bmp"), Path("locked/dst.bmp")}, AsUser());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(Path("locked/dst.bmp")), ReadFile(Path("want.bmp")));
  struct stat now {};
  ASSERT_EQ(lstat(Path("locked/dst.bmp").c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, old.st_ino);
  EXPECT_EQ(now.st_uid, old.st_uid);
  EXPECT_EQ(now.st_mode, old.st_mode);
  EXPECT_EQ(Snapshot(Path("locked")).size(), 1u);

  // The file written in place may be its own source: it is read whole
  // before it is opened for writing, which empties it.
  run = Pixneg({Path("locked/dst.bmp"), Path("locked/dst.bmp")}, AsUser());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(Path("locked/dst.bmp")), ReadFile(Path("back.bmp")));
  EXPECT_EQ(Snapshot(Path("locked")).size(), 1u);
  run = Pixneg({Path("src.bmp"), Path("locked/dst.bmp")}, AsUser());
  ASSERT_EQ(run.status, 0) << run.err;

  run = Pixneg({Path("src.bmp"), Path("locked/new.bmp")}, AsUser());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, Line(Path("locked/new.bmp"), EACCES));
  EXPECT_EQ(Snapshot(Path("locked")).size(), 1u);

  // A file written in place is opened only once the source (3) is read
  // whole, and before it is closed: the directory is 4, the file written
  // in place descriptor 5.
#ifdef __linux__
  if (RunsNatively()) {
    RunOptions failing = AsUser();
    failing.fail.number = SYS_close;
    failing.fail.error = EIO;
    failing.fail.argument = 0;
    failing.fail.value = 5;
    run = Pixneg({Path("src.bmp"), Path("locked/dst.bmp")}, failing);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, Line(Path("locked/dst.bmp"), EIO));
  }
#endif
  chmod(Path("locked").c_str(), 0755);
#endif
}

#ifndef _WIN32
// A device to write to. Root gets its own node of the device in the test's
// directory, so that a fault that renamed over devices could not replace
// the system's; others use the system's, in a directory they cannot change.
// Where root may not make a node (in a container), the system's device is
// written by a run as the user (`asUser`), who cannot change /dev either.
// "" when the system has none.
std::string Device(const std::string& dir, const char* name, unsigned minor, bool* asUser) {
  std::string system = std::string("/dev/") + name;
  std::string own = dir + "/" + name;
  if (geteuid() == 0 && mknod(own.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0) return own;
  *asUser = geteuid() == 0;
  return FileExists(system) ? system : "";
}
#endif

TEST_F(PixnegTest, DevicesAndMissingDirectoriesAreWrittenAsBefore) {
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 2, 2)));
  std::string nowhere = Path("no/such/dir.bmp");
  RunResult run = Pixneg({Path("src.bmp"), nowhere});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, Line(nowhere, ENOENT));
#ifdef _WIN32
  // NUL is the null device in every directory; Windows has no device that
  // is always full.
  run = Pixneg({Path("src.bmp"), "NUL"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Snapshot(Path("")).size(), 1u);
#else
  bool asUser = false;
  const std::string null = Device(Path(""), "null", 3, &asUser);
  const std::string full = Device(Path(""), "full", 7, &asUser);
  if (null.empty() || full.empty()) GTEST_SKIP() << "this system has no /dev/null or /dev/full";
  ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
  const RunOptions options = asUser ? AsUser() : RunOptions{};
  run = Pixneg({Path("src.bmp"), null}, options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::is_character_file(null));
  run = Pixneg({Path("src.bmp"), full}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, Line(full, ENOSPC));
  EXPECT_TRUE(fs::is_character_file(full));
#endif
}

// A control character in a path is escaped, so a failure is one line.
TEST_F(PixnegTest, ControlCharactersInPathsAreEscaped) {
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 2, 2)));
  struct Case { std::string src, dst, shown; };
  const Case kCases[] = {
      {Path("new\nline.bmp"), Path("out.bmp"), Path("new\\nline.bmp")},
      {Path("tab\there\r.bmp"), Path("out.bmp"), Path("tab\\there\\r.bmp")},
      {Path("esc\x1b[31m\x7f.bmp"), Path("out.bmp"), Path("esc\\x1b[31m\\x7f.bmp")},
      {Path("src.bmp"), Path("no\ndir/out.bmp"), Path("no\\ndir/out.bmp")},
      // C1 controls (U+009B starts a terminal's control sequence, U+0085 is
      // a line break), the line and paragraph separators, and bytes that
      // are not UTF-8, byte by byte; other scripts stay as they are.
      {Path("csi\xc2\x9b" "31m.bmp"), Path("out.bmp"), Path("csi\\xc2\\x9b31m.bmp")},
      {Path("nel\xc2\x85.bmp"), Path("out.bmp"), Path("nel\\xc2\\x85.bmp")},
      {Path("ls\xe2\x80\xa8ps\xe2\x80\xa9.bmp"), Path("out.bmp"),
       Path("ls\\xe2\\x80\\xa8ps\\xe2\\x80\\xa9.bmp")},
      {Path("bad\xff\xc3(\xe2\x80.bmp"), Path("out.bmp"),
       Path("bad\\xff\\xc3(\\xe2\\x80.bmp")},
      {Path("overlong\xc0\xaf.bmp"), Path("out.bmp"), Path("overlong\\xc0\\xaf.bmp")},
      {Path("\xce\xbb\xc2\xa0.bmp"), Path("out.bmp"), Path("\xce\xbb\xc2\xa0.bmp")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shown);
    RunResult run = Pixneg({c.src, c.dst});
    EXPECT_EQ(run.status, 1);
#ifdef _WIN32
    // Windows keeps names in UTF-16: bytes that are not UTF-8 reach no file.
    if (c.src.find("\xff") != std::string::npos || c.src.find("\xc0") != std::string::npos) {
      continue;
    }
    // Windows names cannot hold control characters, and what the system
    // says of one varies: the line is checked by its shape.
    ExpectOneLineAbout(run.err, c.shown);
#else
    EXPECT_EQ(run.err, Line(c.shown, ENOENT));
#endif
  }
}

// Each argument reaches the tool as one word, whatever blanks, quotes and
// backslashes it holds, and an empty one too (lost, it would leave one
// path and the usage). On Windows this rests on how the command line is
// quoted and split again.
TEST_F(PixnegTest, ArgumentsArriveWordForWord) {
  WriteFile(Path("two words.bmp"), BuildBmp(ValidBmp(8, 2, 2)));
  RunResult run = Pixneg({Path("two words.bmp"), Path("three more words.bmp")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(FileExists(Path("three more words.bmp")));
  const std::string kMissing[] = {"", Path("a \"quoted\" name"), Path("ends in a backslash\\"),
                                  Path("back\\\\\"slashes\\\\ and a space")};
  for (const std::string& src : kMissing) {
    SCOPED_TRACE(src);
    run = Pixneg({src, Path("out.bmp")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // Windows refuses quotes in names, with words of its own. An empty
    // name is shown as '' so that the line still names something.
    ExpectOneLineAbout(run.err, src.empty() ? "''" : src);
    EXPECT_FALSE(FileExists(Path("out.bmp")));
  }
}

// Names in other scripts reach the file system as they were given, and a
// message shows them so.
TEST_F(PixnegTest, NamesInOtherScripts) {
  const std::string greek = Path(u8"\u03b5\u03b9\u03ba\u03cc\u03bd\u03b1.bmp");
  const std::string japanese = Path(u8"\u753b\u50cf.bmp");
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 3, 2)));
  ASSERT_EQ(Pixneg({Path("src.bmp"), Path("want.bmp")}).status, 0);
  WriteFile(greek, ReadFile(Path("src.bmp")));
  RunResult run = Pixneg({greek, japanese});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(japanese), ReadFile(Path("want.bmp")));
  const std::string missing = Path(u8"\u03bb\u03b5\u03af\u03c0\u03b5\u03b9.bmp");
  run = Pixneg({missing, japanese});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, Line(missing, ENOENT));
  EXPECT_EQ(Snapshot(Path("")).size(), 4u);
}

#ifdef __linux__
// Waits until the watched directory reports one of `events`, or the child
// ends; returns the name the event is about, or "" when the child ended
// first.
std::string WaitForEvent(int watch, int child, uint32_t events) {
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    struct pollfd fds[2] = {{watch, POLLIN, 0}, {child, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) return "";
    if ((fds[0].revents & POLLIN) == 0) return "";
    ssize_t n = read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      if ((event->mask & events) != 0) return event->len > 0 ? event->name : "";
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
}

// A run of pixneg stopped (SIGSTOP) the moment inotify reports `events` on
// `watched`, so that a test acts on it at a known step, with no timing in
// the verdict. stopped() is false when the run ended before it could be
// stopped; a test then tries again.
class StoppedRun {
 public:
  StoppedRun(const std::vector<std::string>& command, const RunOptions& options,
             const std::string& watched, uint32_t events) {
    watch_ = inotify_init1(IN_CLOEXEC);
    if (watch_ < 0 || inotify_add_watch(watch_, watched.c_str(), events) < 0) return;
    tool_ = StartTool(command, options);
    if (tool_.id < 0) return;
    pid_ = static_cast<pid_t>(tool_.id);
    int child = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (child < 0) return;
    name_ = WaitForEvent(watch_, child, events);
    close(child);
    kill(pid_, SIGSTOP);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT);
    stopped_ = info.si_code == CLD_STOPPED;
  }
  ~StoppedRun() {
    if (watch_ >= 0) close(watch_);
  }
  StoppedRun(const StoppedRun&) = delete;
  StoppedRun& operator=(const StoppedRun&) = delete;

  bool started() const { return tool_.id >= 0; }
  bool stopped() const { return stopped_; }
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  // Sends `signalNumber` (0 for none), lets the run go on and waits for it.
  RunResult Resume(int signalNumber) {
    if (signalNumber != 0) kill(pid_, signalNumber);
    kill(pid_, SIGCONT);
    return FinishTool(tool_);
  }

 private:
  int watch_ = -1;
  RunningTool tool_;
  pid_t pid_ = -1;
  std::string name_;
  bool stopped_ = false;
};

// The value of extended attribute `name` of the file `path` leads to, or
// "(none)".
std::string Attribute(const std::string& path, const char* name) {
  char value[256];
  ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "(none)" : std::string(value, static_cast<size_t>(n));
}

// An access list as the kernel keeps it in system.posix_acl_access: a
// version, then (tag, permissions, id) entries in tag order.
std::string AccessList(uint32_t userId, unsigned userPerms, unsigned groupPerms,
                       unsigned maskPerms) {
  std::string acl;
  auto le = [&acl](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) acl += static_cast<char>(v >> (8 * i) & 0xFF);
  };
  auto entry = [&](uint32_t tag, uint32_t perms, uint32_t id) {
    le(tag, 2);
    le(perms, 2);
    le(id, 4);
  };
  le(2, 4);                                // version
  entry(0x01, 6, 0xFFFFFFFFu);             // the owner: rw
  entry(0x02, userPerms, userId);          // a named user
  entry(0x04, groupPerms, 0xFFFFFFFFu);    // the owning group
  entry(0x10, maskPerms, 0xFFFFFFFFu);     // the mask
  entry(0x20, 0, 0xFFFFFFFFu);             // others: none
  return acl;
}

// Answers every held call of `tool` in turn with what `answer` returns for
// it: 0 lets the call run, an error number fails it with that error.
// Returns how many calls were held; ends when the child has ended.
int AnswerHeldCalls(const RunningTool& tool,
                    const std::function<int(const struct seccomp_notif&)>& answer) {
  int answered = 0;
  for (;;) {
    struct pollfd ready = {tool.listener, POLLIN, 0};
    const int wait = DefaultTimeoutSeconds() * 1000;
    if (poll(&ready, 1, wait) <= 0 || (ready.revents & POLLIN) == 0) return answered;
    struct seccomp_notif request;
    std::memset(&request, 0, sizeof request);
    if (ioctl(tool.listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return answered;
    }
    const int error = answer(request);
    struct seccomp_notif_resp response;
    std::memset(&response, 0, sizeof response);
    response.id = request.id;
    if (error == 0) {
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      response.error = -error;
    }
    ioctl(tool.listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    ++answered;
  }
}

// Whether descriptor `fd` of process `pid` is open on the file at `path`.
bool OpenOn(pid_t pid, int fd, const std::string& path) {
  struct stat open {};
  struct stat file {};
  return stat(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), &open) ==
             0 &&
         stat(path.c_str(), &file) == 0 && open.st_dev == file.st_dev &&
         open.st_ino == file.st_ino;
}

constexpr int kAttempts = 20;

// The temporary's name: a dot, the destination's name, the tag and six
// characters, so that it is hidden and tells what it belongs to.
bool IsTemporaryName(const std::string& name, const std::string& destination) {
  const std::string prefix = "." + destination + ".pixneg-";
  return name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0;
}

// SIGINT, SIGTERM or SIGHUP while the temporary exists: the run ends by that
// signal and the temporary is gone. The run is stopped the moment the
// temporary appears and the signal sent only if it is still there; a run
// that finished first is simply tried again.
TEST_F(PixnegTest, ASignalledRunLeavesNoTemporary) {
  if (!NamedTemporaryUnavailable().empty()) GTEST_SKIP() << NamedTemporaryUnavailable();
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 2000, 2000)));
  ASSERT_EQ(Pixneg({Path("src.bmp"), logs_.Path("want.bmp")}).status, 0);
  const std::vector<uint8_t> want = ReadFile(logs_.Path("want.bmp"));
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signalNumber));
    bool caught = false;
    for (int attempt = 0; attempt < kAttempts && !caught; ++attempt) {
      WriteFile(Path("out/dst.bmp"), old);
      StoppedRun run(Command({Path("src.bmp"), Path("out/dst.bmp")}), Logged(WithNamedTemporary({})), Path("out"),
                     IN_CREATE);
      ASSERT_TRUE(run.started());
      // Whatever the run reached, the first name it made is the temporary.
      EXPECT_TRUE(IsTemporaryName(run.name(), "dst.bmp")) << run.name();
      caught = run.stopped() && FileExists(Path("out/" + run.name()));
      RunResult result = run.Resume(caught ? signalNumber : 0);
      if (!caught) {
        ASSERT_EQ(result.status, 0) << result.err;
        continue;
      }
      EXPECT_EQ(result.signal, signalNumber);
      std::map<std::string, std::string> left = Snapshot(Path("out"));
      ASSERT_EQ(left.size(), 1u) << left.rbegin()->first;
      EXPECT_EQ(ReadFile(Path("out/dst.bmp")), old);
    }
    if (!caught) ADD_FAILURE() << "no run could be stopped while its temporary existed";
  }
}

// A signal ignored when the run starts, as nohup leaves SIGHUP, stays
// ignored: the run goes on and replaces the destination.
TEST_F(PixnegTest, AnIgnoredSignalStaysIgnored) {
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 2000, 2000)));
  ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
  RunOptions nohup;
  nohup.ignored = {SIGHUP};
  bool caught = false;
  for (int attempt = 0; attempt < kAttempts && !caught; ++attempt) {
    WriteFile(Path("out/dst.bmp"), {'o', 'l', 'd'});
    StoppedRun run(Command({Path("src.bmp"), Path("out/dst.bmp")}), Logged(WithNamedTemporary(nohup)), Path("out"),
                   IN_CREATE);
    ASSERT_TRUE(run.started());
    caught = run.stopped() && FileExists(Path("out/" + run.name()));
    RunResult result = run.Resume(caught ? SIGHUP : 0);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Snapshot(Path("out")).size(), 1u);
  }
  if (!caught) ADD_FAILURE() << "no run could be stopped while its temporary existed";
}

// Once the temporary has been renamed over the destination the run has
// succeeded, and a signal no longer changes that: it ends with status 0.
// The run is stopped the moment the rename is seen.
TEST_F(PixnegTest, ASignalAfterTheRenameEndsTheRunWithSuccess) {
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 500, 500)));
  ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signalNumber));
    bool caught = false;
    for (int attempt = 0; attempt < kAttempts && !caught; ++attempt) {
      WriteFile(Path("out/dst.bmp"), {'o', 'l', 'd'});
      StoppedRun run(Command({Path("src.bmp"), Path("out/dst.bmp")}), Logged({}), Path("out"),
                     IN_MOVED_TO);
      ASSERT_TRUE(run.started());
      caught = run.stopped();
      RunResult result = run.Resume(caught ? signalNumber : 0);
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.status, 0) << result.err;
    }
    if (!caught) ADD_FAILURE() << "no run could be stopped after its rename";
  }
}

// The file offset of descriptor `fd` of process `pid`, or -1.
long long FileOffset(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string key;
  long long value = -1;
  while (info >> key) {
    if (key == "pos:") {
      info >> value;
      return value;
    }
  }
  return -1;
}

// The source changed between the headers and the end of the pixels: its
// bytes rewritten with the modification time put back (only the change
// time shows it), or cut short. The run is stopped at its first read and
// the change made only while the source is still open and not read to its
// end, so the final look at it is still to come.
TEST_F(PixnegTest, ASourceChangedWhileBeingReadIsRefused) {
  const std::vector<uint8_t> image = BuildBmp(ValidBmp(24, 2000, 2000));
  struct Case { const char* name; bool truncate; };
  const Case kCases[] = {{"rewritten, time put back", false}, {"cut short", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool caught = false;
    for (int attempt = 0; attempt < kAttempts && !caught; ++attempt) {
      WriteFile(Path("src.bmp"), image);
      // A time with nanoseconds, put back exactly after the change.
      const struct timespec times[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
      ASSERT_EQ(utimensat(AT_FDCWD, Path("src.bmp").c_str(), times, 0), 0);
      StoppedRun run(Command({Path("src.bmp"), Path("dst.bmp")}), Logged({}), Path("src.bmp"),
                     IN_ACCESS);
      ASSERT_TRUE(run.started());
      long long offset = run.stopped() ? FileOffset(run.pid(), 3) : -1;
      caught = offset > 0 && offset < static_cast<long long>(image.size());
      if (caught) {
        if (c.truncate) {
          ASSERT_EQ(truncate(Path("src.bmp").c_str(), 1000), 0);
        } else {
          std::vector<uint8_t> changed = image;
          for (size_t i = 54; i < changed.size(); ++i) changed[i] ^= 0x5a;
          WriteFile(Path("src.bmp"), changed);
          ASSERT_EQ(utimensat(AT_FDCWD, Path("src.bmp").c_str(), times, 0), 0);
        }
      }
      RunResult result = run.Resume(0);
      if (!caught) {
        fs::remove(Path("dst.bmp"));
        continue;
      }
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "pixneg: " + Path("src.bmp") + ": file changed while being read\n");
      EXPECT_FALSE(FileExists(Path("dst.bmp")));
    }
    if (!caught) ADD_FAILURE() << "no run could be stopped while reading";
  }
}

// Another user who may write the directory swaps the temporary's name for a
// link to a file of root's while the image is written: the image still
// goes only into the file pixneg created, the linked file is untouched, and
// the swapped name is not renamed over the destination.
TEST_F(PixnegTest, ASwappedTemporaryCannotRedirectTheWrite) {
  if (!NamedTemporaryUnavailable().empty()) GTEST_SKIP() << NamedTemporaryUnavailable();
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 2000, 2000)));
  ASSERT_EQ(mkdir(Path("shared").c_str(), 0777), 0);
  ASSERT_EQ(chmod(Path("shared").c_str(), 0777), 0);
  const std::vector<uint8_t> victim = {'r', 'o', 'o', 't', 's'};
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  bool caught = false;
  for (int attempt = 0; attempt < kAttempts && !caught; ++attempt) {
    WriteFile(Path("victim"), victim);
    WriteFile(Path("shared/dst.bmp"), old);
    StoppedRun run(Command({Path("src.bmp"), Path("shared/dst.bmp")}), Logged(WithNamedTemporary({})),
                   Path("shared"), IN_CREATE);
    ASSERT_TRUE(run.started());
    const std::string temporary = Path("shared/" + run.name());
    // Still writing (the temporary's descriptor, 5, is open), so the
    // check of the name before the rename is still to come.
    const std::string written = "/proc/" + std::to_string(run.pid()) + "/fd/5";
    caught = run.stopped() && FileExists(temporary) && fs::is_symlink(written);
    if (caught) {
      fs::create_symlink(Path("victim"), Path("shared/swap"));
      ASSERT_EQ(rename(Path("shared/swap").c_str(), temporary.c_str()), 0);
    }
    RunResult result = run.Resume(0);
    if (!caught) {
      ASSERT_EQ(result.status, 0) << result.err;
      continue;
    }
    EXPECT_EQ(ReadFile(Path("victim")), victim);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "pixneg: " + Path("shared/dst.bmp") +
                              ": temporary file replaced by another process\n");
    EXPECT_FALSE(fs::is_symlink(Path("shared/dst.bmp")));
    EXPECT_EQ(ReadFile(Path("shared/dst.bmp")), old);
  }
  if (!caught) ADD_FAILURE() << "no run could be stopped while its temporary existed";
}

// Another user who may write the directory swaps a name for a file of her
// own at a held step of the replacement: the destination as it is opened
// to be held (O_NOFOLLOW | O_NONBLOCK tells that open from the source's
// and the temporary's) or while its attributes are carried over, or the
// temporary just before the rename.
// What the temporary is given comes from the file first looked at, never
// from hers, her file is not replaced, no temporary is left, and the run
// fails naming what happened.
TEST_F(PixnegTest, ANameSwappedDuringTheReplacementIsReported) {
  if (!RunsNatively()) {
    GTEST_SKIP() << "a seccomp filter would act on the emulator's calls";
  }
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 64, 64)));
  ASSERT_EQ(mkdir(Path("shared").c_str(), 0777), 0);
  ASSERT_EQ(chmod(Path("shared").c_str(), 0777), 0);
  const std::string mine = "the owner's";
  const std::string hers = "hers";
  struct Case {
    const char* name;
    long held;        // the call at which the name is swapped
    uint32_t flags;   // for openat: the flags of the open held
    bool temporary;   // the temporary's name is swapped, else the destination's
    bool link;        // for a link to her file, else for the file
    std::string reason;
  };
  const Case kCases[] = {
      {"the destination, as it is first opened", SYS_openat, O_NOFOLLOW | O_NONBLOCK, false,
       false, "replaced by another process"},
      {"the destination, while attributes are carried over", SYS_fchmod, 0, false, false,
       "replaced by another process"},
      {"the temporary, at the rename", SYS_renameat2, 0, true, false,
       "replaced by another process after being written"},
      {"the destination, as it is first opened, by a link", SYS_openat,
       O_NOFOLLOW | O_NONBLOCK, false, true, "replaced by another process"},
      {"the destination, while attributes are carried over, by a link", SYS_fchmod, 0, false,
       true, "replaced by another process"},
      {"the temporary, at the rename, by a link", SYS_renameat2, 0, true, true,
       "replaced by another process after being written"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dst = Path("shared/dst.bmp");
    WriteFile(dst, {'o', 'l', 'd'});
    ASSERT_EQ(chmod(dst.c_str(), 0640), 0);
    const bool attributes = setxattr(dst.c_str(), "user.note", mine.data(), mine.size(), 0) == 0;
    RunOptions held;
    held.fail.number = c.held;
    held.fail.hold = true;
    if (c.flags != 0) {
      held.fail.argument = 2;
      held.fail.mask = c.flags;
      held.fail.value = c.flags;
    }
    RunningTool tool = StartTool(Command({Path("src.bmp"), dst}), Logged(WithNamedTemporary(held)));
    ASSERT_GE(tool.id, 0);
    ASSERT_GE(tool.listener, 0);
    const std::string temporary = "/proc/" + std::to_string(tool.id) + "/fd/5";
    int calls = 0;
    AnswerHeldCalls(tool, [&](const struct seccomp_notif&) {
      if (calls++ == 0) {
        // Her file, with an attribute and an access list of her own.
        std::string swapped = dst;
        if (c.temporary) {
          for (const auto& entry : Snapshot(Path("shared"))) {
            if (IsTemporaryName(entry.first, "dst.bmp")) swapped = Path("shared/" + entry.first);
          }
          EXPECT_NE(swapped, dst) << "no temporary at the rename";
        }
        WriteFile(Path("hers"), {'h', 'e', 'r', 's'});
        setxattr(Path("hers").c_str(), "user.note", hers.data(), hers.size(), 0);
        const std::string acl = AccessList(65534, 6, 6, 6);
        setxattr(Path("hers").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0);
        if (c.link) {
          EXPECT_EQ(rename(Path("hers").c_str(), Path("her-target").c_str()), 0);
          fs::create_symlink(Path("her-target"), Path("hers"));
        }
        EXPECT_EQ(rename(Path("hers").c_str(), swapped.c_str()), 0);
      } else if (attributes) {
        // The second setting of the mode comes after the attributes.
        EXPECT_EQ(Attribute(temporary, "user.note"), mine);
        EXPECT_EQ(Attribute(temporary, "system.posix_acl_access"), "(none)");
      }
      return 0;
    });
    RunResult run = FinishTool(tool);
    EXPECT_GT(calls, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pixneg: " + dst + ": " + c.reason + "\n");
    EXPECT_EQ(ReadFile(dst), (std::vector<uint8_t>{'h', 'e', 'r', 's'}));
    EXPECT_EQ(fs::is_symlink(dst), c.link);
    EXPECT_EQ(Snapshot(Path("shared")).size(), 1u);
    fs::remove(dst);
    fs::remove(Path("her-target"));
  }
}

// A system call that fails at any step of the replacement leaves the
// directory as it was, the destination's bytes included, with status 1 and
// the failure named. Descriptors: the source is closed before the
// destination's directory is opened (3) and the temporary created (4); the
// replaced file is held as 5. An attribute is read from the replaced file,
// given to the temporary, or taken away from it when the temporary
// inherited it (an access list, from the directory's default) and the
// replaced file lacks it.
TEST_F(PixnegTest, AFailedStepOfTheReplacementChangesNothing) {
  if (!RunsNatively()) {
    GTEST_SKIP() << "a seccomp filter would act on the emulator's calls";
  }
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 64, 64)));
  enum class Attribute { kNone, kNote, kInherited };
  struct Case {
    const char* name;
    FailedCall fail;
    bool exists;     // the destination exists before the run
    bool needsRoot;  // the step is taken only for another user's file
    std::string reason;
    Attribute attribute = Attribute::kNone;  // the destination's note, or the directory's default
  };
  auto call = [](long number, int error, int argument = -1, uint32_t mask = 0xFFFFFFFFu,
                 uint32_t value = 0) {
    FailedCall f;
    f.number = number;
    f.error = error;
    f.argument = argument;
    f.mask = mask;
    f.value = value;
    return f;
  };
  const std::string eio = std::strerror(EIO);
  const std::string eperm = std::strerror(EPERM);
  const Case kCases[] = {
      {"the temporary cannot be created, new destination",
       call(SYS_openat, ENOSPC, 2, O_EXCL, O_EXCL), false, false, std::strerror(ENOSPC)},
      {"the temporary cannot be created, existing destination",
       call(SYS_openat, ENOSPC, 2, O_EXCL, O_EXCL), true, false, std::strerror(ENOSPC)},
      // The C library asks the descriptor's flags before it gives it a
      // stream; descriptor 5 is the temporary (3 is the source).
      {"no stream for the temporary, new destination", call(SYS_fcntl, EIO, 0, 0xFFFFFFFFu, 5),
       false, false, eio},
      {"no stream for the temporary, existing destination",
       call(SYS_fcntl, EIO, 0, 0xFFFFFFFFu, 5), true, false, eio},
      {"the owner cannot be given", call(SYS_fchown, EPERM), true, true,
       "owner and group not carried over: " + eperm},
      {"the mode cannot be given", call(SYS_fchmod, EPERM), true, false,
       "permission bits not carried over: " + eperm},
      {"the flush fails", call(SYS_fsync, EIO), true, false, eio},
      {"the close fails", call(SYS_close, EIO, 0, 0xFFFFFFFFu, 5), true, false, eio},
      {"the close fails, new destination", call(SYS_close, EIO, 0, 0xFFFFFFFFu, 5), false,
       false, eio},
      {"the rename fails", call(SYS_renameat2, EXDEV), true, false, std::strerror(EXDEV)},
      {"the rename fails, new destination", call(SYS_renameat2, EXDEV), false, false,
       std::strerror(EXDEV)},
      {"the flags cannot be read",
       call(SYS_ioctl, EIO, 1, 0xFFFFFFFFu, static_cast<uint32_t>(FS_IOC_GETFLAGS)), true, false,
       "inode flags not read: " + eio},
      {"the attributes cannot be listed", call(SYS_flistxattr, EIO, 0, 0xFFFFFFFFu, 6), true,
       false, "extended attributes not read: " + eio, Attribute::kNote},
      {"an attribute cannot be read", call(SYS_fgetxattr, EIO, 0, 0xFFFFFFFFu, 6), true, false,
       "extended attribute user.note not read: " + eio, Attribute::kNote},
      {"an attribute cannot be given", call(SYS_fsetxattr, EPERM, 0, 0xFFFFFFFFu, 5), true,
       false, "extended attribute user.note not carried over: " + eperm, Attribute::kNote},
      {"an inherited attribute cannot be taken away",
       call(SYS_fremovexattr, EIO, 0, 0xFFFFFFFFu, 5), true, false,
       "extended attribute system.posix_acl_access not removed: " + eio, Attribute::kInherited},
  };
  const std::string note = "made by hand";
  const std::string inherited = AccessList(65534, 6, 6, 6);
  std::string unset;  // the cases whose attribute the file system would not take
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) {
      std::cout << "not run, as it takes another user's file, which only root can make: "
                << c.name << "\n";
      continue;
    }
    ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
    if (c.exists) {
      WriteFile(Path("out/dst.bmp"), {'o', 'l', 'd'});
      if (c.needsRoot) {
        ASSERT_EQ(chown(Path("out/dst.bmp").c_str(), 65534, 65534), 0);
      }
    }
    // After the file, which must not inherit the default itself.
    bool set = c.attribute == Attribute::kNone ||
               (c.attribute == Attribute::kNote &&
                setxattr(Path("out/dst.bmp").c_str(), "user.note", note.data(), note.size(),
                         0) == 0) ||
               (c.attribute == Attribute::kInherited &&
                setxattr(Path("out").c_str(), "system.posix_acl_default", inherited.data(),
                         inherited.size(), 0) == 0);
    if (!set) {
      unset += std::string(unset.empty() ? "" : ", ") + c.name + " (" + std::strerror(errno) +
               ")";
      fs::remove_all(Path("out"));
      continue;
    }
    const std::map<std::string, std::string> before = Snapshot(Path("out"));
    RunOptions options;
    options.fail = c.fail;
    RunResult run = Pixneg({Path("src.bmp"), Path("out/dst.bmp")}, WithNamedTemporary(options));
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pixneg: " + Path("out/dst.bmp") + ": " + c.reason + "\n");
    EXPECT_EQ(Snapshot(Path("out")), before);
    fs::remove_all(Path("out"));
  }
  if (!unset.empty()) {
    GTEST_SKIP() << "the file system of " << Path("") << " would not set the attribute of: "
                 << unset;
  }
}

// A read error is named as one, with the system's text, and never as a
// file cut short; what the destination was stays. A destination written in
// place is opened only once the source has been read whole: here the
// user's own file in the user's own directory, which refuses new names.
TEST_F(PixnegTest, AReadErrorIsNamed) {
  if (!RunsNatively()) {
    GTEST_SKIP() << "a seccomp filter would act on the emulator's calls";
  }
  // 480 KB of rows: the headers come through the stream's reads, the rows,
  // in blocks of 256 KiB or more, through reads at offsets of the same
  // descriptor; the whole image's, for a file written in place, through
  // vectored reads at offsets.
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 400, 400)));
  ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
  ASSERT_TRUE(UserDirectory(Path("locked"), 0755));
  ASSERT_TRUE(UserFile(Path("locked/dst.bmp"), 0644));
  ASSERT_EQ(chmod(Path("locked").c_str(), 0555), 0);
  const std::vector<uint8_t> inPlace = ReadFile(Path("locked/dst.bmp"));
  // Each read of descriptor 3 through call `number` is held and failed only
  // while that descriptor is the source: a dynamic loader reads its
  // libraries through the same number before the tool starts.
  auto runFailingReads = [&](const std::string& destination, RunOptions options, long number,
                             int* failed) {
    options.fail.number = number;
    options.fail.hold = true;
    options.fail.argument = 0;
    options.fail.value = 3;
    RunningTool tool = StartTool(Command({Path("src.bmp"), destination}), Logged(options));
    EXPECT_GE(tool.id, 0);
    EXPECT_GE(tool.listener, 0);
    AnswerHeldCalls(tool, [&](const struct seccomp_notif& call) {
      if (!OpenOn(static_cast<pid_t>(call.pid), 3, Path("src.bmp"))) return 0;
      ++*failed;
      return EIO;
    });
    return FinishTool(tool);
  };
  struct Case {
    const char* name;
    long number;
    const char* destination;
    RunOptions options;
  };
  const Case cases[] = {{"the headers", SYS_read, "dst.bmp", RunOptions()},
                        {"the rows", SYS_pread64, "dst.bmp", RunOptions()},
                        {"the rows for a file written in place", SYS_preadv, "locked/dst.bmp",
                         AsUser()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int failed = 0;
    RunResult run = runFailingReads(Path(c.destination), c.options, c.number, &failed);
    EXPECT_GT(failed, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "pixneg: " + Path("src.bmp") + ": read failed: " + std::strerror(EIO) + "\n");
  }
  EXPECT_FALSE(FileExists(Path("dst.bmp")));
  EXPECT_EQ(ReadFile(Path("locked/dst.bmp")), inPlace);
  chmod(Path("locked").c_str(), 0755);
}

// A replaced file keeps its extended attributes and its access list, and
// its group gets no more than it had: the access list's mask shows in the
// group bits of the mode, which must not become the group's own access,
// not even for the moment before the access list is set. So each setting
// of an attribute is held, and the temporary (descriptor 5) looked at
// first: without an access list, its group and others have no bits.
TEST_F(PixnegTest, AccessListsAndExtendedAttributesAreCarriedOver) {
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 5, 3)));
  WriteFile(Path("dst.bmp"), {'o', 'l', 'd'});
  ASSERT_EQ(chmod(Path("dst.bmp").c_str(), 0600), 0);
  const std::string note = "made by hand";
  if (setxattr(Path("dst.bmp").c_str(), "user.note", note.data(), note.size(), 0) != 0) {
    GTEST_SKIP() << "the file system of " << Path("") << " has no user attributes ("
                 << std::strerror(errno) << ")";
  }
  const std::string acl = AccessList(65534, 6, 0, 6);
  bool withAcl = setxattr(Path("dst.bmp").c_str(), "system.posix_acl_access", acl.data(),
                          acl.size(), 0) == 0;
  struct stat old {};
  ASSERT_EQ(lstat(Path("dst.bmp").c_str(), &old), 0);
  RunOptions held;
  if (RunsNatively()) {
    held.fail.number = SYS_fsetxattr;
    held.fail.hold = true;
  }
  RunningTool tool = StartTool(Command({Path("src.bmp"), Path("dst.bmp")}), Logged(held));
  ASSERT_GE(tool.id, 0);
  const std::string temporary = "/proc/" + std::to_string(tool.id) + "/fd/5";
  int answered = tool.listener < 0 ? 0 : AnswerHeldCalls(tool, [&temporary](
                                                                const struct seccomp_notif&) {
    struct stat st {};
    EXPECT_EQ(stat(temporary.c_str(), &st), 0);
    bool listed = getxattr(temporary.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
    if (!listed) {
      EXPECT_EQ(st.st_mode & 077, 0u) << "the group let in before the access list";
    }
    return 0;
  });
  RunResult run = FinishTool(tool);
  ASSERT_EQ(run.status, 0) << run.err;
  if (RunsNatively()) {
    EXPECT_GT(answered, 0);
  }
  struct stat now {};
  ASSERT_EQ(lstat(Path("dst.bmp").c_str(), &now), 0);
  EXPECT_NE(now.st_ino, old.st_ino);  // replaced, not written in place
  EXPECT_EQ(now.st_mode, old.st_mode);
  EXPECT_EQ(Attribute(Path("dst.bmp"), "user.note"), note);
  if (withAcl) {
    EXPECT_EQ(Attribute(Path("dst.bmp"), "system.posix_acl_access"), acl);
  }
  EXPECT_EQ(Snapshot(Path("")).size(), 2u);
  if (!withAcl) {
    GTEST_SKIP() << "the file system has no access lists; the attribute was checked";
  }

  // In a directory whose default access list the temporary inherits, a
  // file that had no access list comes out with none and its own mode.
  ASSERT_EQ(mkdir(Path("inherits").c_str(), 0755), 0);
  WriteFile(Path("inherits/dst.bmp"), {'o', 'l', 'd'});
  ASSERT_EQ(chmod(Path("inherits/dst.bmp").c_str(), 0640), 0);
  const std::string inherited = AccessList(65534, 6, 6, 6);
  ASSERT_EQ(setxattr(Path("inherits").c_str(), "system.posix_acl_default", inherited.data(),
                     inherited.size(), 0),
            0)
      << std::strerror(errno);
  ASSERT_EQ(lstat(Path("inherits/dst.bmp").c_str(), &old), 0);
  run = Pixneg({Path("src.bmp"), Path("inherits/dst.bmp")});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(lstat(Path("inherits/dst.bmp").c_str(), &now), 0);
  EXPECT_NE(now.st_ino, old.st_ino);
  EXPECT_EQ(now.st_mode & 07777, 0640u);
  EXPECT_EQ(Attribute(Path("inherits/dst.bmp"), "system.posix_acl_access"), "(none)");
  EXPECT_EQ(Snapshot(Path("inherits")).size(), 1u);
}

// The inode flags of `path`, or -1 with errno where it has none to give.
long long InodeFlags(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int flags = 0;
  int got = ioctl(fd, FS_IOC_GETFLAGS, &flags);
  int kept = errno;
  close(fd);
  errno = kept;
  return got == 0 ? static_cast<long long>(static_cast<uint32_t>(flags)) : -1;
}

// Sets the inode flags `set` of `path`, keeping its others; false with
// errno where the file system refuses.
bool SetInodeFlags(const std::string& path, uint32_t set) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = static_cast<int>(static_cast<uint32_t>(flags) | set);
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  int kept = errno;
  close(fd);
  errno = kept;
  return done;
}

// A replaced file keeps its inode flags (chattr's d and A here, which ext4
// has), and does not take those its directory passes on to new files.
TEST_F(PixnegTest, InodeFlagsAreCarriedOver) {
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 5, 3)));
  const uint32_t kFlags = FS_NODUMP_FL | FS_NOATIME_FL;
  struct Case { const char* name; uint32_t file, directory; };
  const Case kCases[] = {{"the file's own", kFlags, 0}, {"the directory's", 0, kFlags}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mkdir(Path("flags").c_str(), 0755), 0);
    const std::string dst = Path("flags/dst.bmp");
    WriteFile(dst, {'o', 'l', 'd'});
    if ((c.file != 0 && !SetInodeFlags(dst, c.file)) ||
        (c.directory != 0 && !SetInodeFlags(Path("flags"), c.directory))) {
      GTEST_SKIP() << "the file system of " << Path("") << " will not set the flags d and A ("
                   << std::strerror(errno) << ")";
    }
    struct stat old {};
    ASSERT_EQ(lstat(dst.c_str(), &old), 0);
    RunResult run = Pixneg({Path("src.bmp"), dst});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat now {};
    ASSERT_EQ(lstat(dst.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, old.st_ino);
    EXPECT_EQ(InodeFlags(dst) & kFlags, c.file);

    // A flag that cannot be set is not dropped: the run fails and the
    // destination stays as it was.
    if (c.file == 0 || !RunsNatively()) {
      fs::remove_all(Path("flags"));
      continue;
    }
    const std::map<std::string, std::string> before = Snapshot(Path("flags"));
    RunOptions refused;
    refused.fail.number = SYS_ioctl;
    refused.fail.error = EPERM;
    refused.fail.argument = 1;
    refused.fail.value = static_cast<uint32_t>(FS_IOC_SETFLAGS);
    run = Pixneg({Path("src.bmp"), dst}, refused);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pixneg: " + dst + ": inode flags not carried over: " +
                           std::strerror(EPERM) + "\n");
    EXPECT_EQ(Snapshot(Path("flags")), before);
    fs::remove_all(Path("flags"));
  }
}

// The owner, the group and every permission bit are carried over, the
// set-user-ID and set-group-ID bits too, which fchown would clear if it
// came after the mode; a name of 250 bytes is replaced like any other
// (its temporary's name is cut to fit). Another user's file that the run
// may write but not give away is written in place, as the owner could not
// be carried over.
TEST_F(PixnegTest, OwnersAndSetIdBitsAreCarriedOverAndOtherUsersFilesWrittenInPlace) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving a file another owner takes root";
  }
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 5, 3)));
  ASSERT_EQ(Pixneg({Path("src.bmp"), logs_.Path("want.bmp")}).status, 0);
  const std::vector<uint8_t> want = ReadFile(logs_.Path("want.bmp"));
  struct Case { std::string name; mode_t mode; };
  const Case kCases[] = {{"setid.bmp", 06755}, {std::string(246, 'n') + ".bmp", 0640}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name.size());
    WriteFile(Path(c.name), {'o', 'l', 'd'});
    ASSERT_EQ(chown(Path(c.name).c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(Path(c.name).c_str(), c.mode), 0);
    struct stat old {};
    ASSERT_EQ(lstat(Path(c.name).c_str(), &old), 0);
    RunResult run = Pixneg({Path("src.bmp"), Path(c.name)});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat now {};
    ASSERT_EQ(lstat(Path(c.name).c_str(), &now), 0);
    EXPECT_NE(now.st_ino, old.st_ino);
    EXPECT_EQ(now.st_uid, 65534u);
    EXPECT_EQ(now.st_gid, 65534u);
    EXPECT_EQ(now.st_mode & 07777, c.mode);
    EXPECT_EQ(ReadFile(Path(c.name)), want);
  }

  // Root's file, writable by all, in a directory that all may write: the
  // unprivileged run writes it in place and root keeps it, whether the
  // file's group is root's or the user's own.
  ASSERT_EQ(mkdir(Path("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(Path("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
  for (gid_t group : {0u, static_cast<gid_t>(kUser)}) {
    SCOPED_TRACE("group " + std::to_string(group));
    // Longer than the image: written in place, it must be cut short.
    WriteFile(Path("open/roots.bmp"), std::vector<uint8_t>(64 * 1024, 'o'));
    ASSERT_EQ(chown(Path("open/roots.bmp").c_str(), 0, group), 0);
    ASSERT_EQ(chmod(Path("open/roots.bmp").c_str(), 0666), 0);
    struct stat old {};
    ASSERT_EQ(lstat(Path("open/roots.bmp").c_str(), &old), 0);
    RunResult run = Pixneg({Path("src.bmp"), Path("open/roots.bmp")}, AsUser());
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat now {};
    ASSERT_EQ(lstat(Path("open/roots.bmp").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, old.st_ino);
    EXPECT_EQ(now.st_uid, 0u);
    EXPECT_EQ(now.st_gid, group);
    EXPECT_EQ(ReadFile(Path("open/roots.bmp")), want);
    EXPECT_EQ(Snapshot(Path("open")).size(), 1u);
  }
}

// A link to a file in another directory: the target is replaced through a
// temporary beside it, so that a failed write leaves it whole, and the link
// stays. A link to nothing is refused and creates nothing; a file named
// with a trailing slash is not a directory.
TEST_F(PixnegTest, LinksLeadToTheirTargetsWhichFailedWritesLeaveWhole) {
  const std::vector<uint8_t> image = BuildBmp(ValidBmp(24, 64, 64));
  WriteFile(Path("src.bmp"), image);
  ASSERT_EQ(mkdir(Path("links").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("files").c_str(), 0755), 0);
  WriteFile(Path("files/only.bmp"), image);
  fs::create_symlink("../files/only.bmp", Path("links/hop.bmp"));
  fs::create_symlink("hop.bmp", Path("links/link.bmp"));
  const std::map<std::string, std::string> links = Snapshot(Path("links"));
  const std::map<std::string, std::string> files = Snapshot(Path("files"));
  RunOptions limited;
  limited.fileSize = image.size() / 2;
  RunResult run = Pixneg({Path("links/link.bmp"), Path("links/link.bmp")}, limited);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, Line(Path("links/link.bmp"), EFBIG));
  EXPECT_EQ(Snapshot(Path("links")), links);
  EXPECT_EQ(Snapshot(Path("files")), files);

  run = Pixneg({Path("links/link.bmp"), Path("links/link.bmp")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Snapshot(Path("links")), links);
  EXPECT_NE(ReadFile(Path("files/only.bmp")), image);
  EXPECT_EQ(Snapshot(Path("files")).size(), 1u);

  // Dangling: the target's file is missing, or its directory.
  for (const char* target : {"../files/missing.bmp", "../missing/file.bmp"}) {
    SCOPED_TRACE(target);
    fs::remove(Path("links/dangling.bmp"));
    fs::create_symlink(target, Path("links/dangling.bmp"));
    run = Pixneg({Path("src.bmp"), Path("links/dangling.bmp")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pixneg: " + Path("links/dangling.bmp") + ": dangling symbolic link\n");
    EXPECT_FALSE(FileExists(Path("files/missing.bmp")));
    EXPECT_FALSE(FileExists(Path("missing")));
  }

  run = Pixneg({Path("src.bmp"), Path("src.bmp/")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, Line(Path("src.bmp/"), ENOTDIR));
  EXPECT_EQ(ReadFile(Path("src.bmp")), image);
}

// /dev/stdout, /dev/fd/1 and every other name that the kernel resolves to
// one of the run's own descriptors (/proc/self/fd/N, a doubled slash, a dot,
// a link of one's own to /dev/stdout) are the descriptor the run was given,
// written from its position: opened for appending (>>), what it held stays.
TEST_F(PixnegTest, DescriptorNamesWriteToTheOpenDescriptor) {
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(8, 4, 2)));
  ASSERT_EQ(Pixneg({Path("src.bmp"), logs_.Path("want.bmp")}).status, 0);
  const std::string want = AsString(ReadFile(logs_.Path("want.bmp")));
  ASSERT_EQ(symlink("/dev/stdout", Path("mine").c_str()), 0);
  for (const std::string& name :
       {std::string("/dev/stdout"), std::string("/dev/fd/1"), std::string("/proc/self/fd/1"),
        std::string("/dev//stdout"), std::string("/dev/./fd/1"),
        std::string("/proc/thread-self/fd/1"), Path("mine")}) {
    SCOPED_TRACE(name);
    WriteFile(logs_.Path("stdout"), {'h', 'e', 'a', 'd'});
    RunOptions append;
    append.appendOut = true;
    RunResult run = Pixneg({Path("src.bmp"), name}, append);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "head" + want);
  }
}

// Paths longer than the kernel takes at once (PATH_MAX, 4096 bytes) work
// for the destination: its directory is opened piece by piece and the
// temporary made and renamed relative to it.
TEST_F(PixnegTest, ALongDestinationPathWorks) {
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(8, 4, 2)));
  ASSERT_EQ(Pixneg({Path("src.bmp"), logs_.Path("want.bmp")}).status, 0);
  const std::string part(200, 'd');
  int dir = open(Path("").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  std::string path = Path("");
  for (int depth = 0; depth < 22; ++depth) {
    ASSERT_EQ(mkdirat(dir, part.c_str(), 0755), 0);
    int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY);
    close(dir);
    ASSERT_GE(next, 0);
    dir = next;
    path += "/" + part;
  }
  path += "/dst.bmp";
  ASSERT_GT(path.size(), 4096u);
  for (int run = 0; run < 2; ++run) {  // a new file, then an existing one
    SCOPED_TRACE(run);
    RunResult result = Pixneg({Path("src.bmp"), path});
    EXPECT_EQ(result.status, 0) << result.err;
    int file = openat(dir, "dst.bmp", O_RDONLY);
    ASSERT_GE(file, 0);
    std::vector<uint8_t> got(1 << 12);
    ssize_t n = read(file, got.data(), got.size());
    close(file);
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(got, ReadFile(logs_.Path("want.bmp")));
  }
  close(dir);
}

// The user's own files, run as the user. The new file can be given the
// old one's group only where the user is in that group; else the file is
// written in place and keeps its group. A file the user may write but not
// read is replaced like any other and keeps its mode.
TEST_F(PixnegTest, TheUsersOwnFilesAsTheUser) {
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 5, 3)));
  ASSERT_EQ(Pixneg({Path("src.bmp"), logs_.Path("want.bmp")}).status, 0);
  const std::vector<uint8_t> want = ReadFile(logs_.Path("want.bmp"));
  ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
  constexpr int kOtherGroup = 4242;
  struct Case {
    const char* name;
    mode_t mode;
    int group;                // the file's group, -1 for the user's own
    std::vector<int> groups;  // the run's supplementary groups
    bool inPlace;
  };
  // Root's own group, which a run as the user must not keep.
  const int rootsGroup = static_cast<int>(getgid());
  const Case kCases[] = {
      {"a group the user is not in", 0664, rootsGroup, {}, true},
      {"a group the user is in besides its own", 0664, kOtherGroup, {kOtherGroup}, false},
      {"write-only", 0200, -1, {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if ((c.group != -1 || !c.groups.empty()) && geteuid() != 0) {
      std::cout << "not run, as giving a file a group and a run its groups takes root: "
                << c.name << "\n";
      continue;
    }
    ASSERT_TRUE(UserDirectory(Path("mine"), 0755));
    const std::string dst = Path("mine/dst.bmp");
    ASSERT_TRUE(UserFile(dst, 0600));
    if (c.group != -1) {
      ASSERT_EQ(chown(dst.c_str(), kUser, static_cast<gid_t>(c.group)), 0);
    }
    ASSERT_EQ(chmod(dst.c_str(), c.mode), 0);
    struct stat old {};
    ASSERT_EQ(lstat(dst.c_str(), &old), 0);
    RunOptions options = AsUser();
    options.groups = c.groups;
    RunResult run = Pixneg({Path("src.bmp"), dst}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat now {};
    ASSERT_EQ(lstat(dst.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino == old.st_ino, c.inPlace);
    EXPECT_EQ(now.st_uid, old.st_uid);
    EXPECT_EQ(now.st_gid, old.st_gid);
    EXPECT_EQ(now.st_mode, old.st_mode);
    ASSERT_EQ(chmod(dst.c_str(), 0600), 0);
    EXPECT_EQ(ReadFile(dst), want);
    EXPECT_EQ(Snapshot(Path("mine")).size(), 1u);
    fs::remove_all(Path("mine"));
  }
}

// The temporary that replaces an existing file lets no one else in before
// the file's own bits are given: at the first fchmod, its group and others
// have nothing, whatever the old file's mode and the umask.
TEST_F(PixnegTest, TheTemporaryOfAnExistingFileStartsPrivate) {
  if (!RunsNatively()) {
    GTEST_SKIP() << "a seccomp filter would act on the emulator's calls";
  }
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 5, 3)));
  ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
  ASSERT_TRUE(UserDirectory(Path("mine"), 0755));
  ASSERT_TRUE(UserFile(Path("mine/dst.bmp"), 0666));
  RunOptions held = AsUser();
  held.fail.number = SYS_fchmod;
  held.fail.hold = true;
  RunningTool tool = StartTool(Command({Path("src.bmp"), Path("mine/dst.bmp")}), Logged(held));
  ASSERT_GE(tool.id, 0);
  ASSERT_GE(tool.listener, 0);
  const std::string temporary = "/proc/" + std::to_string(tool.id) + "/fd/5";
  int calls = 0;
  AnswerHeldCalls(tool, [&](const struct seccomp_notif&) {
    if (calls++ == 0) {
      struct stat st {};
      EXPECT_EQ(stat(temporary.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 077, 0u) << "mode " << std::oct << (st.st_mode & 07777);
    }
    return 0;
  });
  RunResult run = FinishTool(tool);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(fs::status(Path("mine/dst.bmp")).permissions(), static_cast<fs::perms>(0666));
}

// An attribute the user may not set, a file capability that root gave the
// user's file, is not dropped: the run fails naming it and the file stays
// as it was, capability and all. Setting up the case takes root.
TEST_F(PixnegTest, AnAttributeTheUserMayNotSetFailsTheRun) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving a file a capability takes root (CAP_SETFCAP)";
  }
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 5, 3)));
  ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
  ASSERT_TRUE(UserDirectory(Path("mine"), 0755));
  const std::string dst = Path("mine/tool");
  ASSERT_TRUE(UserFile(dst, 0755));
  // Revision 2, effective, CAP_NET_RAW (13) permitted.
  std::string capability;
  for (uint32_t word : {0x02000001u, 1u << 13, 0u, 0u, 0u}) {
    for (int i = 0; i < 4; ++i) capability += static_cast<char>(word >> (8 * i) & 0xFF);
  }
  if (setxattr(dst.c_str(), "security.capability", capability.data(), capability.size(), 0) !=
      0) {
    GTEST_SKIP() << "the file system of " << Path("") << " takes no file capability ("
                 << std::strerror(errno) << ")";
  }
  const std::string kept = Attribute(dst, "security.capability");
  const std::map<std::string, std::string> before = Snapshot(Path("mine"));
  RunResult run = Pixneg({Path("src.bmp"), dst}, AsUser());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "pixneg: " + dst + ": extended attribute security.capability not carried "
                     "over: " + std::strerror(EPERM) + "\n");
  EXPECT_EQ(Snapshot(Path("mine")), before);
  EXPECT_EQ(Attribute(dst, "security.capability"), kept);
}

// Root's run carries security.* and trusted.* attributes with the rest; a
// run as the user cannot see trusted.* ones, so its new file has none, and
// it succeeds. Setting these attributes up takes root.
TEST_F(PixnegTest, SecurityAndTrustedAttributesAsRootAndAsTheUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "setting security.* and trusted.* attributes takes root";
  }
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 5, 3)));
  ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
  std::string capability;
  for (uint32_t word : {0x02000001u, 1u << 13, 0u, 0u, 0u}) {
    for (int i = 0; i < 4; ++i) capability += static_cast<char>(word >> (8 * i) & 0xFF);
  }
  const std::string note = "root's note";
  const std::string dst = Path("roots.bmp");
  WriteFile(dst, std::vector<uint8_t>(64 * 1024, 'o'));
  if (setxattr(dst.c_str(), "trusted.note", note.data(), note.size(), 0) != 0 ||
      setxattr(dst.c_str(), "security.capability", capability.data(), capability.size(),
               0) != 0) {
    GTEST_SKIP() << "the file system of " << Path("")
                 << " takes no trusted.* attribute or file capability (" << std::strerror(errno)
                 << ")";
  }
  const std::string kept = Attribute(dst, "security.capability");
  RunResult run = Pixneg({Path("src.bmp"), dst});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Attribute(dst, "trusted.note"), note);
  EXPECT_EQ(Attribute(dst, "security.capability"), kept);

  ASSERT_TRUE(UserDirectory(Path("mine"), 0755));
  const std::string mine = Path("mine/dst.bmp");
  ASSERT_TRUE(UserFile(mine, 0644));
  ASSERT_EQ(setxattr(mine.c_str(), "trusted.note", note.data(), note.size(), 0), 0);
  struct stat old {};
  ASSERT_EQ(lstat(mine.c_str(), &old), 0);
  run = Pixneg({Path("src.bmp"), mine}, AsUser());
  EXPECT_EQ(run.status, 0) << run.err;
  struct stat now {};
  ASSERT_EQ(lstat(mine.c_str(), &now), 0);
  EXPECT_NE(now.st_ino, old.st_ino);
  EXPECT_EQ(Attribute(mine, "trusted.note"), "(none)");
}

// Every inode flag that the replacement carries, one at a time, on the
// user's own file and run as the user: the new file has it, and no other.
// A flag that the file system here will not set or keep is named and left
// out; the test is skipped only when it keeps none.
TEST_F(PixnegTest, EveryCarriedInodeFlagIsCarriedOver) {
  struct Flag { char letter; uint32_t bit; };
  const Flag kFlags[] = {{'s', FS_SECRM_FL}, {'u', FS_UNRM_FL},        {'c', FS_COMPR_FL},
                         {'m', FS_NOCOMP_FL}, {'S', FS_SYNC_FL},       {'d', FS_NODUMP_FL},
                         {'A', FS_NOATIME_FL}, {'j', FS_JOURNAL_DATA_FL}, {'t', FS_NOTAIL_FL},
                         {'C', FS_NOCOW_FL}};
  uint32_t all = 0;
  for (const Flag& f : kFlags) all |= f.bit;
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 5, 3)));
  ASSERT_EQ(Pixneg({Path("src.bmp"), logs_.Path("want.bmp")}).status, 0);
  ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
  std::string notHere;
  int tried = 0;
  for (const Flag& f : kFlags) {
    SCOPED_TRACE(std::string(1, f.letter));
    ASSERT_TRUE(UserDirectory(Path("flags"), 0755));
    const std::string dst = Path("flags/dst.bmp");
    ASSERT_TRUE(UserFile(dst, 0644));
    const bool set = SetInodeFlags(dst, f.bit);
    const int why = errno;
    if (!set || (InodeFlags(dst) & f.bit) == 0) {
      notHere += std::string(" ") + f.letter + " (" +
                 (set ? "not kept" : std::strerror(why)) + ")";
      fs::remove_all(Path("flags"));
      continue;
    }
    ++tried;
    struct stat old {};
    ASSERT_EQ(lstat(dst.c_str(), &old), 0);
    RunResult run = Pixneg({Path("src.bmp"), dst}, AsUser());
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat now {};
    ASSERT_EQ(lstat(dst.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, old.st_ino);
    EXPECT_EQ(InodeFlags(dst) & all, f.bit);
    EXPECT_EQ(ReadFile(dst), ReadFile(logs_.Path("want.bmp")));
    fs::remove_all(Path("flags"));
  }
  if (!notHere.empty()) std::cout << "flags the file system of " << Path("") << " will not set:"
                                  << notHere << "\n";
  if (tried == 0) GTEST_SKIP() << "no flag can be set here:" << notHere;
}

// A run that is ended by a signal ends at once: a handler that went on
// would hang. The runs get a few seconds, not the runner's ten, and a hang
// is named. (A FIFO source is waited for: pipeline_test.cpp.)
int HangSeconds() { return RunsNatively() ? 3 : DefaultTimeoutSeconds(); }

TEST_F(PixnegTest, ASignalDoesNotHangTheRun) {
  RunOptions quick;
  quick.timeoutSeconds = HangSeconds();
  // The signal is sent while the named temporary exists.
  if (!NamedTemporaryUnavailable().empty()) GTEST_SKIP() << NamedTemporaryUnavailable();
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 2000, 2000)));
  ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
  bool caught = false;
  for (int attempt = 0; attempt < kAttempts && !caught; ++attempt) {
    WriteFile(Path("out/dst.bmp"), {'o', 'l', 'd'});
    StoppedRun stopped(Command({Path("src.bmp"), Path("out/dst.bmp")}), Logged(WithNamedTemporary(quick)),
                       Path("out"), IN_CREATE);
    ASSERT_TRUE(stopped.started());
    caught = stopped.stopped() && FileExists(Path("out/" + stopped.name()));
    RunResult result = stopped.Resume(caught ? SIGTERM : 0);
    EXPECT_FALSE(result.timedOut) << (caught ? "the signal did not end the run"
                                             : "the run did not end");
    if (caught) {
      EXPECT_EQ(result.signal, SIGTERM);
    }
  }
  if (!caught) ADD_FAILURE() << "no run could be stopped while its temporary existed";
}

// --help and --version that cannot be written fail the run (status 1):
// here standard output meets the file-size limit, as a full disk would
// stop it.
TEST_F(PixnegTest, AFailedWriteOfHelpOrVersionFails) {
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    RunOptions limited;
    limited.fileSize = 4;
    limited.ignored = {SIGXFSZ};
    RunResult run = Pixneg({option}, limited);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.size(), 4u);
  }
}
#endif

// --help and --version alone answer on standard output with status 0 and
// open nothing; any other lone argument, or either beside others, is the
// usage with status 2.
TEST_F(PixnegTest, HelpAndVersion) {
  const std::map<std::string, std::string> before = Snapshot(Path(""));
  struct Case { std::vector<std::string> args; int status; std::string out; };
  const Case kCases[] = {
      {{"--version"}, 0, std::string("pixneg ") + PIXNEG_VERSION + "\n"},
      {{"-h"}, 2, kUsage},
      {{"--HELP"}, 2, kUsage},
      {{"--help="}, 2, kUsage},
      {{"-version"}, 2, kUsage},
      {{"--help", "--version", "--help"}, 2, kUsage},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0] + ", " + std::to_string(c.args.size()) + " arguments");
    RunResult run = Pixneg(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Snapshot(Path("")), before);
  }
  // --help: a usage line first, then what pixneg does, both options, the
  // three statuses and the manual, installed and in the source tree.
  RunResult run = Pixneg({"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Snapshot(Path("")), before);
  const std::string& help = run.out;
  EXPECT_EQ(help.rfind("Usage: pixneg SOURCE DESTINATION\n", 0), 0u) << help;
  for (const char* part : {"\nWrite the negative of the uncompressed BMP image SOURCE to"
                           " DESTINATION.\n",
                           "\n      --help ", "\n      --version ", "\n 0 ", "\n 1 ", "\n 2 ",
                           "'man pixneg'", "'man -l man/pixneg.1'", "README.md"}) {
    EXPECT_NE(help.find(part), std::string::npos) << "no " << part << " in " << help;
  }
}

// First contact: what a newcomer meets first, the help, the hints of a
// refusal and 1-bit negatives.

// A closed pipe ends the run as it ends the other programs of a pipeline
// (`pixneg --help | head -1`): quietly, by SIGPIPE, which a shell reports
// as status 141, for --help and --version and for a negative written to
// /dev/stdout. Where SIGPIPE was ignored at start it stays so, and the
// failed write is an error exit: status 1, with the reason for the image.
TEST_F(PixnegTest, AClosedPipeEndsTheRunBySigpipe) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no SIGPIPE";
#else
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 5, 3)));
  const std::map<std::string, std::string> before = Snapshot(Path(""));
  struct Case { std::vector<std::string> args; std::string errIgnored; };
  const Case kCases[] = {
      {{"--help"}, ""},
      {{"--version"}, ""},
      {{Path("src.bmp"), "/dev/stdout"}, std::string("pixneg: /dev/stdout: ") +
                                             std::strerror(EPIPE) + "\n"},
  };
  for (const Case& c : kCases) {
    for (bool ignored : {false, true}) {
      SCOPED_TRACE(c.args.back() + (ignored ? ", SIGPIPE ignored" : ""));
      RunOptions options;
      options.closedPipeOut = true;
      if (ignored) options.ignored = {SIGPIPE};
      RunResult run = Pixneg(c.args, options);
      EXPECT_FALSE(run.timedOut);
      EXPECT_EQ(run.signal, ignored ? 0 : SIGPIPE);
      EXPECT_EQ(run.status, ignored ? 1 : -1);
      EXPECT_EQ(run.err, ignored ? c.errIgnored : "");
      EXPECT_EQ(Snapshot(Path("")), before);
    }
  }
#endif
}

// A help that cannot be written is an error exit, as a version that cannot.
TEST_F(PixnegTest, HelpToAFullDiskFails) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no /dev/full";
#else
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    // A shell points standard output at the device: the runner reads back
    // what it keeps, and the device reads as endless zeros.
    std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full"};
    for (const std::string& word : Command({option})) command.push_back(word);
    RunResult run = RunTool(command, Logged({}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
  }
#endif
}

// The hint where ImageMagick's recipe reads the file (convert_test.py runs
// the recipe on each kind), and no hint where no converter does.
TEST_F(PixnegTest, HintsLeadToARecipeThatWorks) {
  auto variant = [](const std::function<void(BmpFields*)>& mutate) {
    BmpFields f = ValidBmp(8, 4, 2);
    mutate(&f);
    return BuildBmp(f);
  };
  // A 16-byte OS/2 header, 1 bit: the table follows it, then the rows.
  auto os2 = [](uint8_t first) {
    uint8_t second = static_cast<uint8_t>(255 - first);
    std::vector<uint8_t> file = {'B', 'M', 54, 0, 0, 0, 0, 0, 0, 0, 38, 0, 0, 0,
                                 16, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 1, 0,
                                 first, first, first, 0, second, second, second, 0};
    file.resize(54, 0x5A);  // two rows of 4 bytes after the table
    return file;
  };
  struct Case { const char* name; std::vector<uint8_t> bytes; std::string reason; };
  const Case kCases[] = {
      {"16-byte header, black first", os2(0),
       "unsupported header size 16, a short OS/2 2.x header" + kHint},
      {"16-byte header, white first", os2(255),
       "unsupported header size 16, a short OS/2 2.x header"},
      {"a gap after the table", variant([](BmpFields* f) {
         f->offBits = 54 + 1024 + 16;
         f->pixels.insert(f->pixels.begin(), 16, 0);
         f->fileSize = *f->offBits + static_cast<uint32_t>(f->pixels.size()) - 16;
       }),
       "colour table of 256 entries does not match the pixel data offset" + kHint},
      // The file is 16 bytes short of its pixel area, and of its bfSize.
      {"a gap after the table, cut short",
       variant([](BmpFields* f) { f->offBits = 54 + 1024 + 16; }),
       "colour table of 256 entries does not match the pixel data offset"},
      {"a table shorter than biClrUsed", variant([](BmpFields* f) { f->colorsUsed = 257; }),
       "colour table of 257 entries does not match the pixel data offset"},
      {"biClrImportant above biClrUsed", variant([](BmpFields* f) { f->colorsImportant = 300; }),
       "bad important colour count 300" + kHint},
      {"124-byte header, JPEG", variant([](BmpFields* f) {
         f->dibSize = 124;
         f->bitCount = 0;
         f->compression = 4;
       }),
       "unsupported compression 4 (JPEG)"},
      {"40-byte header, PNG", variant([](BmpFields* f) {
         f->bitCount = 0;
         f->compression = 5;
       }),
       "unsupported compression 5 (PNG)"},
      {"2 bits, for netpbm", variant([](BmpFields* f) { f->bitCount = 2; }),
       "unsupported 2 bits per pixel" + kHint},
      // Cut short among the rows, with a bfSize that says the length.
      {"124-byte header, cut short", variant([](BmpFields* f) {
         f->dibSize = 124;
         f->pixels.resize(f->pixels.size() - 4);
       }),
       "unsupported header size 124, a version 5 header, which ImageMagick and GIMP write "
       "by default"},
      {"2 bits, cut short", variant([](BmpFields* f) {
         f->bitCount = 2;
         f->pixels.resize(f->pixels.size() - 1);
       }),
       "unsupported 2 bits per pixel"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string src = Path("refused.bmp");
    WriteFile(src, c.bytes);
    RunResult run = Pixneg({src, Path("absent.bmp")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pixneg: " + src + ": " + c.reason + "\n");
    EXPECT_FALSE(FileExists(Path("absent.bmp")));
  }
}

// 1-bit negatives that look like ones, as written: each colour becomes the
// one of black and white nearer to its negative, the lighter of two used
// colours black where they would come out alike, index 1 where they are
// equally light. A row of 4 pixels (the
// high half of its byte) and 3 padding bytes, which are copied.
TEST_F(PixnegTest, OneBitNegativesLookLikeTheirColours) {
  struct Case {
    const char* name;
    std::vector<uint8_t> table;  // as stored: blue, green, red, 0
    uint8_t pixels, want;
  };
  const Case kCases[] = {
      {"black, white: the complement", {0, 0, 0, 0, 255, 255, 255, 0}, 0x5A, 0xA5},
      {"white, black: kept", {255, 255, 255, 0, 0, 0, 0, 0}, 0x5A, 0x5A},
      {"white, white, all white: black", {255, 255, 255, 0, 255, 255, 255, 0}, 0x0F, 0x0F},
      {"white, white, both used: black", {255, 255, 255, 0, 255, 255, 255, 0}, 0x5A, 0x00},
      {"dark red, unused black: white", {0, 0, 139, 0, 0, 0, 0, 0}, 0x00, 0xFF},
      {"50 % grey, unused black: white", {127, 127, 127, 0, 0, 0, 0, 0}, 0x0F, 0xF0},
      {"one white entry, index 0 alone: black", {255, 255, 255, 0}, 0x00, 0x00},
      {"two light colours, both used", {255, 255, 255, 0, 200, 200, 200, 0}, 0x5A, 0x5A},
      {"two light colours, index 1 alone", {255, 255, 255, 0, 200, 200, 200, 0}, 0xF0, 0x0F},
      {"red, a grey of its lightness: index 1 black", {0, 0, 255, 0, 76, 76, 76, 0}, 0x5A, 0xA5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BmpFields f = ValidBmp(1, 4, 1);
    f.colorTable = c.table;
    f.pixels = {c.pixels, 1, 2, 3};
    WriteFile(Path("drawing.bmp"), BuildBmp(f));
    RunResult run = Pixneg({Path("drawing.bmp"), Path("neg.bmp")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<uint8_t> neg = ReadFile(Path("neg.bmp"));
    ASSERT_EQ(neg.size(), 66u);
    EXPECT_EQ(std::vector<uint8_t>(neg.begin() + 54, neg.begin() + 62), WriterColorTable(1));
    EXPECT_EQ(std::vector<uint8_t>(neg.begin() + 62, neg.end()),
              std::vector<uint8_t>({c.want, 1, 2, 3}));
  }
}

// Where the 1-bit map depends on the indices the picture uses, a file's
// rows are read for them before they are negated, and every block of that
// first pass counts: two white entries, all pixels index 0 but the top row,
// the last in the file, whose first four pixels are index 1, far past the
// first block. Both indices used, every pixel becomes black (0); had the
// first block alone been judged, index 0 alone would be kept and the top
// row with it.
TEST_F(PixnegTest, TheFirstPassOfATallOneBitPictureReadsEveryBlock) {
  constexpr int32_t kRows = 300000;  // of 4 bytes: more than one block of rows
  BmpFields f = ValidBmp(1, 4, kRows);
  f.colorTable = {255, 255, 255, 0, 255, 255, 255, 0};
  f.pixels.assign(4 * static_cast<size_t>(kRows), 0);
  f.pixels[4 * static_cast<size_t>(kRows - 1)] = 0xF0;
  WriteFile(Path("tall.bmp"), BuildBmp(f));
  RunResult run = Pixneg({Path("tall.bmp"), Path("neg.bmp")});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<uint8_t> neg = ReadFile(Path("neg.bmp"));
  ASSERT_EQ(neg.size(), 62 + f.pixels.size());
  EXPECT_EQ(neg[62 + 4 * static_cast<size_t>(kRows - 1)], 0x00);
  EXPECT_EQ(neg[62], 0x00);
}

// A palette source comes out as the negative of its colours: a white-first
// 1-bit drawing and an 8-bit colour palette, against values worked out by
// hand (red is grey 76, green 150, blue 29; index 3 is beyond the table).
TEST_F(PixnegTest, PaletteImagesThroughTheirColours) {
  struct Case { int bits; std::vector<uint8_t> table, pixels, want; };
  const Case kCases[] = {
      {1, {255, 255, 255, 0, 0, 0, 0, 0}, {0x5A, 0, 0, 0}, {0x5A, 0, 0, 0}},
      {8, {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0}, {0, 1, 2, 3}, {179, 105, 226, 252}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits");
    BmpFields f = ValidBmp(c.bits, 4, 1);
    f.colorTable = c.table;
    f.pixels = c.pixels;
    WriteFile(Path("palette.bmp"), BuildBmp(f));
    RunResult run = Pixneg({Path("palette.bmp"), Path("neg.bmp")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<uint8_t> neg = ReadFile(Path("neg.bmp"));
    std::vector<uint8_t> table(neg.begin() + 54, neg.begin() + Le32(neg, 10));
    EXPECT_EQ(table, WriterColorTable(c.bits));
    EXPECT_EQ(std::vector<uint8_t>(neg.begin() + Le32(neg, 10), neg.end()), c.want);
  }
}

}  // namespace
