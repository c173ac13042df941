/*
 * One detached thread waits for the handled signals and passes each to a process-wide router,
 * which acts on the current phase and on the callbacks set so far. The other threads change that
 * phase and those callbacks through the free functions below. One mutex orders the two sides, so a
 * signal is routed wholly before or wholly after a change. The signals must be blocked before the
 * waiter starts, since sigwait needs them pending.
 */
#include "daemon/signals.h"

#include <pthread.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "daemon/notify.h"
#include "daemon/process/process_end.h"
#include "log/log.h"

namespace quillet::daemon {
namespace {

// The signals only an exec child has a use for.
bool Forwarded(int sig) {
  return sig == SIGUSR1 || sig == SIGUSR2 || sig == SIGQUIT || sig == SIGWINCH;
}

// Where the waiter sends each signal. Process-wide, never destroyed: the
// waiter uses it until the process ends.
class Router {
 public:
  static Router& Get() {
    static Router& router = *new Router;
    return router;
  }

  // Runs on the waiter thread and holds mu_ during the callbacks too. A callback that called back
  // into the router would deadlock, as the mutex is not recursive.
  void Take(int sig) {
    std::unique_lock lock(mu_);
    // Tested before the phase, so SIGUSR1 with no forwarder ends the process even during start-up.
    if (Forwarded(sig)) {
      if (forward_) {
        forward_(sig);
      } else if (sig != SIGWINCH) {
        ExitBySignal(sig);
      }
      return;
    }
    switch (phase_) {
      case Phase::kRunLoop:
        if (sig == SIGHUP && forwardHangup_ && forward_) forward_(sig);
        channels_->DeliverSignal(sig);
        return;
      case Phase::kByDefault:
        if (sig != SIGHUP) ExitBySignal(sig);
        return;
      case Phase::kStartUp:
        if (sig == SIGHUP) {
          // A flag, not a count: three hangups during start-up lead to one reload.
          hangup_ = true;
          return;
        }
        log::Info(std::string("Captured ") + SignalDescription(sig) + ". Exiting...");
        NotifyStopping();
        if (stopping_) stopping_();
        Exit(0);
    }
  }

  void ByDefault() {
    std::lock_guard lock(mu_);
    phase_ = Phase::kByDefault;
  }

  void OnStop(std::function<void()> stopping) {
    std::lock_guard lock(mu_);
    stopping_ = std::move(stopping);
  }

  void Forward(std::function<void(int)> forward, bool hangup) {
    std::lock_guard lock(mu_);
    forward_ = std::move(forward);
    forwardHangup_ = hangup;
  }

  void To(Channels& channels) {
    std::lock_guard lock(mu_);
    phase_ = Phase::kRunLoop;
    channels_ = &channels;
    // Delivered with mu_ held, so a signal the waiter takes meanwhile reaches the channels after
    // the kept hangup.
    if (hangup_) channels.DeliverSignal(SIGHUP);
    hangup_ = false;
  }

 private:
  enum class Phase { kStartUp, kByDefault, kRunLoop };

  std::mutex mu_;
  Phase phase_ = Phase::kStartUp;  // guarded by mu_, as are the rest
  Channels* channels_ = nullptr;   // in the run loop's phase
  bool hangup_ = false;            // a SIGHUP during start-up
  std::function<void()> stopping_;
  std::function<void(int)> forward_;  // the exec child's, once set
  bool forwardHangup_ = false;
};

}  // namespace

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGWINCH);
  return set;
}

void BlockHandledSignals() {
  const sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalWaiter(bool by_default) {
  // Set before the thread exists, so that no signal is routed by the start-up phase.
  if (by_default) Router::Get().ByDefault();
  std::thread([] {
    const sigset_t set = HandledSignals();
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) Router::Get().Take(sig);
    }
  }).detach();  // lives until the process ends
}

void OnStartUpStop(std::function<void()> stopping) { Router::Get().OnStop(std::move(stopping)); }

void ForwardSignalsTo(std::function<void(int)> forward, bool hangup) {
  Router::Get().Forward(std::move(forward), hangup);
}

void EndBySignals() { Router::Get().ByDefault(); }

void SignalsTo(Channels& channels) { Router::Get().To(channels); }

const char* SignalDescription(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    // Includes the forwarded signals: SIGQUIT gives "signal".
    default:
      return "signal";
  }
}

}  // namespace quillet::daemon
