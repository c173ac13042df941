// The signals the daemon takes (SIGINT, SIGTERM, SIGHUP): blocked in every
// thread from the start of main and taken by one waiter thread.
#pragma once

#include <signal.h>

#include <functional>

namespace quillet::daemon {

sigset_t HandledSignals();

// Blocks the handled signals in the calling thread. Call it before any other
// thread starts, so that every thread inherits the mask and only the waiter
// ever takes them.
void BlockHandledSignals();

// Starts the thread that takes the handled signals and hands each to
// deliver. It lives until the process ends (daemon/process/process_end.h).
void StartSignalWaiter(std::function<void(int)> deliver);

// The signal's description in log lines: "interrupt", "terminated", ...
const char* SignalDescription(int sig);

}  // namespace quillet::daemon
