// Durations: Go's duration text, and durations read from settings made safe
// to wait for.
//
// ParseGoDuration and FormatGoDuration follow Go's time.ParseDuration and
// Duration.String exactly ("1h2m3.5s", "300ms", "0s"), errors included:
//   time: invalid duration "x"
//   time: missing unit in duration "1"
//   time: unknown unit "d" in duration "1d"
// A duration that does not fit in 64 bits of nanoseconds is invalid.
//
// A setting may also name more time than a clock can count, or less than
// none, as a plain number of seconds; SecondsToWait saturates instead of
// wrapping around: negative becomes zero, anything above kMaxWait becomes
// kMaxWait, which is as good as forever and still leaves room to be added to
// any clock's "now". Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/result.h"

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

// Sleeps for d (at most kMaxWait) unless stop is requested first; returns
// whether it slept the whole time.
bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop);

Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view text);

// A duration of the daemon's own settings (command-timeout,
// command_timeout, each part of wait), in the settings file, on the command
// line and in template resources alike: a Go duration of zero or more. A
// bare number is refused with what to write instead,
//   time: missing unit in duration "30"; write "30s" for 30 seconds
// and so is a negative duration:
//   negative duration "-5s"; write "0s" or more, such as "30s"
Result<std::chrono::nanoseconds> ParseSettingDuration(std::string_view text);

// The refusal of a duration setting written as a TOML number (number is its
// text, e.g. "30"):
//   a duration is a text with a unit, not the number 30; write "30s" for 30
//   seconds
std::string BareNumberDuration(std::string_view number);

// A debounce setting, "MIN" or "MIN:MAX" in Go durations; MAX defaults to
// 4 x MIN. Empty text is no wait (both zero). Errors name the text; each
// part is read by ParseSettingDuration.
struct WaitSpec {
  std::chrono::nanoseconds min{0};
  std::chrono::nanoseconds max{0};
  bool enabled() const { return min > min.zero(); }
};
Result<WaitSpec> ParseWait(std::string_view text);
std::string FormatGoDuration(std::chrono::nanoseconds d);

}  // namespace quillet::util
