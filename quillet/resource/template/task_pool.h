// A small pool of worker threads for short tasks, some of them due later.
//
// Workers are started on demand, one more whenever a task is posted and no
// worker is free, up to maxThreads; they then stay until Stop. Tasks run in
// the order they become due; a task that blocks holds only its own worker.
//
// Thread-safe. Stop (or the destructor) drops what has not started, waits
// for running tasks to end and joins every worker; posts after Stop are
// dropped. A task must not call Stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quillet::resource::template_ {

class TaskPool {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  explicit TaskPool(size_t maxThreads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Post(Task task);
  void PostAfter(Clock::duration delay, Task task);
  void Stop();

  // Workers started so far.
  size_t threads() const;

 private:
  void work();
  void startWorkerIfNeeded();  // caller holds mu_

  const size_t maxThreads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> ready_;                        // guarded by mu_
  std::multimap<Clock::time_point, Task> later_;  // guarded by mu_
  std::vector<std::thread> workers_;              // guarded by mu_
  size_t idle_ = 0;                               // workers waiting for a task
  bool stopping_ = false;
};

}  // namespace quillet::resource::template_
