// SPDX-License-Identifier: MIT
// signals_windows.cpp - Ctrl-C, Ctrl-Break and a closed console on
// Windows: the console's handler, which leaves the guarded temporary
// (guarded_windows.cpp) to the main thread.
#include <windows.h>

#include "guarded.h"
#include "replace.h"

namespace {

// Ctrl-C, Ctrl-Break, a closed console window, a log-off or a shutdown.
// The temporary is open without delete sharing, so this thread cannot
// remove it: while it exists, the main thread is left to finish the write
// it is in, remove the temporary instead of moving it, and end the run
// (guarded_windows.cpp); this thread waits for that. Once the destination
// is replaced the break is taken as handled, and the run ends as it
// succeeded. Without a temporary the system's own handler, the next one,
// ends the run at once.
BOOL WINAPI RemoveTemporaryOnBreak(DWORD) {
  switch (TakeBreak()) {
    case BreakAnswer::kHandled: return TRUE;
    case BreakAnswer::kPassOn: return FALSE;
    case BreakAnswer::kWait: break;
  }
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

// A process started with Ctrl-C disabled (a new process group, or
// `start /b`) gets no Ctrl-C event, and keeps it so.
void PrepareSignals() { SetConsoleCtrlHandler(RemoveTemporaryOnBreak, TRUE); }

