#include "util/jitter.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string_view>

#include "util/random.h"

namespace quillet::util {
namespace {

// Read once: the environment does not change under a running daemon, and a
// draw must stay cheap.
bool JitterTurnedOff() {
  static const bool off = [] {
    const char* value = std::getenv("QUILLET_RETRY_JITTER");
    return value != nullptr && std::string_view(value) == "off";
  }();
  return off;
}

}  // namespace

std::chrono::milliseconds Jitter(std::chrono::milliseconds base, double spread) {
  spread = std::clamp(spread, 0.0, 1.0);
  const long long width = static_cast<long long>(static_cast<double>(base.count()) * spread);
  if (base.count() <= 0 || width <= 0 || JitterTurnedOff()) {
    return std::max(base, std::chrono::milliseconds(0));
  }
  Random random;
  std::uniform_int_distribution<long long> offset(-width, width);
  return std::chrono::milliseconds(base.count() + offset(random));
}

std::chrono::milliseconds Backoff::Next() {
  std::chrono::milliseconds delay = next_.count() == 0 ? first_ : next_;
  delay = std::min(delay, max_);
  next_ = std::min(delay * 2, max_);
  return std::min(Jitter(delay, spread_), max_);
}

}  // namespace quillet::util
