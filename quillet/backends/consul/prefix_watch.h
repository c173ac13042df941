// One shared blocking query on a Consul prefix and the calls waiting on it.
//
// Every template resource that watches a prefix waits for the same thing,
// so a fleet of resources on one prefix needs one blocking query, not one
// each. A PrefixWatch keeps the prefix's index (the X-Consul-Index of the
// last answer) and a thread that runs the blocking query while anyone waits.
// The life of a watch:
//  - The first wait starts the thread. Its first query carries index 0 (or
//    the index the watch already knows), which Consul answers at once.
//  - A wait for an index other than the one the watch holds is answered at
//    once with the watch's index: it is behind (it missed a change) or
//    ahead (the index went backwards since). A wait on the current index is
//    registered and answered by the next answer that moves the index, by an
//    answer that Consul held until its wait limit, or by a failed query
//    (with its error).
//  - Consul's rules for blocking queries apply to the shared index: an
//    answer lower than the index asked for resets the index to 0 and
//    restarts the loop with a query that Consul answers at once; an index
//    of 0 is taken as 1, so that the next query blocks; an answer with the
//    same index that came back at once is no change and wakes nobody. Quick
//    answers are paced (WatchPacer), failures back off (jittered, doubling,
//    capped), and both pauses carry over to the next thread.
//  - A wait whose stop is requested leaves at once; when the last one
//    leaves, the query in flight is cancelled and the thread ends, as it
//    does when an answer leaves nobody waiting. The next wait starts it
//    again from the index the watch holds.
//
// Thread-safe: Wait() may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "backends/consul/kv.h"
#include "backends/watch_pacer.h"
#include "util/jitter.h"
#include "util/result.h"

namespace quillet::backends::consul {

struct WatchOptions {
  WatchPacing pacing;
  // Pauses after a failed query: the first, and the cap they double up to.
  std::chrono::milliseconds errorBackoff{std::chrono::seconds(1)};
  std::chrono::milliseconds maxErrorBackoff{std::chrono::seconds(30)};
};

class PrefixWatch {
 public:
  // prefix without a leading "/"; kv must outlive the watch.
  PrefixWatch(KV& kv, std::string prefix, WatchOptions options);
  ~PrefixWatch();  // cancels the query in flight and ends the thread
  PrefixWatch(const PrefixWatch&) = delete;
  PrefixWatch& operator=(const PrefixWatch&) = delete;

  // The WatchPrefix contract for this prefix: blocks until the prefix's
  // index differs from waitIndex (at once when it already does) or a query
  // fails, and returns the index or the error. A stop request returns
  // waitIndex and no error.
  Result<uint64_t> Wait(uint64_t waitIndex, std::stop_token stop);

  // The calls waiting now, and the index the watch holds; for tests.
  size_t waiting() const;
  uint64_t index() const;

 private:
  struct Waiter {
    uint64_t waitIndex;
    std::optional<Result<uint64_t>> answer;  // set once, by the query thread
  };
  using Clock = std::chrono::steady_clock;

  void Run(std::stop_token stop);
  // Answers every waiter whose wait index differs from index_.
  void AnswerMovedLocked();
  void AnswerAllLocked(const Result<uint64_t>& answer);

  KV& kv_;
  const std::string prefix_;
  const WatchOptions options_;
  WatchPacer pacer_;  // spaces quick answers; shared by every thread of this watch

  mutable std::mutex mu_;
  std::condition_variable_any answered_;  // a waiter got its answer
  std::list<Waiter*> waiters_;            // guarded by mu_
  uint64_t index_ = 0;                    // guarded by mu_; 0: unknown, ask Consul at once
  std::stop_source round_;                // guarded by mu_: cancels the query in flight
  bool running_ = false;                  // guarded by mu_: the thread is in its loop
  bool closing_ = false;                  // guarded by mu_: the destructor runs
  util::Backoff backoff_;                 // guarded by mu_
  Clock::time_point retryAt_{};           // guarded by mu_: no query before, after a failure
  std::jthread thread_;                   // guarded by mu_
};

}  // namespace quillet::backends::consul
