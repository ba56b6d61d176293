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
#include <map>
#include <string>
#include <vector>

#ifdef __linux__
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#endif

#include "bmp_builder.h"
#include "run_tool.h"

#ifndef PIXNEG_EXE
#error "PIXNEG_EXE must name the pixneg binary"
#endif
#ifndef PIXNEG_EMULATOR
#define PIXNEG_EMULATOR ""
#endif

namespace {

namespace fs = std::filesystem;

const char kUsage[] =
    "This app show how to read bmp images, operate with pixels and write back\n"
    "usage: pixneg <src-bmp-image> <dst-bmp-image>\n";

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
    std::vector<std::string> command = ToolCommand(PIXNEG_EMULATOR, PIXNEG_EXE);
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

  RunOptions Logged(RunOptions options) const {
    options.outPath = logs_.Path("stdout");
    options.errPath = logs_.Path("stderr");
    return options;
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
      {"missing", {}, std::strerror(ENOENT)},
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

// Sources that are not files are refused from a look at them, before they
// are opened: opening a FIFO with no writer would block the run.
TEST_F(PixnegTest, SourcesThatAreNotFilesAreRefused) {
  ASSERT_TRUE(fs::create_directory(Path("dir.bmp")));
#ifdef _WIN32
  // NUL names the null device in every directory. Windows has no FIFO
  // that a name reaches.
  const std::string kSources[] = {Path("dir.bmp"), "NUL"};
#else
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  const std::string kSources[] = {Path("fifo"), Path("dir.bmp"), "/dev/null", "/dev/stdin"};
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

// Where no temporary can be made beside the destination, it is written in
// place, as it always was. Root may write into any directory, so the run
// then drops to the unprivileged user.
TEST_F(PixnegTest, ADirectoryWithoutWritePermissionIsWrittenInPlace) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows guards a directory by its access list, not by permission bits "
                  "a test can drop";
#else
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(8, 4, 4)));
  ASSERT_EQ(Pixneg({Path("src.bmp"), Path("want.bmp")}).status, 0);
  ASSERT_EQ(mkdir(Path("locked").c_str(), 0755), 0);
  WriteFile(Path("locked/dst.bmp"), {'o', 'l', 'd'});
  ASSERT_EQ(chmod(Path("locked/dst.bmp").c_str(), 0666), 0);
  ASSERT_EQ(chmod(Path("locked").c_str(), 0555), 0);
  ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
  RunOptions options;
  if (geteuid() == 0) options.user = 65534;
  RunResult run = Pixneg({Path("src.bmp"), Path("locked/dst.bmp")}, options);
  chmod(Path("locked").c_str(), 0755);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(Path("locked/dst.bmp")), ReadFile(Path("want.bmp")));
  EXPECT_EQ(Snapshot(Path("locked")).size(), 1u);
#endif
}

#ifndef _WIN32
// A device to write to. Root gets its own node of the device in the test's
// directory, so that a fault that renamed over devices could not replace
// the system's; others use the system's, in a directory they cannot change.
std::string Device(const std::string& dir, const char* name, unsigned minor) {
  std::string system = std::string("/dev/") + name;
  if (geteuid() != 0) return FileExists(system) ? system : "";
  std::string own = dir + "/" + name;
  return mknod(own.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0 ? own : "";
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
  const std::string null = Device(Path(""), "null", 3);
  if (!null.empty()) {
    run = Pixneg({Path("src.bmp"), null});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fs::is_character_file(null));
  }
  const std::string full = Device(Path(""), "full", 7);
  if (!full.empty()) {
    run = Pixneg({Path("src.bmp"), full});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, Line(full, ENOSPC));
    EXPECT_TRUE(fs::is_character_file(full));
  }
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
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shown);
    RunResult run = Pixneg({c.src, c.dst});
    EXPECT_EQ(run.status, 1);
#ifdef _WIN32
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
    // Windows refuses quotes in names, with words of its own.
    ExpectOneLineAbout(run.err, src);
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
// Waits until a file whose name starts with `prefix` is created in the
// watched directory, or the child ends; returns the name, or "".
std::string WaitForCreation(int watch, int child, const std::string& prefix) {
  alignas(struct inotify_event) char events[4096];
  for (;;) {
    struct pollfd fds[2] = {{watch, POLLIN, 0}, {child, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) return "";
    if ((fds[0].revents & POLLIN) == 0) return "";
    ssize_t n = read(watch, events, sizeof events);
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
      std::string name = event->len > 0 ? event->name : "";
      if (name.rfind(prefix, 0) == 0) return name;
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
}

// SIGTERM while the temporary exists: the run ends by that signal and the
// temporary is gone. The run is stopped the moment the temporary appears and
// the signal sent only if it is still there, so no timing decides the
// verdict; a run that finished first is simply tried again.
TEST_F(PixnegTest, ATerminatedRunLeavesNoTemporary) {
  WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 2000, 2000)));
  ASSERT_EQ(Pixneg({Path("src.bmp"), logs_.Path("want.bmp")}).status, 0);
  const std::vector<uint8_t> want = ReadFile(logs_.Path("want.bmp"));
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
  int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, Path("out").c_str(), IN_CREATE), 0);
  for (int attempt = 0; attempt < 10; ++attempt) {
    WriteFile(Path("out/dst.bmp"), old);
    RunningTool tool = StartTool(Command({Path("src.bmp"), Path("out/dst.bmp")}), Logged({}));
    ASSERT_GE(tool.id, 0);
    pid_t pid = static_cast<pid_t>(tool.id);
    int child = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(child, 0);
    std::string temporary = WaitForCreation(watch, child, ".dst.bmp.pixneg-");
    close(child);
    kill(pid, SIGSTOP);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT);
    bool caught = !temporary.empty() && FileExists(Path("out/" + temporary));
    if (caught) kill(pid, SIGTERM);
    kill(pid, SIGCONT);
    RunResult run = FinishTool(tool);
    if (!caught) {
      ASSERT_EQ(run.status, 0) << run.err;
      continue;
    }
    EXPECT_EQ(run.signal, SIGTERM);
    std::map<std::string, std::string> left = Snapshot(Path("out"));
    ASSERT_EQ(left.size(), 1u) << left.rbegin()->first;
    // Stopped just before the rename, with the signals held back, the run
    // completes it: the destination is then the whole new image.
    std::vector<uint8_t> dst = ReadFile(Path("out/dst.bmp"));
    EXPECT_TRUE(dst == old || dst == want);
    close(watch);
    return;
  }
  close(watch);
  GTEST_SKIP() << "every run finished before it could be stopped";
}
#endif

}  // namespace
