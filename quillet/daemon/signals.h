// The signals the daemon takes (SIGINT, SIGTERM, SIGHUP, and those it
// forwards to an exec child: SIGUSR1, SIGUSR2, SIGQUIT, SIGWINCH): blocked in every
// thread from the start of main and taken by one waiter thread, which
// routes them by the phase the daemon is in:
//
//   start-up (from the waiter's start until the run loop takes over): a
//     stop (SIGINT, SIGTERM) ends the daemon at once with status 0, whatever
//     start-up is waiting for (a settings file, a backend that does not
//     answer); a SIGHUP is kept for the run loop, which then reloads;
//   by default (a one-time run, -check-config): a stop ends the process as
//     the signal's default action would; SIGHUP is ignored;
//   the run loop: every signal goes to its channels.
//
// A forwarded signal goes to the forwarder once the run loop has set one
// (ForwardSignalsTo); without one it does what its default action does
// (SIGWINCH nothing, the others end the process by the signal).
//
// Either way out goes through daemon/process/process_end.h. Thread-safe.
#pragma once

#include <signal.h>

#include <functional>

#include "daemon/channels.h"

namespace quillet::daemon {

sigset_t HandledSignals();

// Blocks the handled signals in the calling thread. Call it before any other
// thread starts, so that every thread inherits the mask and only the waiter
// ever takes them.
void BlockHandledSignals();

// Starts the waiter thread, in the start-up phase, or by default when
// by_default is true. Once per process; it lives until the process ends.
void StartSignalWaiter(bool by_default);

// Work a stop during start-up does before the process ends (ending the
// metrics endpoints' answers under way); empty for none.
void OnStartUpStop(std::function<void()> stopping);

// Enters the default phase.
void EndBySignals();

// Enters the run loop's phase: signals go to channels, a SIGHUP kept since
// start-up first. channels must live until the process ends.
void SignalsTo(Channels& channels);

// From now on SIGUSR1, SIGUSR2, SIGQUIT and SIGWINCH go to forward, and
// with hangup SIGHUP too (besides asking for a reload). forward must not
// block and must live until the process ends.
void ForwardSignalsTo(std::function<void(int)> forward, bool hangup);

// The signal's description in log lines: "interrupt", "terminated", ...
const char* SignalDescription(int sig);

}  // namespace quillet::daemon
