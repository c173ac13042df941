/*
 * Carries errors, signals, watchdog probes and the end mark from their senders to the thread that
 * calls Next. One mutex guards the state, and one condition variable wakes both the reader and
 * senders waiting for room. Errors queue up; the other three hold one value each.
 */
#include "daemon/channels.h"

#include <signal.h>

namespace quillet::daemon {

void Channels::SendError(Error error, std::string resource) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return errors_.size() < kErrorRoom; });
  errors_.emplace_back(std::move(error), std::move(resource));
  changed_.notify_all();
}

void Channels::CloseDone() {
  std::lock_guard lock(mu_);
  done_ = true;
  changed_.notify_all();
}

void Channels::DeliverSignal(int signal) {
  std::lock_guard lock(mu_);
  // A pending request to end is never replaced by a request to reload.
  if (signal_ == SIGINT || signal_ == SIGTERM) {
    if (signal != SIGINT && signal != SIGTERM) return;
  }
  // The last accepted signal is the one Next returns: SIGHUP followed by SIGTERM yields SIGTERM
  // alone.
  signal_ = signal;
  changed_.notify_all();
}

void Channels::SendProbe() {
  std::lock_guard lock(mu_);
  probe_ = true;
  changed_.notify_all();
}

Channels::Event Channels::Next() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !errors_.empty() || probe_ || signal_ != 0 || done_; });
  if (!errors_.empty()) {
    Event e{Event::kError, std::move(errors_.front().first), 0, std::move(errors_.front().second)};
    errors_.pop_front();
    changed_.notify_all();  // a blocked sender may go on
    return e;
  }
  if (probe_) {
    probe_ = false;
    return Event{Event::kProbe, Error(), 0, ""};
  }
  if (signal_ != 0) {
    Event e{Event::kSignal, Error(), signal_, ""};
    signal_ = 0;
    return e;
  }
  // done_ is not cleared, so once the rest is drained every later call returns kDone at once.
  return Event{Event::kDone, Error(), 0, ""};
}

}  // namespace quillet::daemon
