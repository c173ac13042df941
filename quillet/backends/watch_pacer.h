// Pacing of long polls (Consul blocking queries, Rancher version waits)
// against a server that answers them at once.
//
// A long poll that the server held is cheap; one that comes back at once
// without a real change, again and again, turns a watch into a busy loop of
// requests and renders. WatchPacer spaces the polls of one watch the way
// Consul's own clients do: after an answer that came quickly, the next poll
// waits a minimum interval with jitter; while the quick answers bring no
// change, that pause doubles up to a cap. An answer the server held for a
// while ends the pausing.
//
// Thread-safe: polls of several watches may share one pacer.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stop_token>

namespace quillet::backends {

struct WatchPacing {
  // The pause after a quick answer, and its cap while quick answers bring
  // no change.
  std::chrono::milliseconds minInterval{250};
  std::chrono::milliseconds maxInterval{std::chrono::seconds(30)};
  // An answer that took at least this long was held by the server.
  std::chrono::milliseconds held{std::chrono::seconds(1)};
};

class WatchPacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WatchPacer(WatchPacing pacing = {}) : pacing_(pacing) {}

  // Waits until the next poll may start. False when stop was requested.
  bool Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    std::condition_variable_any cv;
    return !cv.wait_until(lock, stop, notBefore_, [] { return false; }) && !stop.stop_requested();
  }

  // Records one poll that took `took`; changed tells whether its answer was
  // a real change.
  void Answered(Clock::duration took, bool changed) {
    std::lock_guard lock(mu_);
    if (took >= pacing_.held) {
      pause_ = std::chrono::milliseconds(0);
      notBefore_ = Clock::now();
      return;
    }
    if (changed || pause_ == std::chrono::milliseconds(0)) {
      pause_ = pacing_.minInterval;
    } else {
      pause_ = std::min(pause_ * 2, pacing_.maxInterval);
    }
    std::uniform_int_distribution<long long> jitter(0, pause_.count() / 4);
    notBefore_ = Clock::now() + pause_ + std::chrono::milliseconds(jitter(random_));
  }

 private:
  const WatchPacing pacing_;
  std::mutex mu_;
  std::chrono::milliseconds pause_{0};               // guarded by mu_
  Clock::time_point notBefore_{};                    // guarded by mu_
  std::minstd_rand random_{std::random_device{}()};  // guarded by mu_
};

}  // namespace quillet::backends
