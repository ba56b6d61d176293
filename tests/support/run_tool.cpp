// run_tool.cpp - the POSIX implementation: fork, then in the child only
// async-signal-safe calls (open, dup2, setrlimit, sigaction, exec).
#include "run_tool.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

}  // namespace

std::vector<std::string> ToolCommand(const std::string& emulator, const std::string& program) {
  std::vector<std::string> command;
  std::istringstream words(emulator);
  for (std::string word; words >> word;) command.push_back(word);
  command.push_back(program);
  return command;
}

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
  if (!tool.options.outPath.empty()) result.out = ReadText(tool.options.outPath);
  if (!tool.options.errPath.empty()) result.err = ReadText(tool.options.errPath);
  return result;
}

RunResult RunTool(const std::vector<std::string>& argv, const RunOptions& options) {
  return FinishTool(StartTool(argv, options));
}
