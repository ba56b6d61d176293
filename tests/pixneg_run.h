// SPDX-License-Identifier: MIT
// pixneg_run.h - how the end-to-end tests start the pixneg under test: the
// binary the build names, through the emulator of a cross build, with its
// standard output and error kept in a directory of the test's.
#ifndef PIXNEG_TESTS_PIXNEG_RUN_H_
#define PIXNEG_TESTS_PIXNEG_RUN_H_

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

#endif  // PIXNEG_TESTS_PIXNEG_RUN_H_
