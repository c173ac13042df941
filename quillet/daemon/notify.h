// The daemon's side of systemd's service protocol (sd_notify): readiness,
// reloads, stopping, a status line, and the watchdog.
//
// Every call is a no-op when the service manager gave no NOTIFY_SOCKET, so
// the daemon calls them unconditionally. All functions are thread-safe.
//
// When the daemon is ready:
//   -onetime   after its one pass (just before it exits);
//   -interval  after the first pass over every resource;
//   -watch     after the first render of every resource (each resource's
//              first wait returns at once, then it renders).
// A reload sends RELOADING=1, then READY=1 once the new configuration runs,
// or once it failed to load and the old one goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace quillet::daemon {

void NotifyReady(std::string_view status);
void NotifyReloading();
void NotifyStopping();
void NotifyStatus(std::string_view status);

// The watchdog pinger: WATCHDOG=1 every half of WATCHDOG_USEC, but only
// while the run loop is alive. Alive means the loop answers: before each
// ping the pinger posts a probe into the run loop (probe, supplied by the
// loop's owner) and pings only when the probe posted one period earlier has
// been answered (Answered, called by the loop when it takes the probe). A
// loop stuck on anything, or a probe that blocks because the loop does not
// read, stops the pings, and systemd acts.
//
// Started once by the run loop and never destroyed: its thread lives until
// the process ends (daemon/process/process_end.h).
class Watchdog {
 public:
  // A running pinger when the manager wants one (WATCHDOG_USEC a positive
  // number, WATCHDOG_PID ours or unset); null otherwise.
  static Watchdog* StartIfEnabled(std::function<void()> probe);

  // The run loop took a probe.
  void Answered();

  std::chrono::microseconds period() const { return period_; }

 private:
  Watchdog(std::function<void()> probe, std::chrono::microseconds period)
      : probe_(std::move(probe)), period_(period) {}
  void Run();

  const std::function<void()> probe_;
  const std::chrono::microseconds period_;  // half of WATCHDOG_USEC
  std::atomic<bool> answered_{false};
};

}  // namespace quillet::daemon
