#include "backends/etcd/watch.h"

#include <algorithm>

namespace quillet::backends::etcd {

// One wait. It registers with each of its watches; the first watch that
// passes last_seen claims it and hands over its revision.
struct Watch::Waiter {
  const int64_t last_seen;
  std::atomic<bool> claimed{false};   // set once, by whoever answers or drops the wait
  std::function<void(int64_t)> fire;  // an asynchronous wait's callback; the claimer's
  // A synchronous wait's hand-over: result is set under mu, then cv told.
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<int64_t> result;  // guarded by mu

  Waiter(int64_t last, std::function<void(int64_t)> f) : last_seen(last), fire(std::move(f)) {}

  bool answered() const { return claimed.load(std::memory_order_acquire); }

  void Offer(int64_t revision) {
    if (claimed.exchange(true, std::memory_order_acq_rel)) return;
    if (fire) {
      auto f = std::move(fire);
      f(revision);
      return;
    }
    {
      std::lock_guard lock(mu);
      result = revision;
    }
    cv.notify_all();
  }
};

void Watch::update(int64_t revision) {
  std::lock_guard lock(mu_);
  if (revision <= revision_.load(std::memory_order_relaxed)) return;
  revision_.store(revision, std::memory_order_release);
  // Every wait registered here past a revision below this one is answered
  // now, by this revision or earlier by another of its watches.
  auto end = waiters_.lower_bound(revision);
  for (auto it = waiters_.begin(); it != end; ++it) {
    for (const auto& w : it->second) w->Offer(revision);
    records_ -= it->second.size();
  }
  waiters_.erase(waiters_.begin(), end);
}

std::optional<int64_t> Watch::WaitNext(const std::vector<Watch*>& watches, int64_t last_seen,
                                       std::stop_token stop) {
  auto waiter = std::make_shared<Waiter>(last_seen, nullptr);
  Watch::add(watches, waiter);
  std::unique_lock lock(waiter->mu);
  waiter->cv.wait(lock, stop, [&] { return waiter->result.has_value(); });
  if (waiter->result) return waiter->result;
  // Stopped. Claiming the wait drops its records (the next sweep takes
  // them); when a watch claimed it first, its revision is on the way and
  // still counts.
  if (!waiter->claimed.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
  waiter->cv.wait(lock, [&] { return waiter->result.has_value(); });
  return waiter->result;
}

void Watch::Await(const std::vector<Watch*>& watches, int64_t last_seen,
                  std::function<void(int64_t)> fire) {
  // Nothing removes the record when the wait is answered by another of its
  // watches; update() and the sweeps drop it.
  add(watches, std::make_shared<Waiter>(last_seen, std::move(fire)));
}

size_t Watch::registered() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [rev, waits] : waiters_) {
    n += std::count_if(waits.begin(), waits.end(), [](const auto& w) { return !w->answered(); });
  }
  return n;
}

void Watch::sweep() {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    records_ -= std::erase_if(it->second, [](const auto& w) { return w->answered(); });
    it = it->second.empty() ? waiters_.erase(it) : std::next(it);
  }
  // The next sweep comes when the records have doubled, so each record is
  // looked at a bounded number of times: O(1) amortised per registration.
  sweepAt_ = std::max<size_t>(64, 2 * records_);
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
    w->waiters_[waiter->last_seen].push_back(waiter);
    if (++w->records_ > w->sweepAt_) w->sweep();
    registered.push_back(w);
  }
  return registered;
}

}  // namespace quillet::backends::etcd
