#include "backends/consul/prefix_watch.h"

#include <algorithm>

#include "util/duration.h"

namespace quillet::backends::consul {

PrefixWatch::PrefixWatch(KV& kv, std::string prefix, WatchOptions options)
    : kv_(kv),
      prefix_(std::move(prefix)),
      options_(options),
      pacer_(options.pacing),
      backoff_(options.errorBackoff, options.maxErrorBackoff) {}

PrefixWatch::~PrefixWatch() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    round_.request_stop();
    thread = std::move(thread_);
  }
  // The thread's destructor requests its stop and joins it.
}

size_t PrefixWatch::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

uint64_t PrefixWatch::index() const {
  std::lock_guard lock(mu_);
  return index_;
}

Result<uint64_t> PrefixWatch::Wait(uint64_t waitIndex, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Behind or ahead of the index the watch holds: answered at once.
  if (index_ != 0 && waitIndex != index_) return index_;
  if (stop.stop_requested()) return waitIndex;

  // The check above and the registration share one hold of mu_, and the
  // query thread changes index_ only under it, so no answer can slip in
  // between and leave this wait behind.
  Waiter waiter{waitIndex, std::nullopt};
  auto it = waiters_.insert(waiters_.end(), &waiter);
  if (!running_ && !closing_) {
    // A previous thread has left its loop and no longer needs mu_, so
    // joining it here is brief.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = std::jthread([this](std::stop_token s) { Run(s); });
  }
  answered_.wait(lock, stop, [&] { return waiter.answer.has_value(); });
  // An answer that came together with the stop request still counts.
  if (waiter.answer) return *waiter.answer;
  waiters_.erase(it);
  // The last one out ends the query rather than leave it to Consul's wait.
  if (waiters_.empty()) round_.request_stop();
  return waitIndex;
}

void PrefixWatch::AnswerMovedLocked() {
  bool any = false;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if ((*it)->waitIndex != index_) {
      (*it)->answer = index_;
      it = waiters_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  if (any) answered_.notify_all();
}

void PrefixWatch::AnswerAllLocked(const Result<uint64_t>& answer) {
  for (Waiter* w : waiters_) w->answer = answer;
  waiters_.clear();
  answered_.notify_all();
}

void PrefixWatch::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!closing_ && !stop.stop_requested() && !waiters_.empty()) {
    round_ = std::stop_source();
    const std::stop_token roundStop = round_.get_token();
    const uint64_t asked = index_;
    const auto backoffLeft = retryAt_ - Clock::now();
    lock.unlock();

    // Pauses first: after a failure, and after quick answers.
    const bool go = util::SleepFor(std::max(backoffLeft, Clock::duration::zero()), roundStop) &&
                    pacer_.Wait(roundStop);
    Result<KVList> list = Error("not sent");
    Clock::duration took{};
    if (go) {
      const auto started = Clock::now();
      list = kv_.List(prefix_, asked, roundStop);
      took = Clock::now() - started;
    }

    lock.lock();
    // Cancelled: everyone left (or the watch closes). Someone who came
    // since gets a fresh query.
    if (!go || roundStop.stop_requested()) continue;
    if (!list.ok()) {
      retryAt_ = Clock::now() + backoff_.Next();
      AnswerAllLocked(list.error());
      continue;
    }
    backoff_.Reset();
    // An index of 0 is a server bug that would make every later query
    // return at once; 1 is always safe to wait on.
    const uint64_t got = std::max<uint64_t>(list->lastIndex, 1);
    if (asked == 0) {
      // Consul answers a query without an index at once by design.
      index_ = got;
      AnswerMovedLocked();
      continue;
    }
    pacer_.Answered(took, got > asked);
    if (got > asked) {
      index_ = got;
      AnswerMovedLocked();
    } else if (got < asked) {
      // The index went backwards (a snapshot restore, the key with the
      // highest index removed, ...): start over from 0, whose answer wakes
      // everyone with the fresh index.
      index_ = 0;
    } else if (took >= options_.pacing.held) {
      // Consul's wait ran out: the waiters render again, unchanged.
      AnswerAllLocked(index_);
    }
    // The same index at once: no change, nobody is woken.
  }
  running_ = false;
}

}  // namespace quillet::backends::consul
