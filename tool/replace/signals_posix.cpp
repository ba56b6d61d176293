// SPDX-License-Identifier: MIT
// signals_posix.cpp - the cleanup signals on POSIX: their handler, which
// removes the guarded temporary (guarded_posix.cpp) and ends the run as the
// signal would have.
#include <csignal>

#include "guarded.h"
#include "replace.h"

namespace {

extern "C" {
static void RemoveTemporaryAndResignal(int signalNumber) {
  RemoveGuardedFromHandler();
  // The default action, once the handler returns and the signal is
  // unblocked, ends the run with the status the caller expects for it.
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}
}

}  // namespace

void PrepareSignals() {
  // A write beyond RLIMIT_FSIZE then fails with EFBIG, as on a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = RemoveTemporaryAndResignal;
  sigemptyset(&action.sa_mask);
  for (int s : kCleanupSignals) sigaddset(&action.sa_mask, s);
  for (int s : kCleanupSignals) {
    struct sigaction old {};
    // nohup and background jobs start with some ignored: keep them so.
    if (sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

