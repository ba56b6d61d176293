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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

#endif

}  // namespace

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

  pid_t pid = fork();
  if (pid < 0) return tool;
  if (pid == 0) {
    Redirect("/dev/null", O_RDONLY, STDIN_FILENO);
    Redirect(out, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
    Redirect(err, O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
    Limit(RLIMIT_AS, options.addressSpace);
    Limit(RLIMIT_FSIZE, options.fileSize);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int s = 1; s < NSIG; ++s) sigaction(s, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.user >= 0) {
      if (setgid(static_cast<gid_t>(options.user)) != 0 ||
          setuid(static_cast<uid_t>(options.user)) != 0) {
        _exit(126);
      }
    }
    execv(args[0], args.data());
    _exit(127);
  }
  tool.id = pid;
  return tool;
}

RunResult FinishTool(const RunningTool& tool) {
  RunResult result;
  if (tool.id < 0) return result;
  int raw = 0;
  while (waitpid(static_cast<pid_t>(tool.id), &raw, 0) < 0) {
    if (errno != EINTR) return result;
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
  if (argv.empty() || options.addressSpace != 0 || options.fileSize != 0 || options.user >= 0) {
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
  bool ended = WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 &&
               GetExitCodeProcess(process, &code);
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
