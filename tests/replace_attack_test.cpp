// SPDX-License-Identifier: MIT
// The replacement of the destination against another local user: each of
// her steps is taken at a known step of the run (a system call of pixneg's
// held by the runner's seccomp filter, answered once she has acted), as
// uid 65534, against a run as root or as another user, in a sticky (1777)
// and an open (0777) directory. Linux only, and most cases as root and
// natively: only root can be two users at once, and under an emulator the
// filter would hold the emulator's calls.
#include <gtest/gtest.h>

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bmp_builder.h"
#include "pixneg_run.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;

constexpr int kHer = 65534;     // the other user
constexpr int kThird = 65533;   // a user running pixneg on her file

// The call that fstat and fstatat make on a 64-bit host (glibc makes
// both with it), held to stop a run at a look at a name.
#if defined(SYS_newfstatat)
constexpr long kLookCall = SYS_newfstatat;
#else
constexpr long kLookCall = -1;
#endif

const std::vector<uint8_t> kOld = {'o', 'l', 'd'};
const std::vector<uint8_t> kHers = {'h', 'e', 'r', 's'};

// Runs `step` in a child as user and group `uid`; true when it returned
// true there.
bool AsUser(int uid, const std::function<bool()>& step) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    bool done = setgid(static_cast<gid_t>(uid)) == 0 && setuid(static_cast<uid_t>(uid)) == 0 &&
                step();
    _exit(done ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Her file `path`, made as she makes it: created under another name beside
// it and renamed over whatever `path` holds.
bool PutHers(const std::string& path) {
  return AsUser(kHer, [&path] {
    const std::string made = path + ".new";
    WriteFile(made, kHers);
    return rename(made.c_str(), path.c_str()) == 0;
  });
}

// The string at `address` in process `pid`, at most 4096 bytes, or "".
std::string ChildString(pid_t pid, uint64_t address) {
  char buffer[4096] = {};
  struct iovec local = {buffer, sizeof buffer - 1};
  struct iovec remote = {reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
                         sizeof buffer - 1};
  if (process_vm_readv(pid, &local, 1, &remote, 1, 0) <= 0) return "";
  return buffer;
}

// Whether process `pid` has descriptor `fd` open.
bool HasDescriptor(pid_t pid, int fd) {
  struct stat st {};
  return lstat(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), &st) == 0;
}

// The name of the run's temporary in `dir` for destination `name`, or "".
std::string TemporaryIn(const std::string& dir, const std::string& name) {
  const std::string prefix = "." + name + ".pixneg-";
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string found = e.path().filename().string();
    if (found.rfind(prefix, 0) == 0 && found.find(".new") == std::string::npos) return found;
  }
  return "";
}

// Every name in `dir` with its bytes, a link's target or its kind.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_symlink()) {
      entries[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      const std::vector<uint8_t> bytes = ReadFile(e.path().string());
      entries[name] = std::string(bytes.begin(), bytes.end());
    } else {
      entries[name] = "(not a file)";
    }
  }
  return entries;
}

// A run whose every call `call` is held, each answered with what `answer`
// returns for it (0 lets it run, an error number fails it), until the run
// ends.
RunResult RunHeld(const std::vector<std::string>& command, RunOptions options, FailedCall call,
                  const std::function<int(const struct seccomp_notif&)>& answer) {
  call.hold = true;
  options.fail = call;
  RunningTool tool = StartTool(command, options);
  if (tool.id < 0 || tool.listener < 0) return FinishTool(tool);
  for (;;) {
    struct pollfd ready = {tool.listener, POLLIN, 0};
    if (poll(&ready, 1, DefaultTimeoutSeconds() * 1000) <= 0 || (ready.revents & POLLIN) == 0) {
      break;
    }
    struct seccomp_notif request;
    std::memset(&request, 0, sizeof request);
    if (ioctl(tool.listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      break;
    }
    struct seccomp_notif_resp response;
    std::memset(&response, 0, sizeof response);
    response.id = request.id;
    const int error = answer(request);
    if (error == 0) response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    response.error = -error;
    ioctl(tool.listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
  return FinishTool(tool);
}

FailedCall Call(long number, int argument = -1, uint32_t mask = 0xFFFFFFFFu, uint32_t value = 0) {
  FailedCall call;
  call.number = number;
  call.argument = argument;
  call.mask = mask;
  call.value = value;
  return call;
}

// His run (65533), with `options`, whose in-place open (the write-only open
// that is not a creation) is held the first time while she runs `swap`;
// `held` counts the opens held.
RunResult RunSwappingAtTheInPlaceOpen(const std::vector<std::string>& command,
                                      RunOptions options, const std::function<bool()>& swap,
                                      int* held) {
  options.user = kThird;
  return RunHeld(command, options, Call(SYS_openat, 2, O_ACCMODE | O_CREAT, O_WRONLY),
                 [&](const struct seccomp_notif&) {
                   if ((*held)++ == 0) {
                     EXPECT_TRUE(AsUser(kHer, swap));
                   }
                   return 0;
                 });
}

// A small ext4 file system mounted from an image, where a freed inode's
// number goes to the next file made; or, without it, the test directory's
// own when that is ext4. mounted() is false when neither is to be had.
class Ext4 {
 public:
  explicit Ext4(const std::string& dir) {
    const std::string image = dir + "/ext4.img";
    const std::string point = dir + "/mnt";
    if (geteuid() == 0 && mkdir(point.c_str(), 0755) == 0) {
      const std::string make = "truncate -s 16M '" + image + "' && mkfs.ext4 -q -F '" + image +
                               "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + point +
                               "' >/dev/null 2>&1";
      if (std::system(make.c_str()) == 0) {
        point_ = point;
        where_ = "a loop-mounted ext4 image";
        return;
      }
    }
    struct statfs st {};
    if (statfs(dir.c_str(), &st) == 0 && st.f_type == EXT4_SUPER_MAGIC) {
      where_ = "the test directory's own ext4";
      own_ = dir;
    }
  }
  ~Ext4() {
    if (!point_.empty()) umount2(point_.c_str(), MNT_DETACH);
  }
  Ext4(const Ext4&) = delete;
  Ext4& operator=(const Ext4&) = delete;

  bool mounted() const { return !point_.empty() || !own_.empty(); }
  std::string root() const { return point_.empty() ? own_ : point_; }
  const std::string& where() const { return where_; }

 private:
  std::string point_;
  std::string own_;
  std::string where_ = "no ext4";
};

class AttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users must reach the test's files.
    ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
    WriteFile(Path("src.bmp"), BuildBmp(ValidBmp(24, 16, 16)));
    ASSERT_EQ(RunTool(Command({Path("src.bmp"), logs_.Path("want.bmp")}), Logged({})).status, 0);
    want_ = ReadFile(logs_.Path("want.bmp"));
  }

  // Why a test that acts as two users and holds the run's calls cannot
  // run here, or "" when it can.
  static std::string Unable() {
    if (geteuid() != 0) return "acting as two users takes root";
    if (!std::string(PIXNEG_EMULATOR).empty()) {
      return "a seccomp filter would act on the emulator's calls";
    }
    return "";
  }

  std::vector<std::string> Command(const std::vector<std::string>& args) const {
    return PixnegCommand(args);
  }
  RunOptions Logged(RunOptions options) const {
    return LoggedTo(logs_, std::move(options));
  }
  RunResult Pixneg(const std::vector<std::string>& args, const RunOptions& options = {}) const {
    return RunTool(Command(args), Logged(options));
  }
  // A directory of root's with `mode` (chmod, past the umask).
  std::string Shared(const std::string& name, mode_t mode, int owner = 0) const {
    const std::string dir = Path(name);
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(chown(dir.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(owner)), 0);
    EXPECT_EQ(chmod(dir.c_str(), mode), 0);
    return dir;
  }
  std::string Path(const std::string& name) const { return dir_.Path(name); }

  TempDir dir_;
  TempDir logs_;
  std::vector<uint8_t> want_;
};

// The kernel's protected_symlinks rule, kept whatever the machine's
// setting: in a sticky directory that all may write, a link is followed
// only when it is the caller's or the directory owner's. Another user's
// link there (even as the second hop from a link of the caller's, or as a
// directory on the way to the file) is refused and its target left alone;
// in a directory that is not sticky, or one of her own, it is followed as
// the kernel follows it.
TEST_F(AttackTest, LinksInStickyDirectoriesAreFollowedOnlyAsTheKernelAllows) {
  if (!Unable().empty()) GTEST_SKIP() << Unable();
  ASSERT_EQ(mkdir(Path("secret").c_str(), 0700), 0);
  const std::string secret = Path("secret/file");
  WriteFile(secret, kOld);
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string targets = Shared("targets", 0777);
  const std::string target = targets + "/t.bmp";
  struct Case {
    const char* name;
    mode_t mode;       // of the link's directory
    int dirOwner;
    int linkOwner;
    int runAs;         // -1: root
    bool hop;          // reached through a link of root's in a private directory
    bool followed;
    // The link leads to the directory (secret/ or targets/) and the path
    // goes on through it to the file: the kernel would follow it only
    // under its own setting.
    bool directory = false;
  };
  const Case kCases[] = {
      {"her link in root's 1777 directory", 01777, 0, kHer, -1, false, false},
      {"her link as the second hop", 01777, 0, kHer, -1, true, false},
      {"root's own link", 01777, 0, 0, -1, false, true},
      {"the directory owner's link, run by her", 01777, 0, 0, kHer, false, true},
      {"her link in her own 1777 directory", 01777, kHer, kHer, -1, false, true},
      {"her link in a 0777 directory", 0777, 0, kHer, -1, false, true},
      {"her link to a directory on the way", 01777, 0, kHer, -1, false, false, true},
      {"her link to a directory in root's link", 01777, 0, kHer, -1, true, false, true},
      {"root's own link to a directory", 01777, 0, 0, -1, false, true, true},
      {"her link to a directory in a 0777 directory", 0777, 0, kHer, -1, false, true, true},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Shared("links" + std::to_string(++n), c.mode, c.dirOwner);
    const std::string file = c.followed ? target : secret;
    const std::string pointsTo = c.directory ? fs::path(file).parent_path().string() : file;
    WriteFile(target, kOld);
    ASSERT_EQ(chown(target.c_str(), kHer, kHer), 0);
    const std::string link = dir + "/out.bmp";
    const std::string through =
        c.directory ? link + "/" + fs::path(file).filename().string() : link;
    if (c.linkOwner == 0) {
      ASSERT_EQ(symlink(pointsTo.c_str(), link.c_str()), 0);
    } else {
      ASSERT_TRUE(AsUser(c.linkOwner, [&] {
        return symlink(pointsTo.c_str(), link.c_str()) == 0;
      }));
    }
    std::string named = through;
    if (c.hop) {
      named = Path("hop" + std::to_string(n));
      ASSERT_EQ(symlink(through.c_str(), named.c_str()), 0);
    }
    const auto before = Contents(dir);
    RunOptions options;
    options.user = c.runAs;
    RunResult run = Pixneg({Path("src.bmp"), named}, options);
    EXPECT_EQ(Contents(dir), before);
    if (c.followed) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(ReadFile(target), want_);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "pixneg: " + named +
                             ": symbolic link in a sticky directory not followed: owned by "
                             "another user\n");
      EXPECT_EQ(ReadFile(secret), kOld);
    }
    EXPECT_EQ(Contents(targets).size(), 1u);
  }
}

// On ext4 a freed inode's number goes to the next file made in its
// directory. She waits until pixneg has closed its temporary's stream
// (descriptor 5 gone) and, before the name is checked, deletes the
// temporary and makes her file under its name: held open, the temporary
// keeps its inode, so hers cannot pass for it; it is not renamed over the
// destination, and it is left as she made it (the clean-up removes only
// the file the run created). A sticky directory keeps her from deleting
// root's temporary at all, so this is the open directory's case.
TEST_F(AttackTest, TheTemporaryIsHeldOpenUntilItsLastCheck) {
  if (!Unable().empty()) GTEST_SKIP() << Unable();
  if (kLookCall < 0) GTEST_SKIP() << "no newfstatat on this architecture";
  Ext4 ext4(Path(""));
  if (!ext4.mounted()) GTEST_SKIP() << "no ext4 to be had: neither a loop mount nor the test's own";
  std::cout << "on " << ext4.where() << "\n";
  const std::string dir = ext4.root() + "/shared";
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "an existing destination" : "a new destination");
    const std::string dst = dir + "/dst.bmp";
    if (existing) WriteFile(dst, kOld);
    std::string temporary;
    bool reused = false;
    RunResult run = RunHeld(Command({Path("src.bmp"), dst}), Logged(WithNamedTemporary({})), Call(kLookCall),
                            [&](const struct seccomp_notif& call) {
      const pid_t pid = static_cast<pid_t>(call.pid);
      const std::string name = TemporaryIn(dir, "dst.bmp");
      if (!temporary.empty() || name.empty() || HasDescriptor(pid, 5)) return 0;
      temporary = dir + "/" + name;
      struct stat old {};
      EXPECT_EQ(lstat(temporary.c_str(), &old), 0);
      EXPECT_TRUE(AsUser(kHer, [&] {
        if (unlink(temporary.c_str()) != 0) return false;
        WriteFile(temporary, kHers);
        return true;
      }));
      struct stat hers {};
      EXPECT_EQ(lstat(temporary.c_str(), &hers), 0);
      reused = hers.st_ino == old.st_ino;
      return 0;
    });
    ASSERT_FALSE(temporary.empty()) << "the temporary's stream was never seen closed";
    EXPECT_FALSE(reused) << "her file got the temporary's inode while it was held";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pixneg: " + dst + ": temporary file replaced by another process\n");
    EXPECT_EQ(ReadFile(temporary), kHers);
    std::map<std::string, std::string> want = {{fs::path(temporary).filename().string(), "hers"}};
    if (existing) want["dst.bmp"] = "old";
    EXPECT_EQ(Contents(dir), want);
    fs::remove(temporary);
    fs::remove(dst);
  }
}

// A new destination is created, never replaced: her file made under its
// name during the run (at the temporary's close, in a sticky and in an
// open directory) is reported and left as she made it. Where the file
// system has no RENAME_NOREPLACE (renameat2 answers EINVAL), a hard link
// stands in for it, and refuses her file in the same way.
TEST_F(AttackTest, ANewDestinationIsNeverRenamedOverAFile) {
  if (!Unable().empty()) GTEST_SKIP() << Unable();
  struct Case {
    const char* name;
    mode_t mode;
    FailedCall held;
    int answer;     // what the held call is answered with
    bool attacked;  // she makes her file at the held call
  };
  const Case kCases[] = {
      {"her file, 1777 directory", 01777, Call(SYS_close, 0, 0xFFFFFFFFu, 5), 0, true},
      {"her file, 0777 directory", 0777, Call(SYS_close, 0, 0xFFFFFFFFu, 5), 0, true},
      {"no RENAME_NOREPLACE", 0777, Call(SYS_renameat2), EINVAL, false},
      {"no RENAME_NOREPLACE, her file", 01777, Call(SYS_renameat2), EINVAL, true},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Shared("new" + std::to_string(++n), c.mode);
    const std::string dst = dir + "/dst.bmp";
    // Held once the temporary exists (the runner's own close of descriptor
    // 4, before the program starts, is let through).
    int held = 0;
    RunResult run = RunHeld(Command({Path("src.bmp"), dst}), Logged(WithNamedTemporary({})), c.held,
                            [&](const struct seccomp_notif&) {
      if (TemporaryIn(dir, "dst.bmp").empty()) return 0;
      if (held++ == 0 && c.attacked) {
        EXPECT_TRUE(PutHers(dst));
      }
      return c.answer;
    });
    EXPECT_EQ(held, 1);
    if (c.attacked) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "pixneg: " + dst + ": created by another process\n");
      EXPECT_EQ(ReadFile(dst), kHers);
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(ReadFile(dst), want_);
    }
    EXPECT_EQ(Contents(dir).size(), 1u);
  }
}

// Her file, which another user (65533) may write and so writes in place:
// she renames a FIFO, or another file of hers, over it between his first
// look and the open. The open does not wait for a reader, what it opened
// is told from the file looked at, and the run fails at once; nothing is
// written or emptied, and what she put there stays.
TEST_F(AttackTest, AFifoOrFileSwappedInIsRefusedAtOnce) {
  if (!Unable().empty()) GTEST_SKIP() << Unable();
  struct Case {
    const char* name;
    mode_t mode;
    bool fifo;
  };
  const Case kCases[] = {{"a FIFO, 1777 directory", 01777, true},
                         {"a FIFO, 0777 directory", 0777, true},
                         {"another file, 1777 directory", 01777, false}};
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Shared("in-place" + std::to_string(++n), c.mode);
    const std::string dst = dir + "/dst.bmp";
    WriteFile(dst, kOld);
    ASSERT_EQ(chown(dst.c_str(), kHer, kHer), 0);
    ASSERT_EQ(chmod(dst.c_str(), 0666), 0);
    int held = 0;
    RunResult run = RunSwappingAtTheInPlaceOpen(Command({Path("src.bmp"), dst}), Logged({}), [&] {
      const std::string swapped = dir + "/swapped";
      if (c.fifo) {
        if (mkfifo(swapped.c_str(), 0666) != 0) return false;
      } else {
        WriteFile(swapped, kHers);
      }
      // Writable by him, past the umask, so that his open would succeed or
      // wait.
      return chmod(swapped.c_str(), 0666) == 0 && rename(swapped.c_str(), dst.c_str()) == 0;
    }, &held);
    EXPECT_EQ(held, 1);
    EXPECT_FALSE(run.timedOut) << "the run waited on the FIFO";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pixneg: " + dst + ": replaced by another process\n");
    if (c.fifo) {
      EXPECT_TRUE(fs::is_fifo(dst));
    } else {
      EXPECT_EQ(ReadFile(dst), kHers);
    }
    EXPECT_EQ(Contents(dir).size(), 1u);
  }
}

// A FIFO of hers that another user (65533) writes, as a shell's `>` would,
// waiting for its reader: she renames another FIFO of hers, with no reader,
// over it between his first look and his open. The open reaches the FIFO
// looked at, not the name, so the image goes to its reader and the run
// neither waits on hers nor writes to it.
TEST_F(AttackTest, TheFifoLookedAtIsTheOneWritten) {
  if (!Unable().empty()) GTEST_SKIP() << Unable();
  int n = 0;
  for (mode_t mode : {mode_t{01777}, mode_t{0777}}) {
    SCOPED_TRACE(mode == 01777 ? "1777 directory" : "0777 directory");
    const std::string dir = Shared("fifo" + std::to_string(++n), mode);
    const std::string dst = dir + "/dst.bmp";
    ASSERT_TRUE(AsUser(kHer, [&] { return mkfifo(dst.c_str(), 0666) == 0; }));
    ASSERT_EQ(chmod(dst.c_str(), 0666), 0);
    int reader = open(dst.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    RunOptions options = Logged({});
    options.timeoutSeconds = 3;  // natively, as Unable() has it: a wait shows at once
    int held = 0;
    RunResult run = RunSwappingAtTheInPlaceOpen(Command({Path("src.bmp"), dst}), options, [&] {
      const std::string swapped = dir + "/swapped";
      return mkfifo(swapped.c_str(), 0666) == 0 && chmod(swapped.c_str(), 0666) == 0 &&
             rename(swapped.c_str(), dst.c_str()) == 0;
    }, &held);
    std::vector<uint8_t> got;
    uint8_t block[4096];
    for (ssize_t r; (r = read(reader, block, sizeof block)) > 0;) {
      got.insert(got.end(), block, block + r);
    }
    close(reader);
    EXPECT_EQ(held, 1);
    EXPECT_FALSE(run.timedOut) << "the run waited on her FIFO";
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(got, want_);
    EXPECT_TRUE(fs::is_fifo(dst));
    EXPECT_EQ(Contents(dir).size(), 1u);
  }
}

// Her file put under the temporary's name, then SIGTERM: the signal's
// clean-up removes only the file the run created, so hers stays.
TEST_F(AttackTest, TheSignalCleanupLeavesHerFileUnderTheTemporarysName) {
  if (!Unable().empty()) GTEST_SKIP() << Unable();
  const std::string dir = Shared("open", 0777);
  const std::string dst = dir + "/dst.bmp";
  WriteFile(dst, kOld);
  std::string temporary;
  RunResult run = RunHeld(Command({Path("src.bmp"), dst}), Logged(WithNamedTemporary({})), Call(SYS_fsync),
                          [&](const struct seccomp_notif& call) {
    if (temporary.empty()) {
      temporary = dir + "/" + TemporaryIn(dir, "dst.bmp");
      EXPECT_TRUE(PutHers(temporary));
      kill(static_cast<pid_t>(call.pid), SIGTERM);
    }
    return 0;
  });
  EXPECT_EQ(run.signal, SIGTERM);
  EXPECT_EQ(ReadFile(dst), kOld);
  EXPECT_EQ(ReadFile(temporary), kHers);
  EXPECT_EQ(Contents(dir).size(), 2u);
}

// A temporary that she deletes after its check, just before the rename:
// the destination is intact, and the message says what happened rather
// than "No such file or directory" of the destination.
TEST_F(AttackTest, ATemporaryRemovedBeforeTheRenameIsNamed) {
  if (!Unable().empty()) GTEST_SKIP() << Unable();
  const std::string dir = Shared("open", 0777);
  const std::string dst = dir + "/dst.bmp";
  WriteFile(dst, kOld);
  int held = 0;
  RunResult run = RunHeld(Command({Path("src.bmp"), dst}), Logged(WithNamedTemporary({})), Call(SYS_renameat2),
                          [&](const struct seccomp_notif&) {
    if (held++ == 0) {
      const std::string temporary = dir + "/" + TemporaryIn(dir, "dst.bmp");
      EXPECT_TRUE(AsUser(kHer, [&] { return unlink(temporary.c_str()) == 0; }));
    }
    return 0;
  });
  EXPECT_EQ(held, 1);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "pixneg: " + dst + ": temporary file removed by another process\n");
  EXPECT_EQ(Contents(dir), (std::map<std::string, std::string>{{"dst.bmp", "old"}}));
}

// A check of a name that fails (EIO, injected) is named as a failed check,
// not blamed on another process; one after the rename says that the image
// was written, which it was.
TEST_F(AttackTest, AFailedCheckSaysWhatHappened) {
  if (!Unable().empty()) GTEST_SKIP() << Unable();
  if (kLookCall < 0) GTEST_SKIP() << "no newfstatat on this architecture";
  const std::string eio = std::strerror(EIO);
  struct Case {
    const char* name;
    bool temporaryName;  // the call looks at the temporary's name, else the destination's
    bool renamed;        // after the rename
    std::string reason;
    bool written;
  };
  const Case kCases[] = {
      {"the temporary's name", true, false, "temporary file not checked: " + eio, false},
      {"the destination, before the rename", false, false,
       "not checked before the rename: " + eio, false},
      {"the destination, after the rename", false, true,
       "written, but not checked after the rename: " + eio, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Path("out");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string dst = dir + "/dst.bmp";
    WriteFile(dst, kOld);
    int failed = 0;
    bool made = false;  // the temporary has been seen
    RunResult run = RunHeld(Command({Path("src.bmp"), dst}), Logged(WithNamedTemporary({})), Call(kLookCall),
                            [&](const struct seccomp_notif& call) {
      const pid_t pid = static_cast<pid_t>(call.pid);
      const std::string temporary = TemporaryIn(dir, "dst.bmp");
      made = made || !temporary.empty();
      // Only the checks once the stream is closed (descriptor 5 gone).
      if (failed > 0 || !made || HasDescriptor(pid, 5) || temporary.empty() != c.renamed) {
        return 0;
      }
      const std::string looked = ChildString(pid, call.data.args[1]);
      if (looked != (c.temporaryName ? temporary : "dst.bmp")) return 0;
      ++failed;
      return EIO;
    });
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pixneg: " + dst + ": " + c.reason + "\n");
    EXPECT_EQ(Contents(dir), (std::map<std::string, std::string>{
                                 {"dst.bmp", c.written ? std::string(want_.begin(), want_.end())
                                                       : "old"}}));
    fs::remove_all(dir);
  }
}

// A directory whose inode flags make it append-only (chattr +a) takes a
// new name but lets none be renamed or removed: the run is refused before
// anything is written, also where the directory may be searched and written
// but not read (statx tells the flag where the ioctl cannot). A run that
// cannot tell the flags at all finds out at the rename: its temporary,
// which cannot be removed, is emptied and named, or named as left whole
// where even the emptying fails.
TEST_F(AttackTest, AnAppendOnlyDirectoryLeavesNoImageBehind) {
  if (!Unable().empty()) GTEST_SKIP() << Unable();
  struct Case {
    const char* name;
    bool existing;
    int runAs;
    bool statxFails;  // with the ioctl, which a directory she may not read refuses
    bool truncateFails;
  };
  const Case kCases[] = {
      {"a new destination", false, -1, false, false},
      {"an existing destination", true, -1, false, false},
      {"a directory she may not read, run by her", true, kHer, false, false},
      {"flags unknown, run by her", true, kHer, true, false},
      {"flags unknown, run by her, the emptying fails", true, kHer, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int owner = c.runAs < 0 ? 0 : c.runAs;
    const std::string dir = Shared("append", c.runAs < 0 ? 0755 : 0300, owner);
    const std::string dst = dir + "/dst.bmp";
    if (c.existing) {
      WriteFile(dst, kOld);
      ASSERT_EQ(chown(dst.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(owner)), 0);
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    int appendOnly = flags | FS_APPEND_FL;
    if (ioctl(fd, FS_IOC_SETFLAGS, &appendOnly) != 0) {
      close(fd);
      GTEST_SKIP() << "the file system of " << dir << " will not make it append-only ("
                   << std::strerror(errno) << ")";
    }
    const auto before = Contents(dir);
    RunOptions options;
    options.user = c.runAs;
    if (c.statxFails) {
      options.fail.number = SYS_statx;
      options.fail.error = EIO;
    }
    if (c.truncateFails) {
      options.alsoFail.number = SYS_ftruncate;
      options.alsoFail.error = EIO;
    }
    RunResult run = Pixneg({Path("src.bmp"), dst}, options);
    const auto after = Contents(dir);
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    EXPECT_EQ(run.status, 1);
    if (!c.statxFails) {
      EXPECT_EQ(run.err, "pixneg: " + dst +
                             ": directory is append-only: no temporary file could be renamed or "
                             "removed\n");
      EXPECT_EQ(after, before);
    } else if (!c.truncateFails) {
      const std::string temporary = TemporaryIn(dir, "dst.bmp");
      const std::string eperm = std::strerror(EPERM);
      EXPECT_EQ(run.err, "pixneg: " + dst + ": " + eperm + "; temporary file " + temporary +
                             " left empty, not removed: " + eperm + "\n");
      EXPECT_EQ(after, (std::map<std::string, std::string>{{"dst.bmp", "old"}, {temporary, ""}}));
    } else {
      const std::string temporary = TemporaryIn(dir, "dst.bmp");
      const std::string eperm = std::strerror(EPERM);
      EXPECT_EQ(run.err, "pixneg: " + dst + ": " + eperm + "; temporary file " + temporary +
                             " left, not removed: " + eperm + "\n");
      const std::string image(want_.begin(), want_.end());
      const std::map<std::string, std::string> left = {{"dst.bmp", "old"}, {temporary, image}};
      EXPECT_EQ(after, left);
    }
    fs::remove_all(dir);
  }
}

// Her own file that she may write but not read (mode 0222), with an
// attribute of hers that she therefore cannot read either: written in
// place, as a shell's `>` writes it, attribute and all, instead of failing
// on the attribute.
TEST_F(AttackTest, AnUnreadableOwnFileWithAttributesIsWrittenInPlace) {
  if (!Unable().empty()) GTEST_SKIP() << Unable();
  const std::string dir = Shared("hers", 0755, kHer);
  const std::string dst = dir + "/dst.bmp";
  WriteFile(dst, kOld);
  ASSERT_EQ(chown(dst.c_str(), kHer, kHer), 0);
  const std::string note = "her note";
  if (setxattr(dst.c_str(), "user.note", note.data(), note.size(), 0) != 0) {
    GTEST_SKIP() << "the file system of " << dir << " has no user attributes";
  }
  ASSERT_EQ(chmod(dst.c_str(), 0222), 0);
  struct stat old {};
  ASSERT_EQ(lstat(dst.c_str(), &old), 0);
  RunOptions asHer;
  asHer.user = kHer;
  RunResult run = Pixneg({Path("src.bmp"), dst}, asHer);
  EXPECT_EQ(run.status, 0) << run.err;
  struct stat now {};
  ASSERT_EQ(lstat(dst.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, old.st_ino);
  EXPECT_EQ(now.st_mode & 07777, 0222u);
  char value[64] = {};
  ssize_t got = getxattr(dst.c_str(), "user.note", value, sizeof value);
  EXPECT_EQ(std::string(value, got > 0 ? static_cast<size_t>(got) : 0), note);
  EXPECT_EQ(ReadFile(dst), want_);
  EXPECT_EQ(Contents(dir).size(), 1u);
}

// A socket cannot be opened as a file: it is refused, by name, before
// anything is written, and stays a socket.
TEST_F(AttackTest, ASocketIsRefused) {
  const std::string path = Path("sock");
  struct sockaddr_un address {};
  if (path.size() >= sizeof address.sun_path) {
    GTEST_SKIP() << "the test directory's path is too long for a socket's address";
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  ASSERT_EQ(bind(s, reinterpret_cast<const struct sockaddr*>(&address), sizeof address), 0);
  RunResult run = Pixneg({Path("src.bmp"), path});
  close(s);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "pixneg: " + path + ": is a socket\n");
  EXPECT_TRUE(fs::is_socket(path));
}

// Runs pixneg with `args` in a child that first runs `setup` (a chroot, a
// mount namespace of its own), as root; the program is opened before the
// setup and run by its descriptor, so that it need not be reachable after
// it. status -1 when the setup failed (err says why), 127 when the program
// could not be run there.
RunResult RunAfter(const std::function<std::string()>& setup, const std::vector<std::string>& args,
                   const std::string& errPath) {
  RunResult result;
  int program = open(PIXNEG_EXE, O_RDONLY | O_CLOEXEC);
  if (program < 0) return result;
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err, STDERR_FILENO);
    std::string failed = setup();
    if (!failed.empty()) {
      if (write(STDERR_FILENO, failed.data(), failed.size()) < 0) _exit(124);
      _exit(125);
    }
    std::vector<std::string> words = {"pixneg"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // A run that hangs is ended, and its status says so (-1).
    alarm(static_cast<unsigned>(DefaultTimeoutSeconds()));
    fexecve(program, argv.data(), environ);
    _exit(127);
  }
  close(program);
  close(err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::vector<uint8_t> text = ReadFile(errPath);
  result.err.assign(text.begin(), text.end());
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (result.status == 125) result.status = -1;
  return result;
}

// A mount namespace of the caller's own, its mounts private to it.
std::string OwnMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  }
  return "";
}

// /proc hidden under a tmpfs in a mount namespace of the caller's own.
std::string HideProc() {
  std::string failed = OwnMountNamespace();
  if (failed.empty() && mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
    failed = std::string("mount tmpfs on /proc: ") + std::strerror(errno);
  }
  return failed;
}

// Why a run without /proc cannot be tried here, or "": the sanitizers'
// runtime reads its options and the process's maps from /proc, and its
// leak check fails every run without it; a pixneg linked to a shared codec
// found through $ORIGIN (a packaged build) cannot find it without /proc.
std::string UnableWithoutProc(const std::string& errPath) {
#if defined(__SANITIZE_ADDRESS__)
  (void)errPath;
  return "the sanitizer runtime needs /proc";
#else
  RunResult probe = RunAfter(HideProc, {"--version"}, errPath);
  if (probe.status == 0) return "";
  return "pixneg does not start without /proc here: " + probe.err;
#endif
}

// Why the tests that change a child's root or mounts cannot run here, or "".
std::string UnableToIsolate() {
  if (geteuid() != 0) return "a chroot and a mount namespace take root";
  if (!std::string(PIXNEG_EMULATOR).empty()) return "run natively only: the emulator maps names";
  return "";
}

// A link of /proc is what the kernel makes of it, not its text: a
// process's root in another mount namespace, a descriptor of a deleted file
// whose text names a file planted at "NAME (deleted)", and a pipe, whose
// text is no path at all. Each is written as cp and > write it.
TEST_F(AttackTest, MagicLinksAreOpenedNotFollowedByTheirText) {
  if (!UnableToIsolate().empty()) GTEST_SKIP() << UnableToIsolate();
  const std::string hidden = Path("hidden");
  ASSERT_EQ(mkdir(hidden.c_str(), 0755), 0);
  const std::string deleted = Path("deleted.bmp");
  const std::string planted = deleted + " (deleted)";
  WriteFile(planted, kOld);
  int pipeEnds[2];
  // Read without waiting: the child holds the write end open.
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
  // The child: its own mounts, a tmpfs over `hidden`, the deleted file and
  // the pipe's write end open as descriptors 10 and 11; then it waits.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ends with the test, however the test ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ready[0]);
    bool ok = OwnMountNamespace().empty() &&
              mount("tmpfs", hidden.c_str(), "tmpfs", 0, "mode=0755") == 0;
    int file = open(deleted.c_str(), O_RDWR | O_CREAT, 0600);
    ok = ok && file >= 0 && dup2(file, 10) == 10 && unlink(deleted.c_str()) == 0 &&
         dup2(pipeEnds[1], 11) == 11;
    char byte = ok ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  close(pipeEnds[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  const std::string proc = "/proc/" + std::to_string(child);
  if (byte == 'y') {
    struct Case {
      const char* name;
      std::string dst;
    };
    const Case kCases[] = {
        {"the root of another mount namespace", proc + "/root" + hidden + "/out.bmp"},
        {"a descriptor of a deleted file", proc + "/fd/10"},
        {"a descriptor of a pipe", proc + "/fd/11"},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      RunResult run = Pixneg({Path("src.bmp"), c.dst});
      EXPECT_EQ(run.status, 0) << run.err;
    }
    // Written where the child sees them, and only there.
    EXPECT_EQ(ReadFile(proc + "/root" + hidden + "/out.bmp"), want_);
    EXPECT_FALSE(FileExists(hidden + "/out.bmp"));
    EXPECT_EQ(ReadFile(proc + "/fd/10"), want_);
    EXPECT_EQ(ReadFile(planted), kOld);
    std::vector<uint8_t> piped(want_.size() + 1);
    EXPECT_EQ(read(pipeEnds[0], piped.data(), piped.size()), static_cast<ssize_t>(want_.size()));
    piped.resize(want_.size());
    EXPECT_EQ(piped, want_);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(pipeEnds[0]);
  ASSERT_EQ(byte, 'y') << "the child could not make its mounts and descriptors";
}

// A chroot entered without a chdir leaves the working directory outside
// the root: an absolute path walked by hand (it has a link) starts at the
// root the kernel gives "/", never at the working directory's top.
TEST_F(AttackTest, TheWalkStaysInTheProcesssRoot) {
  if (!UnableToIsolate().empty()) GTEST_SKIP() << UnableToIsolate();
  const std::string root = Path("root");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub", (root + "/lnk").c_str()), 0);
  WriteFile(root + "/src.bmp", ReadFile(Path("src.bmp")));
  RunResult run = RunAfter([&] {
    if (chdir(Path("").c_str()) != 0 || chroot(root.c_str()) != 0) {
      return std::string("chroot: ") + std::strerror(errno);
    }
    return std::string();
  }, {"/src.bmp", "/lnk/out.bmp"}, logs_.Path("chroot-err"));
  if (run.status == 127) GTEST_SKIP() << "pixneg cannot run inside a bare chroot (not static)";
  ASSERT_NE(run.status, -1) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(root + "/sub/out.bmp"), want_);
}

// Without /proc (a tmpfs over it in the run's own mount namespace): the
// caller's write-only file is written, in place, as cp writes it; a FIFO
// is waited for, and one renamed over it during the wait ends the run.
TEST_F(AttackTest, WithoutProcFilesAndFifosAreWrittenAsWithIt) {
  if (!UnableToIsolate().empty()) GTEST_SKIP() << UnableToIsolate();
  const std::string unable = UnableWithoutProc(logs_.Path("probe-err"));
  if (!unable.empty()) GTEST_SKIP() << unable;
  const std::string dir = Shared("noproc", 0755, kHer);
  const std::string dst = dir + "/dst.bmp";
  ASSERT_TRUE(AsUser(kHer, [&] {
    WriteFile(dst, kOld);
    return chmod(dst.c_str(), 0200) == 0;
  }));
  const std::string src = Path("src.bmp");
  auto noProcAsHer = [&] {
    std::string failed = HideProc();
    if (failed.empty() && (setgroups(0, nullptr) != 0 || setgid(kHer) != 0 || setuid(kHer) != 0)) {
      failed = std::string("setuid: ") + std::strerror(errno);
    }
    return failed;
  };
  RunResult run = RunAfter(noProcAsHer, {src, dst}, logs_.Path("noproc-err"));
  ASSERT_NE(run.status, -1) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  struct stat st {};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0200u);
  EXPECT_EQ(ReadFile(dst), want_);

  // A FIFO with a reader that comes late is written; one renamed over it
  // while no reader has come ends the run, which does not wait on it.
  const std::string fifo = dir + "/fifo";
  ASSERT_TRUE(AsUser(kHer, [&] { return mkfifo(fifo.c_str(), 0600) == 0; }));
  pid_t reader = fork();
  if (reader == 0) {
    alarm(static_cast<unsigned>(DefaultTimeoutSeconds()));
    usleep(200000);
    int in = open(fifo.c_str(), O_RDONLY);
    std::vector<uint8_t> got(want_.size() + 1);
    ssize_t n = in < 0 ? -1 : read(in, got.data(), got.size());
    _exit(n == static_cast<ssize_t>(want_.size()) ? 0 : 1);
  }
  run = RunAfter(noProcAsHer, {src, fifo}, logs_.Path("noproc-err"));
  int status = 0;
  waitpid(reader, &status, 0);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader did not get the image";
  pid_t swapper = fork();
  if (swapper == 0) {
    usleep(200000);
    bool swapped = AsUser(kHer, [&] {
      const std::string other = dir + "/other";
      return mkfifo(other.c_str(), 0600) == 0 && rename(other.c_str(), fifo.c_str()) == 0;
    });
    _exit(swapped ? 0 : 1);
  }
  run = RunAfter(noProcAsHer, {src, fifo}, logs_.Path("noproc-err"));
  waitpid(swapper, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "pixneg: " + fifo + ": replaced by another process\n");
}

// The unnamed temporary: a run killed at any of its steps before the link
// leaves nothing; a file made under a new destination's name before the
// link is hers; and her file renamed over an existing destination between
// the last check and the exchange gets its name back.
TEST_F(AttackTest, TheUnnamedTemporaryLeavesNothingAndIsNamedOnlyWhole) {
  if (!Unable().empty()) GTEST_SKIP() << Unable();
  struct Case {
    const char* name;
    bool exists;
    FailedCall held;
    enum { kKill, kHerNewFile, kHerSwap } action;
    int status;
    std::string reason;
    std::map<std::string, std::string> left;
    int calls = 1;  // how often the held call is made
  };
  const Case kCases[] = {
      {"killed at the flush", true, Call(SYS_fsync), Case::kKill, -1, "", {{"dst.bmp", "old"}}},
      {"killed while the mode is carried", true, Call(SYS_fchmod), Case::kKill, -1, "",
       {{"dst.bmp", "old"}}},
      {"killed at the link, new destination", false, Call(SYS_linkat), Case::kKill, -1, "", {}},
      {"her file made before the link", false, Call(SYS_linkat), Case::kHerNewFile, 1,
       "created by another process", {{"dst.bmp", "hers"}}},
      {"her file renamed over it before the exchange", true, Call(SYS_renameat2),
       Case::kHerSwap, 1, "replaced by another process", {{"dst.bmp", "hers"}}, 2},
      // Linked straight to its name: no rename, no moment with two names.
      {"a new destination is never renamed", false, Call(SYS_renameat2), Case::kKill, 0, "",
       {{"dst.bmp", "image"}}, 0},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Shared("unnamed" + std::to_string(++n), 0777);
    const std::string dst = dir + "/dst.bmp";
    if (c.exists) WriteFile(dst, kOld);
    int held = 0;
    RunResult run = RunHeld(Command({Path("src.bmp"), dst}), Logged({}), c.held,
                            [&](const struct seccomp_notif& request) {
      if (held++ != 0) return 0;
      // Nothing of the run's has a name in the directory before the link;
      // at the exchange, its temporary name is one.
      std::map<std::string, std::string> now = Contents(dir);
      EXPECT_EQ(now.size(), (c.exists ? 1u : 0u) + (c.action == Case::kHerSwap ? 1u : 0u));
      // Killed, the held call is not made.
      if (c.action == Case::kKill) {
        kill(static_cast<pid_t>(request.pid), SIGKILL);
        return EIO;
      }
      if (c.action == Case::kHerNewFile) {
        EXPECT_TRUE(AsUser(kHer, [&] {
          WriteFile(dst, kHers);
          return true;
        }));
      }
      if (c.action == Case::kHerSwap) {
        EXPECT_TRUE(PutHers(dst));
      }
      return 0;
    });
    // The exchange is made twice: the second gives her file its name back.
    EXPECT_EQ(held, c.calls);
    if (c.status < 0) {
      EXPECT_EQ(run.signal, SIGKILL);
    } else if (c.status == 0) {
      EXPECT_EQ(run.status, 0) << run.err;
    } else {
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.err, "pixneg: " + dst + ": " + c.reason + "\n");
    }
    std::map<std::string, std::string> left = Contents(dir);
    if (left.count("dst.bmp") && left["dst.bmp"] == std::string(want_.begin(), want_.end())) {
      left["dst.bmp"] = "image";
    }
    EXPECT_EQ(left, c.left);
  }
}

// Messages that say what happened: the destination removed during the
// run, the temporary renamed away, a socket put in the destination's place,
// and a directory of the path swapped for a link (followed, as the kernel
// would: not "Not a directory").
TEST_F(AttackTest, WhatAnotherProcessDidIsSaid) {
  if (!Unable().empty()) GTEST_SKIP() << Unable();
  const std::string dir = Shared("said", 0777);
  const std::string dst = dir + "/dst.bmp";
  auto socketAt = [](const std::string& path) {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    bool bound = s >= 0 && bind(s, reinterpret_cast<const struct sockaddr*>(&address),
                                sizeof address) == 0;
    if (s >= 0) close(s);
    return bound;
  };
  struct Case {
    const char* name;
    FailedCall held;
    bool named;  // with the named temporary
    std::function<bool()> act;
    std::string reason;
  };
  const Case kCases[] = {
      {"the destination removed", Call(SYS_fsync), false,
       [&] { return unlink(dst.c_str()) == 0; }, "removed by another process"},
      {"the temporary moved", Call(SYS_fsync), true,
       [&] {
         const std::string temporary = dir + "/" + TemporaryIn(dir, "dst.bmp");
         return rename(temporary.c_str(), (dir + "/moved").c_str()) == 0;
       },
       "temporary file moved by another process"},
      {"a socket put in its place", Call(SYS_openat, 2, O_ACCMODE | O_NOFOLLOW | O_NONBLOCK,
                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK),
       false,
       [&] {
         const std::string sock = dir + "/sock";
         return socketAt(sock) && rename(sock.c_str(), dst.c_str()) == 0;
       },
       "replaced by another process"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(dst, kOld);
    int held = 0;
    RunOptions options = c.named ? WithNamedTemporary({}) : RunOptions{};
    RunResult run = RunHeld(Command({Path("src.bmp"), dst}), Logged(options), c.held,
                            [&](const struct seccomp_notif&) {
      if (held++ == 0) {
        EXPECT_TRUE(c.act());
      }
      return 0;
    });
    EXPECT_EQ(held, 1);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pixneg: " + dst + ": " + c.reason + "\n");
    for (const auto& entry : Contents(dir)) EXPECT_EQ(entry.first.find(".pixneg-"), std::string::npos);
    fs::remove_all(dir);
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  }

  // The walk by hand (openat2 refused): "sub" is a directory at its look
  // and a link to "other" at its open.
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/other").c_str(), 0755), 0);
  RunOptions options;
  options.alsoFail.number = SYS_openat2;
  options.alsoFail.error = ENOSYS;
  int held = 0;
  const uint32_t walk = O_PATH | O_DIRECTORY | O_NOFOLLOW;
  RunResult run = RunHeld(Command({Path("src.bmp"), dir + "/sub/dst.bmp"}), Logged(options),
                          Call(SYS_openat, 2, walk, walk), [&](const struct seccomp_notif& request) {
    if (ChildString(static_cast<pid_t>(request.pid), request.data.args[1]) == "sub" && held++ == 0) {
      EXPECT_EQ(rename((dir + "/sub").c_str(), (dir + "/gone").c_str()), 0);
      EXPECT_EQ(symlink("other", (dir + "/sub").c_str()), 0);
    }
    return 0;
  });
  EXPECT_EQ(held, 1);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(dir + "/other/dst.bmp"), want_);
}

// A seccomp profile that refuses openat2 with EPERM, as container runtimes
// install, costs the run its one-call open and nothing else.
TEST_F(AttackTest, AnOpenat2RefusedWithEpermFallsBack) {
  if (!Unable().empty()) GTEST_SKIP() << Unable();
  for (int error : {ENOSYS, EPERM}) {
    SCOPED_TRACE(std::strerror(error));
    RunOptions options;
    options.fail.number = SYS_openat2;
    options.fail.error = error;
    const std::string dst = Path("fallback.bmp");
    RunResult run = Pixneg({Path("src.bmp"), dst}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dst), want_);
    fs::remove(dst);
  }
}

// A FUSE file system without RENAME_NOREPLACE and RENAME_EXCHANGE
// (bindfs, mounted by the test), and, with the hard link refused there as
// FUSE exFAT refuses it, without links: a new destination is created, an
// existing one replaced, and a file made under a new name is never
// replaced.
TEST_F(AttackTest, FileSystemsWithoutExclusiveRenamesOrLinks) {
  if (!Unable().empty()) GTEST_SKIP() << Unable();
  const std::string under = Shared("fuse-under", 0755);
  const std::string point = Shared("fuse", 0755);
  const std::string mount = "bindfs '" + under + "' '" + point + "' >/dev/null 2>&1";
  if (access("/dev/fuse", R_OK | W_OK) != 0 || std::system(mount.c_str()) != 0) {
    GTEST_SKIP() << "bindfs could not mount a FUSE file system here";
  }
  struct Case {
    const char* name;
    bool exists;
    int linkError;  // linkat's answer, 0 to let it run
  };
  const Case kCases[] = {
      {"new destination, links", false, 0},
      {"new destination, no links", false, EPERM},
      {"existing destination", true, 0},
      {"existing destination, no links", true, EPERM},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dst = point + "/dst.bmp";
    if (c.exists) WriteFile(dst, kOld);
    RunOptions options;
    if (c.linkError != 0) {
      options.fail.number = SYS_linkat;
      options.fail.error = c.linkError;
    }
    RunResult run = Pixneg({Path("src.bmp"), dst}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dst), want_);
    EXPECT_EQ(Contents(point).size(), 1u);
    fs::remove(dst);
  }
  // Her file made under the name just before the exclusive creation of
  // the name (the rename without replacing refuses one made earlier): that
  // creation refuses it.
  const std::string dst = point + "/dst.bmp";
  RunOptions options;
  options.alsoFail.number = SYS_linkat;
  options.alsoFail.error = EPERM;
  int held = 0;
  RunResult run = RunHeld(Command({Path("src.bmp"), dst}), Logged(options),
                          Call(SYS_openat, 2, O_CREAT | O_EXCL, O_CREAT | O_EXCL),
                          [&](const struct seccomp_notif& request) {
    const std::string name = ChildString(static_cast<pid_t>(request.pid), request.data.args[1]);
    if (name == "dst.bmp" && held++ == 0) {
      WriteFile(dst, kHers);
    }
    return 0;
  });
  EXPECT_EQ(held, 1);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "pixneg: " + dst + ": created by another process\n");
  EXPECT_EQ(ReadFile(dst), kHers);
  EXPECT_EQ(Contents(point).size(), 1u);
  const std::string unmount = "fusermount -u '" + point + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(unmount.c_str()), 0);
}

// The locating code against the kernel's own answers: descriptor names of
// two digits, with and without /proc; links counted across the texts of
// links, 39, 40 and 41 of them, judged as an open by the kernel judges
// them; names directly under "/", also reached through a link; a trailing
// slash; and the clauses of the sticky rule that the other test leaves: a
// sticky directory that only its group may write, and a link whose group,
// not owner, is the directory's.
TEST_F(AttackTest, NamesAreLocatedAsTheKernelLocatesThem) {
  if (!UnableToIsolate().empty()) GTEST_SKIP() << UnableToIsolate();
  const std::string src = Path("src.bmp");
  const std::string image(want_.begin(), want_.end());
  auto text = [](const std::string& path) {
    const std::vector<uint8_t> bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
  };
  // Descriptor 12, open for appending on `path`, in the run.
  auto descriptor12 = [](const std::string& path, bool noProc) {
    return [path, noProc] {
      std::string failed = noProc ? HideProc() : "";
      int fd = open(path.c_str(), O_WRONLY | O_APPEND);
      if (failed.empty() && (fd < 0 || dup2(fd, 12) != 12)) failed = "descriptor 12 not opened";
      return failed;
    };
  };
  struct Case {
    const char* name;
    std::string dst;
    bool noProc;
    std::string out;     // the file descriptor 12 is open on
    std::string expect;  // what `out` then holds
    std::string err;     // the tail of the message, "" for success
  };
  const std::string appended = Path("appended");
  const Case kDescriptors[] = {
      {"/dev/fd/12", "/dev/fd/12", false, appended, "head" + image, ""},
      {"/proc/self/fd/12", "/proc/self/fd/12", false, appended, "head" + image, ""},
      {"/dev/fd/12 without /proc", "/dev/fd/12", true, appended, "head" + image, ""},
      {"/proc/self/fd/12 without /proc", "/proc/self/fd/12", true, appended, "head",
       ": No such file or directory\n"},
  };
  const std::string unable = UnableWithoutProc(logs_.Path("probe-err"));
  for (const Case& c : kDescriptors) {
    SCOPED_TRACE(c.name);
    if (c.noProc && !unable.empty()) {
      std::cout << "not run: " << c.name << " (" << unable << ")\n";
      continue;
    }
    WriteFile(appended, {'h', 'e', 'a', 'd'});
    RunResult run = RunAfter(descriptor12(appended, c.noProc), {src, c.dst}, logs_.Path("err"));
    ASSERT_NE(run.status, -1) << run.err;
    EXPECT_EQ(run.status, c.err.empty() ? 0 : 1) << run.err;
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, "pixneg: " + c.dst + c.err);
    }
    EXPECT_EQ(text(c.out), c.expect);
  }

  // Links: each hop "sK/lK+1" goes through a link to "." as well, so that
  // the count runs across the links in the texts.
  for (int total : {39, 40, 41}) {
    SCOPED_TRACE(std::to_string(total) + " links");
    const std::string dir = Path("chain" + std::to_string(total));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteFile(dir + "/f", kOld);
    int made = 0;
    int hop = 0;
    std::string next = "l0";
    while (made < total) {
      const std::string link = dir + "/" + next;
      const std::string following = "l" + std::to_string(++hop);
      if (total - made >= 3) {
        const std::string self = "s" + std::to_string(hop);
        ASSERT_EQ(symlink(".", (dir + "/" + self).c_str()), 0);
        ASSERT_EQ(symlink((self + "/" + following).c_str(), link.c_str()), 0);
        made += 2;
      } else {
        ASSERT_EQ(symlink(total - made == 1 ? "f" : following.c_str(), link.c_str()), 0);
        made += 1;
      }
      next = following;
    }
    const std::string dst = dir + "/l0";
    int kernel = open(dst.c_str(), O_WRONLY);
    const int kernelErrno = errno;
    if (kernel >= 0) close(kernel);
    RunResult run = Pixneg({src, dst});
    if (kernel >= 0) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(ReadFile(dir + "/f"), want_);
    } else {
      EXPECT_EQ(run.err, "pixneg: " + dst + ": " + std::strerror(kernelErrno) + "\n");
      EXPECT_EQ(ReadFile(dir + "/f"), kOld);
    }
    EXPECT_EQ(kernel >= 0, total <= 40);
  }

  // Directly under "/", by its name and through a link to "/".
  const std::string top = "pixneg-test-" + std::to_string(getpid()) + ".bmp";
  ASSERT_EQ(symlink("/", Path("to-root").c_str()), 0);
  for (const std::string& dst : {"/" + top, Path("to-root/") + top}) {
    SCOPED_TRACE(dst);
    RunResult run = Pixneg({src, dst});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile("/" + top), want_);
    unlink(("/" + top).c_str());
  }

  // A trailing slash: what the kernel says of the name.
  WriteFile(Path("plain"), kOld);
  ASSERT_EQ(mkdir(Path("adir").c_str(), 0755), 0);
  for (const auto& [dst, reason] : {std::pair<std::string, int>{Path("plain/"), ENOTDIR},
                                    std::pair<std::string, int>{Path("adir/"), EISDIR}}) {
    SCOPED_TRACE(dst);
    RunResult run = Pixneg({src, dst});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "pixneg: " + dst + ": " + std::strerror(reason) + "\n");
  }
  EXPECT_EQ(ReadFile(Path("plain")), kOld);

  // Her link in a sticky directory of root's that only her group may
  // write (followed: the rule is for directories all may write), and in a
  // sticky one all may write whose group is hers (refused: the rule asks
  // for the link's owner, not its group).
  const std::string target = Path("sticky-target.bmp");
  for (const auto& [mode, followed] : {std::pair<mode_t, bool>{01770, true},
                                       std::pair<mode_t, bool>{01777, false}}) {
    SCOPED_TRACE(mode);
    const std::string dir = Path("sticky" + std::to_string(mode));
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), 0, kHer), 0);
    ASSERT_EQ(chmod(dir.c_str(), mode), 0);
    WriteFile(target, kOld);
    const std::string link = dir + "/her-link";
    ASSERT_TRUE(AsUser(kHer, [&] { return symlink(target.c_str(), link.c_str()) == 0; }));
    RunResult run = Pixneg({src, link});
    if (followed) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(ReadFile(target), want_);
    } else {
      EXPECT_EQ(run.err, "pixneg: " + link +
                             ": symbolic link in a sticky directory not followed: owned by another "
                             "user\n");
      EXPECT_EQ(ReadFile(target), kOld);
    }
  }
}

}  // namespace
#endif
