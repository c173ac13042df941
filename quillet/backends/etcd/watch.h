// One watched etcd key and the calls waiting for its revision to move.
//
// A Watch holds the highest store revision seen by the etcd watch on its key
// (0 until the watch's first response). Only the watch stream's reader
// advances it, through update(), which wakes every waiting call at once.
// Calls wait on several watches together with WaitNext(), or register a
// callback with Await() and return at once; either way a wait is a small
// record registered with each of its watches.
//
// Costs: a registration and the answer of each woken wait are O(1)
// amortised, whatever the number of waits on the watch (thousands of
// resources on one key are one watch). Records are kept by the revision they
// wait past, so update() touches only those it answers; a record answered by
// another of its watches is left where it is and swept out, in one pass,
// when the records on the watch have doubled since the last sweep. Which
// watch answers first is decided by one atomic flag, not a lock per wait.
//
// Thread-safe: update() and WaitNext() may run concurrently from any threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "backends/etcd/mirror.h"

namespace quillet::backends::etcd {

class Watch {
 public:
  explicit Watch(std::string key) : key_(key), mirror_(std::move(key)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  const std::string& key() const { return key_; }
  int64_t revision() const { return revision_.load(std::memory_order_acquire); }
  // The pairs under key, as the watch stream keeps them (see mirror.h).
  Mirror& mirror() { return mirror_; }

  // Stores a new revision and wakes every waiter whose last seen revision it
  // passes. A revision that is not higher than the current one is ignored,
  // so the revision never decreases.
  void update(int64_t revision);

  // Waits until the revision of any of watches exceeds last_seen and returns
  // that revision; returns nothing when stop is requested first.
  static std::optional<int64_t> WaitNext(const std::vector<Watch*>& watches, int64_t last_seen,
                                         std::stop_token stop);

  // Registers a wait for the same condition and returns at once; fire is
  // called once with the revision, on this thread when it is already there,
  // else on the thread that calls update(), while that watch's lock is held:
  // it must not block nor call back into the watches. It is never called
  // when the watches go away first.
  static void Await(const std::vector<Watch*>& watches, int64_t last_seen,
                    std::function<void(int64_t)> fire);

  // Waits registered here and not yet answered or dropped.
  size_t registered();

 private:
  struct Waiter;
  static std::vector<Watch*> add(const std::vector<Watch*>& watches,
                                 const std::shared_ptr<Waiter>& waiter);

  void sweep();  // drops answered records; caller holds mu_

  const std::string key_;
  Mirror mirror_;
  std::atomic<int64_t> revision_{0};
  std::mutex mu_;  // guards everything below and orders it with revision_
  // The waits registered here, by the revision they wait past.
  std::map<int64_t, std::vector<std::shared_ptr<Waiter>>> waiters_;
  size_t records_ = 0;   // records in waiters_, answered or not
  size_t sweepAt_ = 64;  // sweep once records_ passes this
};

}  // namespace quillet::backends::etcd
