// SPDX-License-Identifier: MIT
// pixneg_run.h - how the end-to-end tests start the pixneg under test: the
// binary the build names, through the emulator of a cross build, with its
// standard output and error kept in a directory of the test's.
#ifndef PIXNEG_TESTS_PIXNEG_RUN_H_
#define PIXNEG_TESTS_PIXNEG_RUN_H_

#ifdef __linux__
#include <fcntl.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "bmp_builder.h"
#include "run_tool.h"

#ifndef PIXNEG_EXE
#error "PIXNEG_EXE must name the pixneg binary"
#endif
#ifndef PIXNEG_EMULATOR
#define PIXNEG_EMULATOR ""
#endif

// The command that runs pixneg with `args`.
inline std::vector<std::string> PixnegCommand(const std::vector<std::string>& args) {
  std::vector<std::string> command = ToolCommand(PIXNEG_EMULATOR, PIXNEG_EXE);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// `options` with standard output and error written into `logs`, outside the
// directory that a test looks at.
inline RunOptions LoggedTo(const TempDir& logs, RunOptions options) {
  options.outPath = logs.Path("stdout");
  options.errPath = logs.Path("stderr");
  return options;
}

// Why a run cannot be made to use the named temporary here, or "": the
// seccomp filter that refuses O_TMPFILE would act on an emulator's calls,
// with the guest's numbers.
inline std::string NamedTemporaryUnavailable() {
#if defined(__linux__) && defined(__O_TMPFILE)
  if (std::string(PIXNEG_EMULATOR).empty()) return "";
  return "the named temporary is made where O_TMPFILE is refused, which the seccomp seam "
         "cannot do under an emulator";
#else
  return "the named temporary is made where O_TMPFILE is refused, which only Linux's seccomp "
         "seam can do";
#endif
}

// `options` with the unnamed temporary (O_TMPFILE) refused as a file
// system without it refuses it, so that the run makes the named temporary
// `.NAME.pixneg-XXXXXX` that the case is about. Linux only (a seccomp
// filter: RunOptions::alsoFail, or `fail` when that is taken); unchanged
// where NamedTemporaryUnavailable says why.
inline RunOptions WithNamedTemporary(RunOptions options) {
#if defined(__linux__) && defined(__O_TMPFILE)
  if (!NamedTemporaryUnavailable().empty()) return options;
  FailedCall call;
  call.number = SYS_openat;
  call.error = EOPNOTSUPP;
  call.argument = 2;
  call.mask = __O_TMPFILE;
  call.value = __O_TMPFILE;
  (options.alsoFail.number < 0 ? options.alsoFail : options.fail) = call;
#endif
  return options;
}

#endif  // PIXNEG_TESTS_PIXNEG_RUN_H_
