// SPDX-License-Identifier: MIT
// pixneg in pipelines: `-` as standard input and output, sources that are
// pipes, sockets and FIFOs read through to their end, ImageMagick on both
// ends of a pipeline, and a standard output that cannot be written. POSIX
// only: Windows has no FIFO a name reaches, and its runner gives a child no
// descriptor of the test's.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <bmp/bmp.h>

#include "bmp_builder.h"
#include "pixneg_run.h"
#include "run_tool.h"

namespace {

#ifndef _WIN32

// The reason of a failure of `path`, as pixneg prints it.
std::string Line(const std::string& path, const std::string& reason) {
  return "pixneg: " + path + ": " + reason + "\n";
}

// The end of a refusal that the manual's recipe mends.
const std::string kHint =
    " (convert it: see pixneg(1) or README.md, \"Converting a refused image\")";

class PipelineTest : public ::testing::Test {
 protected:
  RunResult Pixneg(const std::vector<std::string>& args, RunOptions options = {}) {
    return RunTool(PixnegCommand(args), LoggedTo(logs_, std::move(options)));
  }

  // pixneg's negative of `bytes` read from a file: what every other way of
  // reading them must give.
  std::vector<uint8_t> FromFile(const std::vector<uint8_t>& bytes) {
    WriteFile(logs_.Path("file.bmp"), bytes);
    RunResult run = Pixneg({logs_.Path("file.bmp"), logs_.Path("negative.bmp")});
    EXPECT_EQ(run.status, 0) << run.err;
    return ReadFile(logs_.Path("negative.bmp"));
  }

  std::string Path(const std::string& name) const { return dir_.Path(name); }

  TempDir dir_;
  TempDir logs_;
};

enum class Feed { kPipe, kSocket, kFile, kFileAfterFour };

const char* FeedName(Feed feed) {
  switch (feed) {
    case Feed::kPipe: return "a pipe";
    case Feed::kSocket: return "a socket";
    case Feed::kFile: return "a file";
    case Feed::kFileAfterFour: return "a file read from its fifth byte";
  }
  return "";
}

// Writes `bytes` to `descriptor` and closes it; a reader that went away
// early ends the writing (EPIPE), not the test (SIGPIPE is blocked here).
void WriteAndClose(int descriptor, std::vector<uint8_t> bytes) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(descriptor, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(descriptor);
}

// Runs pixneg with `args`, its standard input fed `bytes` as `feed` says.
RunResult RunFed(const std::vector<std::string>& args, const std::vector<uint8_t>& bytes,
                 Feed feed, RunOptions options, const TempDir& scratch) {
  int ends[2] = {-1, -1};
  RunResult failed;
  if (feed == Feed::kFile || feed == Feed::kFileAfterFour) {
    std::vector<uint8_t> file = bytes;
    if (feed == Feed::kFileAfterFour) file.insert(file.begin(), {'j', 'u', 'n', 'k'});
    WriteFile(scratch.Path("stdin"), file);
    int in = open(scratch.Path("stdin").c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || (feed == Feed::kFileAfterFour && lseek(in, 4, SEEK_SET) != 4)) return failed;
    options.inDescriptor = in;
    RunResult run = RunTool(PixnegCommand(args), options);
    close(in);
    return run;
  }
  int made = feed == Feed::kPipe ? pipe2(ends, O_CLOEXEC)
                                 : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
  if (made != 0) return failed;
  options.inDescriptor = ends[0];
  RunningTool tool = StartTool(PixnegCommand(args), options);
  close(ends[0]);
  std::thread writer(WriteAndClose, ends[1], bytes);
  RunResult run = FinishTool(tool);
  writer.join();
  return run;
}

// `-` as the source reads standard input from where it stands to the end
// of the image, whatever it is: a pipe, a socket, a file (from its
// position); `-` as the destination writes standard output. The negative
// is the one a file gives, byte for byte; a feed cut short is truncated,
// with nothing written; and a refusal of a pipe gets the hint as a file
// does, only if the feed holds what its headers state.
TEST_F(PipelineTest, StandardInputOfEveryKind) {
  const std::vector<uint8_t> image = BuildBmp(ValidBmp(8, 5, 3));
  const std::vector<uint8_t> want = FromFile(image);
  BmpFields v5 = ValidBmp(24, 3, 2);
  v5.dibSize = 124;
  const std::vector<uint8_t> refused = BuildBmp(v5);
  const std::vector<uint8_t> cut(image.begin(), image.end() - 1);
  for (Feed feed : {Feed::kPipe, Feed::kSocket, Feed::kFile, Feed::kFileAfterFour}) {
    SCOPED_TRACE(FeedName(feed));
    RunResult run = RunFed({"-", "-"}, image, feed, LoggedTo(logs_, {}), logs_);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out == std::string(want.begin(), want.end()))
        << "have " << run.out.size() << " bytes, want " << want.size();

    run = RunFed({"-", Path("out.bmp")}, cut, feed, LoggedTo(logs_, {}), logs_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, Line("-", "file is truncated"));
    EXPECT_FALSE(FileExists(Path("out.bmp")));

    run = RunFed({"-", "-"}, refused, feed, LoggedTo(logs_, {}), logs_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, Line("-", "unsupported header size 124, a version 5 header, which "
                                 "ImageMagick and GIMP write by default" + kHint));
    EXPECT_EQ(run.out, "");

    const std::vector<uint8_t> refusedCut(refused.begin(), refused.end() - 1);
    run = RunFed({"-", "-"}, refusedCut, feed, LoggedTo(logs_, {}), logs_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, Line("-", "unsupported header size 124, a version 5 header, which "
                                 "ImageMagick and GIMP write by default"));
  }
  // `./-` is a file of that name.
  WriteFile(Path("-"), image);
  std::vector<std::string> command = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"",
                                      Path("")};
  for (const std::string& word : PixnegCommand({"./-", "./-"})) command.push_back(word);
  RunResult run = RunTool(command, LoggedTo(logs_, {}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(Path("-")), want);
}

// A FIFO source is waited for as `cat` waits: here its writer comes half a
// second after pixneg started, as the user who owns it. Ctrl-C during the
// wait ends the run by SIGINT, with nothing left in the destination's
// directory.
TEST_F(PipelineTest, AFifoIsWaitedForItsWriter) {
  RunOptions user = LoggedTo(logs_, {});
  if (geteuid() == 0) {
    user.user = 65534;
    ASSERT_EQ(chown(Path("").c_str(), 65534, 65534), 0);
  }
  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(fifo.c_str(), 65534, 65534), 0);
  }
  const std::vector<uint8_t> image = BuildBmp(ValidBmp(24, 7, 5));
  const std::vector<uint8_t> want = FromFile(image);

  RunningTool tool = StartTool(PixnegCommand({fifo, Path("out.bmp")}), user);
  ASSERT_GE(tool.id, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Opened without waiting, so that a run that went away fails the test
  // rather than leave it waiting for a reader: ENXIO until pixneg has the
  // FIFO open (an emulator may take longer to start than half a second).
  int writer = -1;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(DefaultTimeoutSeconds());
  while ((writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
         errno == ENXIO && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(writer, 0) << "no reader on the FIFO: " << std::strerror(errno);
  ASSERT_EQ(fcntl(writer, F_SETFL, 0), 0);
  WriteAndClose(writer, image);
  RunResult run = FinishTool(tool);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(Path("out.bmp")), want);
  ASSERT_EQ(std::remove(Path("out.bmp").c_str()), 0);

  tool = StartTool(PixnegCommand({fifo, Path("out.bmp")}), user);
  ASSERT_GE(tool.id, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(static_cast<pid_t>(tool.id), SIGINT);
  run = FinishTool(tool);
  EXPECT_FALSE(run.timedOut) << "Ctrl-C did not end the wait";
  EXPECT_EQ(run.signal, SIGINT);
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator(Path(""))) {
    names += entry.path().filename().string() + " ";
  }
  EXPECT_EQ(names, "fifo ");
}

// Single quotes for a word of a shell command.
std::string Quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The pixels of a 24-bit BMP file, as the codec loads them.
std::vector<uint8_t> Pixels(const std::string& path, BmpInfo* info) {
  *info = BmpInfo{};
  if (BmpGetInfo(info, path.c_str()) != 0) return {};
  std::vector<uint8_t> pixels(GetImageSize(info));
  if (BmpLoadImage(pixels.data(), info, path.c_str()) != 0) return {};
  return pixels;
}

// The pipeline of the manual page, with ImageMagick on both ends: a PNG
// made from a BMP comes out as the PNG of the negative pixneg writes for it.
// The picture has 512 colours, as a photo has more than 256: ImageMagick
// writes a picture of fewer as a palette image, whose negative is grey.
TEST_F(PipelineTest, ThroughImageMagickOnBothEnds) {
  if (std::system("command -v convert-im6.q16 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "convert-im6.q16 is not installed (Debian's imagemagick)";
  }
  BmpFields photo = ValidBmp(24, 32, 16);
  for (size_t i = 0; i < photo.pixels.size(); i += 3) {
    const size_t x = i / 3 % 32;
    const size_t y = i / 3 / 32;
    photo.pixels[i] = static_cast<uint8_t>(x * 8);
    photo.pixels[i + 1] = static_cast<uint8_t>(y * 16);
    photo.pixels[i + 2] = static_cast<uint8_t>(255 - x * 5 - y);
  }
  const std::vector<uint8_t> image = BuildBmp(photo);
  WriteFile(Path("photo.bmp"), image);
  WriteFile(Path("negative.bmp"), FromFile(image));
  std::string pixneg;
  for (const std::string& word : PixnegCommand({"-", "-"})) pixneg += Quoted(word) + " ";
  const std::string convert = "convert-im6.q16 ";
  const std::string script =
      "set -e; cd " + Quoted(Path("")) + "; " + convert + "photo.bmp photo.png; " + convert +
      "photo.png -compress none BMP3:- | " + pixneg + "| " + convert + "- out.png; " +
      convert + "out.png -type TrueColor -compress none BMP3:back.bmp";
  RunResult run = RunTool({"/bin/sh", "-c", script}, LoggedTo(logs_, {}));
  ASSERT_EQ(run.status, 0) << run.err;
  BmpInfo have{};
  BmpInfo want{};
  std::vector<uint8_t> back = Pixels(Path("back.bmp"), &have);
  std::vector<uint8_t> negative = Pixels(Path("negative.bmp"), &want);
  ASSERT_FALSE(negative.empty());
  EXPECT_EQ(have.width, want.width);
  EXPECT_EQ(have.height, want.height);
  EXPECT_TRUE(back == negative) << "the pipeline's pixels differ from the negative's";
}

// A standard output that cannot be written fails the run with the system's
// reason, whether it is named `-` or /dev/stdout, written over or appended
// to.
TEST_F(PipelineTest, AFullStandardOutputFails) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  WriteFile(Path("in.bmp"), BuildBmp(ValidBmp(24, 7, 5)));
  for (const char* destination : {"-", "/dev/stdout"}) {
    for (const char* redirect : {">", ">>"}) {
      SCOPED_TRACE(std::string(destination) + " " + redirect + "/dev/full");
      std::vector<std::string> command = {"/bin/sh", "-c",
                                          std::string("exec \"$0\" \"$@\" ") + redirect +
                                              " /dev/full"};
      for (const std::string& word : PixnegCommand({Path("in.bmp"), destination})) {
        command.push_back(word);
      }
      RunResult run = RunTool(command, LoggedTo(logs_, {}));
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, Line(destination, std::strerror(ENOSPC)));
    }
  }
}

// An 8-bit source without a colour table whose headers and pixels fit in
// 4 GiB has a negative that does not, with the 1024-byte grey table it is
// written with: refused from the header, before a pixel is read, from a
// (sparse) file and from a pipe that holds the headers only. The address
// space is limited (but for the sanitizer build), so that a run that read
// the pixels would fail at once and differently rather than take 4 GB.
TEST_F(PipelineTest, ANegativeTooLargeForItsTableIsRefusedFromTheHeader) {
  BmpFields f;  // the headers alone, of 4294967240 bytes of rows
  f.bitCount = 8;
  f.width = 2147483620;
  f.height = 2;
  f.colorsUsed = 0;
  f.fileSize = 54 + 4294967240u;
  const std::vector<uint8_t> head = BuildBmp(f);
  const std::string reason = sizeof(void*) < 8 ? "image too large"
                             : "image too large: its negative, with the colour table it is "
                               "written with, would exceed 4 GiB";
  WriteFile(Path("huge.bmp"), head);
  ASSERT_EQ(truncate(Path("huge.bmp").c_str(), static_cast<off_t>(54 + 4294967240ull)), 0);
  RunOptions limited = LoggedTo(logs_, {});
#ifndef PIXNEG_SANITIZED
  // The sanitizers' shadow memory needs terabytes of address space.
  limited.addressSpace = uint64_t{1} << 30;
#endif
  RunResult run = Pixneg({Path("huge.bmp"), Path("out.bmp")}, limited);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, Line(Path("huge.bmp"), reason));
  run = RunFed({"-", Path("out.bmp")}, head, Feed::kPipe, limited, logs_);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, Line("-", reason));
  EXPECT_FALSE(FileExists(Path("out.bmp")));
}

#endif  // !_WIN32

}  // namespace
