// Durations read from settings, made safe to wait for.
//
// A setting may name more time than a clock can count (more than 2^63
// nanoseconds, about 292 years) or less than none; a wait for such a
// duration would wrap around and not wait at all. These convert with
// saturation instead: negative becomes zero, and anything above kMaxWait
// becomes kMaxWait, which is as good as forever and still leaves room to be
// added to any clock's "now".
#pragma once

#include <chrono>
#include <cstdint>

namespace quillet::util {

inline constexpr std::chrono::hours kMaxWait{24 * 365 * 100};  // about 100 years

// n seconds as a duration in [0, kMaxWait].
inline std::chrono::nanoseconds SecondsToWait(int64_t n) {
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(kMaxWait).count();
  if (n <= 0) return std::chrono::nanoseconds::zero();
  if (n >= kMaxSeconds) return kMaxWait;
  return std::chrono::seconds(n);
}

}  // namespace quillet::util
