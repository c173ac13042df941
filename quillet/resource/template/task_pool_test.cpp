#include "resource/template/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

namespace quillet::resource::template_ {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, RunsEveryTaskAndGrowsOnlyToItsLimit) {
  TaskPool pool(3);
  std::atomic<int> ran{0};
  std::promise<void> allRan;
  constexpr int kTasks = 500;
  for (int i = 0; i < kTasks; ++i) {
    pool.Post([&] {
      if (++ran == kTasks) allRan.set_value();
    });
  }
  ASSERT_EQ(allRan.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_LE(pool.threads(), 3u);
}

TEST(TaskPool, ABlockedTaskHoldsOnlyItsOwnWorker) {
  TaskPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.Post([released] { released.wait(); });
  std::promise<void> other;
  pool.Post([&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
}

// Several idle workers watch the clock for the same delayed task; the first
// to wake takes it out of the queue. The others must not read its due time
// from the queue afterwards (AddressSanitizer saw them read it from the freed
// entry).
TEST(TaskPool, WorkersWaitingForOneDelayedTaskSurviveItsStart) {
  constexpr int kWorkers = 8;
  TaskPool pool(kWorkers);
  std::latch started(kWorkers);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < kWorkers; ++i) {
    pool.Post([&started, released] {
      started.count_down();
      released.wait();
    });
  }
  started.wait();
  release.set_value();  // every worker is idle now, or soon
  for (int round = 0; round < 20; ++round) {
    std::promise<void> ran;
    pool.PostAfter(5ms, [&ran] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << round;
  }
  EXPECT_EQ(pool.threads(), static_cast<size_t>(kWorkers));
}

TEST(TaskPool, DelayedTasksRunWhenDueInTheirOrder) {
  TaskPool pool(1);
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> done;
  const auto start = TaskPool::Clock::now();
  TaskPool::Clock::time_point ranAt;
  pool.PostAfter(300ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(2);
    ranAt = TaskPool::Clock::now();
    done.set_value();
  });
  pool.PostAfter(100ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(1);
  });
  pool.Post([&] {
    std::lock_guard lock(mu);
    order.push_back(0);
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_GE(ranAt - start, 300ms);
}

TEST(TaskPool, ADelayedTaskIsNotHeldUpByABlockedTask) {
  TaskPool pool(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> delayed;
  pool.PostAfter(50ms, [&] { delayed.set_value(); });
  pool.Post([released] { released.wait(); });  // takes the only worker so far
  EXPECT_EQ(delayed.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
}

TEST(TaskPool, ATaskInABlockingRegionFreesItsSlotAndTakesOneBackOnLeaving) {
  TaskPool pool(1);
  std::promise<void> releaseBlocked, releaseOther;
  std::shared_future<void> blockedReleased = releaseBlocked.get_future().share();
  std::shared_future<void> otherReleased = releaseOther.get_future().share();
  std::latch inRegion(1);
  std::promise<void> blockedDone, otherRan;
  std::atomic<bool> otherRunning{false}, overlapped{false};
  pool.Post([&, blockedReleased] {
    {
      TaskPool::BlockingRegion region;
      inRegion.count_down();
      blockedReleased.wait();
    }
    // Back in a slot: the pool's only one, so the other task is not running.
    if (otherRunning) overlapped = true;
    blockedDone.set_value();
  });
  inRegion.wait();
  pool.Post([&, otherReleased] {
    otherRunning = true;
    otherRan.set_value();
    otherReleased.wait();
    otherRunning = false;
  });
  // The other task runs although the pool's one slot was taken.
  ASSERT_EQ(otherRan.get_future().wait_for(5s), std::future_status::ready);
  // Leaving the region waits for the slot, which the other task holds.
  releaseBlocked.set_value();
  auto done = blockedDone.get_future();
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  releaseOther.set_value();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(overlapped);
}

TEST(TaskPool, ABlockingRegionOutsideAPoolDoesNothing) {
  TaskPool::BlockingRegion region;  // must neither block nor crash
  SUCCEED();
}

TEST(TaskPool, StopDropsWhatHasNotStartedAndWaitsForWhatHas) {
  std::atomic<bool> finished{false}, dropped{false};
  std::latch started(1);
  {
    TaskPool pool(1);
    pool.Post([&] {
      started.count_down();
      std::this_thread::sleep_for(200ms);
      finished = true;
    });
    pool.Post([&] { dropped = true; });  // queued behind the running one
    pool.PostAfter(10ms, [&] { dropped = true; });
    started.wait();
    pool.Stop();
    EXPECT_TRUE(finished);
    pool.Post([&] { dropped = true; });  // after Stop: dropped
  }
  EXPECT_FALSE(dropped);
}

}  // namespace
}  // namespace quillet::resource::template_
