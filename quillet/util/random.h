// Cheap random numbers for jitter, shuffles and unique names; not for
// secrets.
#pragma once

#include <cstdint>
#include <limits>

namespace quillet::util {

// A uniform random bit generator over a small per-thread state (eight bytes,
// seeded from the system's random source on first use). Many of the daemon's
// threads are long-lived and mostly idle, so a large per-thread engine would
// cost memory on every one of them.
class Random {
 public:
  using result_type = uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()();
};

}  // namespace quillet::util
