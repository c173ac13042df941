// A small pool of worker threads for short tasks, some of them due later.
//
// At most maxThreads tasks run at once. Workers are started on demand, one
// more whenever work is waiting (ready, or due later) and no worker is free
// to take it or to watch the clock for it. A worker that has found no work
// for 5 s ends, but for two that stay until Stop. Tasks run in the order
// they become due.
//
// A task that is about to wait for something slow (a command, say) marks
// that with a BlockingRegion: while it is inside, it does not count against
// maxThreads, so the pool starts another worker for the tasks that wait;
// on leaving, it waits for a free slot before it goes on. A task that blocks
// without saying so holds its slot.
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
#include <list>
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

  // Workers started and not ended.
  size_t threads() const;

  // See the opening comment. On a thread that is not one of a pool's
  // workers, it does nothing.
  class BlockingRegion {
   public:
    BlockingRegion();
    ~BlockingRegion();
    BlockingRegion(const BlockingRegion&) = delete;
    BlockingRegion& operator=(const BlockingRegion&) = delete;

   private:
    TaskPool* pool_;  // the pool of the current worker, or null
  };

 private:
  void work();
  void startWorkerIfNeeded();  // caller holds mu_
  void slotFreed();            // caller holds mu_
  void enterBlocking();
  void leaveBlocking();

  const size_t maxThreads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;                    // idle workers: work or a free slot
  std::condition_variable slotFree_;              // tasks leaving a blocking region
  std::deque<Task> ready_;                        // guarded by mu_
  std::multimap<Clock::time_point, Task> later_;  // guarded by mu_
  std::list<std::thread> workers_;                // guarded by mu_
  std::vector<std::thread::id> ended_;            // workers_ that have left work(); guarded by mu_
  size_t idle_ = 0;                               // workers waiting for a task
  size_t running_ = 0;  // tasks running outside blocking regions, <= maxThreads_
  size_t leaving_ = 0;  // tasks waiting for a slot to leave a blocking region
  bool stopping_ = false;
};

}  // namespace quillet::resource::template_
