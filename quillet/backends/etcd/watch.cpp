#include "backends/etcd/watch.h"

#include <algorithm>

namespace quillet::backends::etcd {

// One waiting call. It registers with each of its watches; the first watch
// that passes last_seen hands over its revision.
struct Watch::Waiter {
  const int64_t last_seen;
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<int64_t> result;  // guarded by mu

  explicit Waiter(int64_t last) : last_seen(last) {}

  void Offer(int64_t revision) {
    std::lock_guard lock(mu);
    if (!result) {
      result = revision;
      cv.notify_all();
    }
  }
};

void Watch::update(int64_t revision) {
  std::lock_guard lock(mu_);
  if (revision <= revision_.load(std::memory_order_relaxed)) return;
  revision_.store(revision, std::memory_order_release);
  for (Waiter* w : waiters_) {
    if (revision > w->last_seen) w->Offer(revision);
  }
}

std::optional<int64_t> Watch::WaitNext(const std::vector<Watch*>& watches, int64_t last_seen,
                                       std::stop_token stop) {
  Waiter waiter(last_seen);
  // Register with each watch; checking the revision under the watch's lock
  // means no update can slip between the check and the registration.
  std::vector<Watch*> registered;
  registered.reserve(watches.size());
  for (Watch* w : watches) {
    std::lock_guard lock(w->mu_);
    int64_t rev = w->revision_.load(std::memory_order_relaxed);
    if (rev > last_seen) {
      waiter.Offer(rev);
      break;
    }
    w->waiters_.push_back(&waiter);
    registered.push_back(w);
  }
  {
    std::unique_lock lock(waiter.mu);
    waiter.cv.wait(lock, stop, [&] { return waiter.result.has_value(); });
  }
  for (Watch* w : registered) {
    std::lock_guard lock(w->mu_);
    auto it = std::find(w->waiters_.begin(), w->waiters_.end(), &waiter);
    if (it != w->waiters_.end()) {
      *it = w->waiters_.back();
      w->waiters_.pop_back();
    }
  }
  // A revision that arrived together with the stop request still counts.
  std::lock_guard lock(waiter.mu);
  return waiter.result;
}

}  // namespace quillet::backends::etcd
