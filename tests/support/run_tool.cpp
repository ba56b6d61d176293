// SPDX-License-Identifier: MIT
// run_tool.cpp - starts a child without a shell. On POSIX: fork, then in
// the child only async-signal-safe calls (open, dup2, setrlimit, sigaction,
// exec). On Windows: CreateProcessW with a command line quoted so that the
// child's C runtime splits it back into the same words, and inheritable
// handles for the three standard streams.
#include "run_tool.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#if defined(__linux__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#endif
#endif

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `result` with what the child wrote.
RunResult Collected(const RunningTool& tool, RunResult result) {
  if (!tool.options.outPath.empty()) result.out = ReadText(tool.options.outPath);
  if (!tool.options.errPath.empty()) result.err = ReadText(tool.options.errPath);
  return result;
}

#ifndef _WIN32

void Redirect(const char* path, int flags, int target) {
  int fd = open(path, flags, 0666);
  if (fd < 0 || dup2(fd, target) < 0) _exit(126);
  close(fd);
}

void Limit(int resource, uint64_t bytes) {
  if (bytes == 0) return;
  struct rlimit limit {};
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  limit.rlim_max = static_cast<rlim_t>(bytes);
  if (setrlimit(resource, &limit) != 0) _exit(126);
}

void CloseFrom(int first) {
#if defined(__linux__) && defined(SYS_close_range)
  if (syscall(SYS_close_range, first, ~0u, 0) == 0) return;
#endif
  for (int fd = first; fd < 1024; ++fd) close(fd);
}

#if defined(__linux__)
#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__powerpc__) && !defined(__powerpc64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_PPC;
#else
constexpr uint32_t kAuditArch = 0;
#endif

// The low 32 bits of argument `i`, where the kernel's record holds them.
constexpr uint32_t ArgumentOffset(int i) {
  return static_cast<uint32_t>(offsetof(struct seccomp_data, args)) +
         static_cast<uint32_t>(i) * 8u +
         (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4u : 0u);
}

// Sends descriptor `fd` over the socket `channel`.
bool SendDescriptor(int channel, int fd) {
  char byte = 0;
  struct iovec data = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr message {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return sendmsg(channel, &message, 0) == 1;
}

// The descriptor sent over `channel`, or -1 when the child sent none.
int ReceiveDescriptor(int channel) {
  char byte = 0;
  struct iovec data = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr message {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// Installs the filter for `fail`; only plain system calls, as the child of
// a fork may make. A held call's listener goes to the parent over
// `channel`.
void FailCall(const FailedCall& fail, int channel) {
  if (fail.number < 0) return;
  if (kAuditArch == 0) _exit(126);
  const uint32_t errorReturn =
      fail.hold ? SECCOMP_RET_USER_NOTIF
                : SECCOMP_RET_ERRNO | (static_cast<uint32_t>(fail.error) & SECCOMP_RET_DATA);
  const bool anyArgument = fail.argument < 0;
  // A call of another architecture's numbering is let through; the call
  // chosen fails when its argument matches, or always.
  struct sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(offsetof(struct seccomp_data, arch))),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(offsetof(struct seccomp_data, nr))),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(fail.number), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
               anyArgument ? static_cast<uint32_t>(offsetof(struct seccomp_data, nr))
                           : ArgumentOffset(fail.argument)),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, anyArgument ? 0u : fail.mask),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, anyArgument ? 0u : fail.value, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, errorReturn),
  };
  struct sock_fprog filter {};
  filter.len = static_cast<unsigned short>(sizeof program / sizeof program[0]);
  filter.filter = program;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(126);
  if (!fail.hold) {
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) _exit(126);
    return;
  }
  long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                          SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
  if (listener < 0 || !SendDescriptor(channel, static_cast<int>(listener))) _exit(126);
  close(static_cast<int>(listener));
  close(channel);
}
#else
void FailCall(const FailedCall& fail, int) {
  if (fail.number >= 0) _exit(126);
}
int ReceiveDescriptor(int) { return -1; }
#endif

#endif

}  // namespace

int DefaultTimeoutSeconds() {
#ifdef PIXNEG_EMULATED
  return 120;
#else
  return 10;
#endif
}

std::vector<std::string> ToolCommand(const std::string& emulator, const std::string& program) {
  std::vector<std::string> command;
  std::istringstream words(emulator);
  for (std::string word; words >> word;) command.push_back(word);
  command.push_back(program);
  return command;
}

#ifndef _WIN32

RunningTool StartTool(const std::vector<std::string>& argv, const RunOptions& options) {
  RunningTool tool;
  tool.options = options;
  // Everything the child needs is made before the fork.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* out = options.outPath.empty() ? "/dev/null" : options.outPath.c_str();
  const char* err = options.errPath.empty() ? "/dev/null" : options.errPath.c_str();
  std::vector<gid_t> groups(options.groups.begin(), options.groups.end());

  // A held call's listener comes back from the child over this pair.
  int channel[2] = {-1, -1};
  const bool hold = options.fail.number >= 0 && options.fail.hold;
  if (hold && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return tool;

  pid_t pid = fork();
  if (pid < 0) {
    if (hold) {
      close(channel[0]);
      close(channel[1]);
    }
    return tool;
  }
  if (pid == 0) {
    if (options.inDescriptor >= 0) {
      if (dup2(options.inDescriptor, STDIN_FILENO) < 0) _exit(126);
    } else {
      Redirect("/dev/null", O_RDONLY, STDIN_FILENO);
    }
    Redirect(out, O_WRONLY | O_CREAT | (options.appendOut ? O_APPEND : O_TRUNC), STDOUT_FILENO);
    Redirect(err, O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
    if (options.closedPipeOut) {
      int ends[2];
      if (pipe(ends) != 0 || close(ends[0]) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) _exit(126);
    }
    // Nothing of the test's reaches the child: its descriptors are numbered
    // as in a run from a shell, from 3.
    if (hold) {
      // The channel's end is kept as descriptor 3 until the filter is in.
      if (dup2(channel[1], 3) < 0) _exit(126);
      channel[1] = 3;
      CloseFrom(4);
    } else {
      CloseFrom(3);
    }
    Limit(RLIMIT_AS, options.addressSpace);
    Limit(RLIMIT_FSIZE, options.fileSize);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int s = 1; s < NSIG; ++s) sigaction(s, &standard, nullptr);
    for (int s : options.ignored) std::signal(s, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.user >= 0) {
      // setgid and setuid leave the supplementary groups as they were: a
      // child of root would keep root's. Only root may set them; anyone
      // else's child keeps its own, which are that user's.
      if (geteuid() == 0 && setgroups(groups.size(), groups.data()) != 0) _exit(126);
      if (setgid(static_cast<gid_t>(options.user)) != 0 ||
          setuid(static_cast<uid_t>(options.user)) != 0) {
        _exit(126);
      }
    }
    // Last, so that the filter sees only the program's own calls.
    FailCall(options.fail, channel[1]);
    FailedCall also = options.alsoFail;
    also.hold = false;
    FailCall(also, -1);
    execv(args[0], args.data());
    _exit(127);
  }
  tool.id = pid;
  if (hold) {
    close(channel[1]);
    tool.listener = ReceiveDescriptor(channel[0]);
    close(channel[0]);
  }
  return tool;
}

RunResult FinishTool(const RunningTool& tool) {
  RunResult result;
  if (tool.id < 0) return result;
  if (tool.listener >= 0) close(tool.listener);
  int raw = 0;
  // Polled, so that a child that hangs is ended at its timeout; the
  // interval decides only how soon a finished child is seen.
  const struct timespec interval = {0, 2000000};
  long waited = 0;
  const long limit = static_cast<long>(tool.options.timeoutSeconds) * 500;
  for (;;) {
    pid_t got = waitpid(static_cast<pid_t>(tool.id), &raw, WNOHANG);
    if (got < 0 && errno != EINTR) return result;
    if (got > 0) break;
    if (limit > 0 && ++waited > limit) {
      kill(static_cast<pid_t>(tool.id), SIGKILL);
      while (waitpid(static_cast<pid_t>(tool.id), &raw, 0) < 0 && errno == EINTR) {
      }
      result.timedOut = true;
      break;
    }
    nanosleep(&interval, nullptr);
  }
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
  return Collected(tool, result);
}

#else

namespace {

// The command line that the child's C runtime splits back into `argv`:
// a word with no blank or quote goes as it is, any other is quoted, with
// its quotes escaped by a backslash and the backslashes before a quote
// (one of the word's, or the closing one) doubled; other backslashes are
// taken literally.
std::wstring QuotedCommandLine(const std::vector<std::wstring>& argv) {
  std::wstring line;
  for (const std::wstring& word : argv) {
    if (!line.empty()) line += L' ';
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += word;
      continue;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : word) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      size_t copies = c == L'"' ? 2 * backslashes + 1 : backslashes;
      line.append(copies, L'\\');
      line += c;
      backslashes = 0;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
  }
  return line;
}

// Text in the code page of the narrow C calls, which is how the child's
// runtime turns its command line back into bytes.
std::wstring Wide(const std::string& text) {
  int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], n);
  wide.resize(static_cast<size_t>(n - 1));
  return wide;
}

// An inheritable handle on `path`: read from an existing file, or a file
// created empty for writing.
HANDLE OpenInherited(const std::wstring& path, bool write) {
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void CloseIfOpen(HANDLE handle) {
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

}  // namespace

RunningTool StartTool(const std::vector<std::string>& argv, const RunOptions& options) {
  RunningTool tool;
  tool.options = options;
  // Windows has no resource limits or user ids to give a child.
  if (argv.empty() || options.addressSpace != 0 || options.fileSize != 0 || options.user >= 0 ||
      options.fail.number >= 0 || options.alsoFail.number >= 0 || !options.ignored.empty() ||
      options.appendOut || options.closedPipeOut || options.inDescriptor >= 0) {
    return tool;
  }
  std::vector<std::wstring> words(argv.size());
  std::transform(argv.begin(), argv.end(), words.begin(), Wide);
  std::wstring line = QuotedCommandLine(words);
  HANDLE in = OpenInherited(L"NUL", false);
  HANDLE out = OpenInherited(options.outPath.empty() ? L"NUL" : Wide(options.outPath), true);
  HANDLE err = OpenInherited(options.errPath.empty() ? L"NUL" : Wide(options.errPath), true);
  if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    // The program's path is given apart from the line, so that no search
    // along PATH decides what runs.
    if (CreateProcessW(words[0].c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                       nullptr, &startup, &process)) {
      CloseHandle(process.hThread);
      tool.id = static_cast<int64_t>(process.dwProcessId);
      tool.handle = process.hProcess;
    }
  }
  CloseIfOpen(in);
  CloseIfOpen(out);
  CloseIfOpen(err);
  return tool;
}

RunResult FinishTool(const RunningTool& tool) {
  RunResult result;
  if (tool.id < 0) return result;
  HANDLE process = tool.handle;
  DWORD code = 0;
  DWORD limit = tool.options.timeoutSeconds > 0
                    ? static_cast<DWORD>(tool.options.timeoutSeconds) * 1000u
                    : INFINITE;
  if (WaitForSingleObject(process, limit) == WAIT_TIMEOUT) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    result.timedOut = true;
  }
  bool ended = GetExitCodeProcess(process, &code) != 0;
  CloseHandle(process);
  if (!ended) return result;
  // The whole 32 bits: an NTSTATUS such as STATUS_CONTROL_C_EXIT reads as
  // a negative number, as cmd shows it.
  result.status = static_cast<int>(code);
  return Collected(tool, result);
}

#endif

RunResult RunTool(const std::vector<std::string>& argv, const RunOptions& options) {
  return FinishTool(StartTool(argv, options));
}
