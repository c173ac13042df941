#include "resource/template/task_pool.h"

#include <algorithm>

namespace quillet::resource::template_ {
namespace {

// The pool whose worker this thread is, if any.
thread_local TaskPool* t_pool = nullptr;

// Workers beyond the first kKeptWorkers end after kIdleEnd without work, so
// that a burst (the daemon's start renders every resource at once, and the
// pool grew to its limit) leaves no crowd of idle threads behind. The kept
// ones wait without a time-out: an idle daemon's pool never wakes.
constexpr std::chrono::seconds kIdleEnd(5);
constexpr size_t kKeptWorkers = 2;

}  // namespace

TaskPool::TaskPool(size_t maxThreads) : maxThreads_(maxThreads > 0 ? maxThreads : 1) {}

TaskPool::~TaskPool() { Stop(); }

void TaskPool::Post(Task task) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  ready_.push_back(std::move(task));
  startWorkerIfNeeded();
  cv_.notify_one();
}

void TaskPool::PostAfter(Clock::duration delay, Task task) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  later_.emplace(Clock::now() + delay, std::move(task));
  startWorkerIfNeeded();
  // Every idle worker sleeps until the earliest due task; this one may be
  // earlier.
  cv_.notify_all();
}

void TaskPool::startWorkerIfNeeded() {
  if (idle_ > 0 || running_ >= maxThreads_) return;
  // Workers that have ended leave their thread here to be joined.
  for (const std::thread::id id : ended_) {
    auto it = std::find_if(workers_.begin(), workers_.end(),
                           [id](const std::thread& t) { return t.get_id() == id; });
    if (it != workers_.end()) {
      it->join();  // it has left work(): at most its last instructions remain
      workers_.erase(it);
    }
  }
  ended_.clear();
  workers_.emplace_back([this] { work(); });
  ++idle_;  // counted as free until it takes its first task
}

void TaskPool::slotFreed() {
  // A task coming back from a blocking region is half done: it goes first.
  if (leaving_ > 0) {
    slotFree_.notify_one();
  } else {
    cv_.notify_one();
  }
}

size_t TaskPool::threads() const {
  std::lock_guard lock(mu_);
  return workers_.size() - ended_.size();
}

void TaskPool::work() {
  t_pool = this;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Move the tasks that are due to the ready queue.
    const auto now = Clock::now();
    while (!later_.empty() && later_.begin()->first <= now) {
      ready_.push_back(std::move(later_.begin()->second));
      later_.erase(later_.begin());
    }
    if (ready_.empty() || running_ >= maxThreads_) {
      if (later_.empty() && idle_ > kKeptWorkers) {
        if (cv_.wait_for(lock, kIdleEnd) == std::cv_status::timeout && !stopping_ &&
            ready_.empty() && later_.empty() && idle_ > kKeptWorkers) {
          --idle_;
          ended_.push_back(std::this_thread::get_id());
          return;
        }
      } else if (later_.empty()) {
        cv_.wait(lock);
      } else {
        // A copy: wait_until reads the time again after waking, and by then
        // another worker may have taken the task and freed its entry.
        const Clock::time_point due = later_.begin()->first;
        cv_.wait_until(lock, due);
      }
      continue;
    }
    Task task = std::move(ready_.front());
    ready_.pop_front();
    --idle_;
    ++running_;
    // Someone else must pick up what is still queued, or watch the clock for
    // what is due later, while this task runs.
    if (!ready_.empty() || !later_.empty()) {
      startWorkerIfNeeded();
      cv_.notify_one();
    }
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the next wait
    lock.lock();
    --running_;
    ++idle_;
    slotFreed();
  }
}

void TaskPool::enterBlocking() {
  std::lock_guard lock(mu_);
  --running_;
  if (!ready_.empty() || !later_.empty()) startWorkerIfNeeded();
  slotFreed();
}

void TaskPool::leaveBlocking() {
  std::unique_lock lock(mu_);
  ++leaving_;
  slotFree_.wait(lock, [&] { return running_ < maxThreads_ || stopping_; });
  --leaving_;
  ++running_;
}

TaskPool::BlockingRegion::BlockingRegion() : pool_(t_pool) {
  if (pool_ != nullptr) pool_->enterBlocking();
}

TaskPool::BlockingRegion::~BlockingRegion() {
  if (pool_ != nullptr) pool_->leaveBlocking();
}

void TaskPool::Stop() {
  std::list<std::thread> workers;
  std::deque<Task> ready;
  std::multimap<Clock::time_point, Task> later;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ready.swap(ready_);
    later.swap(later_);
    workers.swap(workers_);
    ended_.clear();  // joined below with the others
    cv_.notify_all();
    slotFree_.notify_all();
  }
  for (auto& w : workers) w.join();
}

}  // namespace quillet::resource::template_
