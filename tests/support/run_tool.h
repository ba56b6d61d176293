// SPDX-License-Identifier: MIT
// run_tool.h - runs a program as a test's child, without a shell: standard
// input from the null device, standard output and error into files, and
// optional resource limits (POSIX only). run_tool.cpp holds a POSIX and a
// Windows implementation of the same calls.
#ifndef PIXNEG_TESTS_SUPPORT_RUN_TOOL_H_
#define PIXNEG_TESTS_SUPPORT_RUN_TOOL_H_

#include <cstdint>
#include <string>
#include <vector>

// A system call made to fail in the child (Linux only): a seccomp filter,
// installed between the fork and the exec, answers it with `error` instead
// of running it, when its argument number `argument` (0 to 5, or -1 for any
// call) masked with `mask` equals `value`. The tool is linked statically
// (except in the sanitizer build), so no preloaded library could stand in
// for its calls; the filter also meets a dynamic loader's calls.
// With `hold`, the call is neither failed nor run but held until the test
// answers it through RunningTool::listener (SECCOMP_RET_USER_NOTIF), so
// that a test can look at the child's files at that very step.
struct FailedCall {
  long number = -1;  // the system call's number (SYS_fsync ...), -1 for none
  int error = 0;
  bool hold = false;
  int argument = -1;
  uint32_t mask = 0xFFFFFFFFu;  // of the argument's low 32 bits
  uint32_t value = 0;
};

// How long a run may take: 10 seconds, ample for any image the tests
// write; 120 under an emulator (qemu-user, Wine), which runs the tool many
// times slower.
int DefaultTimeoutSeconds();

struct RunOptions {
  std::string outPath;        // standard output goes here
  std::string errPath;        // standard error goes here
  uint64_t addressSpace = 0;  // RLIMIT_AS in bytes, 0 for none
  uint64_t fileSize = 0;      // RLIMIT_FSIZE in bytes, 0 for none
  int user = -1;              // run as this user and group id, -1: as the caller
  // With `user`, the child's supplementary groups: only these (none by
  // default), never the caller's, so that root's groups do not come along.
  std::vector<int> groups;
  std::vector<int> ignored;   // signals ignored in the child, as nohup leaves SIGHUP
  FailedCall fail;            // POSIX: a system call that fails
  FailedCall alsoFail;        // POSIX: a second one that fails, never held
  bool appendOut = false;     // standard output opened for appending (>>)
  // POSIX: standard input is this descriptor of the test's (a pipe, a
  // socket, a file), not the null device; the test keeps its own.
  int inDescriptor = -1;
  // POSIX: standard output is a pipe whose reading end is closed, as in a
  // pipeline whose reader has gone (`| head -1`); outPath is not used.
  bool closedPipeOut = false;
  // A child still running after this long is killed and the run reported
  // as timed out, so that a hang fails a test in seconds, not at ctest's
  // limit. 0 for no limit.
  int timeoutSeconds = DefaultTimeoutSeconds();
};

// How a run ended, and what it printed.
struct RunResult {
  int status = -1;  // the exit status, -1 when a signal ended it
  int signal = 0;   // the signal that ended it, 0 when it exited
  bool timedOut = false;  // killed after RunOptions::timeoutSeconds
  std::string out;
  std::string err;
};

// A child that has been started and not yet waited for.
struct RunningTool {
  int64_t id = -1;  // the process id
  void* handle = nullptr;  // Windows: the process handle that FinishTool waits on
  int listener = -1;  // a held call's seccomp listener, closed by FinishTool
  RunOptions options;
};

// The command that runs `program`: the words of `emulator` (space-separated,
// empty for none), then the program. Cross builds run it under an emulator.
std::vector<std::string> ToolCommand(const std::string& emulator, const std::string& program);

// Starts `argv` (argv[0] is the program's path). Every signal has its
// default action in the child and none is blocked. id is -1 if it failed,
// and on Windows when a limit or a user is asked for, which it cannot give.
RunningTool StartTool(const std::vector<std::string>& argv, const RunOptions& options);

// Waits for the child to end, at most its timeout, and collects what it
// wrote.
RunResult FinishTool(const RunningTool& tool);

// StartTool, then FinishTool.
RunResult RunTool(const std::vector<std::string>& argv, const RunOptions& options);

#endif  // PIXNEG_TESTS_SUPPORT_RUN_TOOL_H_
