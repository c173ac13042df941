#include "backends/etcd/watch.h"

#include <algorithm>

namespace quillet::backends::etcd {

// One wait. It registers with each of its watches; the first watch that
// passes last_seen hands over its revision.
struct Watch::Waiter {
  const int64_t last_seen;
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<int64_t> result;      // guarded by mu
  std::function<void(int64_t)> fire;  // an asynchronous wait's callback; guarded by mu

  Waiter(int64_t last, std::function<void(int64_t)> f) : last_seen(last), fire(std::move(f)) {}

  void Offer(int64_t revision) {
    std::function<void(int64_t)> f;
    {
      std::lock_guard lock(mu);
      if (result) return;
      result = revision;
      f = std::move(fire);
      cv.notify_all();
    }
    if (f) f(revision);
  }

  bool answered() {
    std::lock_guard lock(mu);
    return result.has_value();
  }
};

void Watch::update(int64_t revision) {
  std::lock_guard lock(mu_);
  if (revision <= revision_.load(std::memory_order_relaxed)) return;
  revision_.store(revision, std::memory_order_release);
  // Every wait registered here is answered now, by this revision or earlier
  // by another of its watches.
  for (const auto& w : waiters_) {
    if (revision > w->last_seen) w->Offer(revision);
  }
  std::erase_if(waiters_, [](const auto& w) { return w->answered(); });
}

std::optional<int64_t> Watch::WaitNext(const std::vector<Watch*>& watches, int64_t last_seen,
                                       std::stop_token stop) {
  auto waiter = std::make_shared<Waiter>(last_seen, nullptr);
  std::vector<Watch*> registered = Watch::add(watches, waiter);
  {
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, stop, [&] { return waiter->result.has_value(); });
  }
  for (Watch* w : registered) {
    std::lock_guard lock(w->mu_);
    std::erase(w->waiters_, waiter);
  }
  // A revision that arrived together with the stop request still counts.
  std::lock_guard lock(waiter->mu);
  return waiter->result;
}

void Watch::Await(const std::vector<Watch*>& watches, int64_t last_seen,
                  std::function<void(int64_t)> fire) {
  // Nothing removes the record when the wait is answered by another of its
  // watches; update() and the next registration here drop it.
  add(watches, std::make_shared<Waiter>(last_seen, std::move(fire)));
}

size_t Watch::registered() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

// Registers waiter with each watch until one has already passed its last
// seen revision; returns the watches it was registered with. Checking the
// revision under the watch's lock means no update can slip between the check
// and the registration.
std::vector<Watch*> Watch::add(const std::vector<Watch*>& watches,
                               const std::shared_ptr<Waiter>& waiter) {
  std::vector<Watch*> registered;
  registered.reserve(watches.size());
  for (Watch* w : watches) {
    std::lock_guard lock(w->mu_);
    int64_t rev = w->revision_.load(std::memory_order_relaxed);
    if (rev > waiter->last_seen) {
      waiter->Offer(rev);
      break;
    }
    std::erase_if(w->waiters_, [](const auto& x) { return x->answered(); });
    w->waiters_.push_back(waiter);
    registered.push_back(w);
  }
  return registered;
}

}  // namespace quillet::backends::etcd
