// Randomised delays for retries and periodic work.
//
// Many hosts run the daemon against one server. Delays that are the same on
// every host (a renewal at two thirds of a token's TTL, a retry one second
// after a failure) make the whole fleet knock at the same moment; a little
// randomness spreads the knocks out. Jitter draws one delay around a base;
// Backoff doubles a retry delay up to a cap.
//
// Measuring a fleet's recovery: with QUILLET_RETRY_JITTER=off in the
// environment (read once, on the first draw) Jitter returns its base
// unchanged, and so every Backoff doubles exactly. That makes the pauses
// after an outage the same on every host, which is what a benchmark needs to
// tell the pauses apart from everything else that delays recovery; a real
// fleet must keep the jitter, since it is what spreads the reconnections out.
// Any other value, or none, leaves the jitter on.
//
// Jitter is safe from any thread (util/random.h is per thread). A Backoff
// belongs to the one loop that retries with it.
#pragma once

#include <chrono>

namespace quillet::util {

// A delay drawn uniformly from [base - spread*base, base + spread*base];
// spread is clamped to [0, 1], so the result is never negative. With
// QUILLET_RETRY_JITTER=off: base itself (0 when base is negative).
std::chrono::milliseconds Jitter(std::chrono::milliseconds base, double spread);

// Delays for retrying a failing operation: first, then twice the previous
// one up to max, each drawn with Jitter(delay, spread) and never above max.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max, double spread = 0.2)
      : first_(first), max_(max), spread_(spread) {}

  // The delay before the next retry; each call doubles the one after.
  std::chrono::milliseconds Next();
  // After a success: the next failure waits `first` again.
  void Reset() { next_ = std::chrono::milliseconds(0); }

 private:
  const std::chrono::milliseconds first_, max_;
  const double spread_;
  std::chrono::milliseconds next_{0};  // the undrawn delay of the next retry; 0: first
};

}  // namespace quillet::util
