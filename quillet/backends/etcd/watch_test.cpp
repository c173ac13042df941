#include "backends/etcd/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace quillet::backends::etcd {
namespace {

using namespace std::chrono_literals;

// Records the revisions an asynchronous wait was answered with.
struct Answers {
  std::mutex mu;
  std::vector<int64_t> got;
  std::function<void(int64_t)> Callback() {
    return [this](int64_t rev) {
      std::lock_guard lock(mu);
      got.push_back(rev);
    };
  }
  std::vector<int64_t> Get() {
    std::lock_guard lock(mu);
    return got;
  }
};

TEST(WatchAwait, AnswersOnceWithTheFirstRevisionPastTheLastSeen) {
  Watch a("/a"), b("/b");
  a.update(5);
  b.update(5);

  Answers already, later, twoWatches;
  Watch::Await({&a}, 4, already.Callback());  // a is past 4: answered at once
  EXPECT_EQ(already.Get(), std::vector<int64_t>{5});

  Watch::Await({&a}, 5, later.Callback());
  Watch::Await({&a, &b}, 5, twoWatches.Callback());
  a.update(5);  // not newer: nothing
  b.update(3);  // older: ignored, the revision never goes back
  EXPECT_TRUE(later.Get().empty());
  EXPECT_TRUE(twoWatches.Get().empty());
  EXPECT_EQ(b.revision(), 5);

  b.update(7);
  a.update(8);
  a.update(9);
  EXPECT_EQ(later.Get(), std::vector<int64_t>{8});
  EXPECT_EQ(twoWatches.Get(), std::vector<int64_t>{7});
  EXPECT_EQ(a.registered(), 0u);
  EXPECT_EQ(b.registered(), 0u);
}

// A resource that watches two keys and is woken, again and again, by one of
// them leaves a record on the other each time; those must not pile up.
TEST(WatchAwait, AnsweredWaitsDoNotPileUpOnTheOtherWatches) {
  Watch busy("/busy"), quiet("/quiet");
  busy.update(1);
  quiet.update(1);
  Answers answers;
  for (int64_t rev = 2; rev < 1000; ++rev) {
    Watch::Await({&quiet, &busy}, rev - 1, answers.Callback());
    busy.update(rev);
  }
  EXPECT_EQ(answers.Get().size(), 998u);
  EXPECT_LE(quiet.registered(), 1u);
}

TEST(WatchAwait, SynchronousAndAsynchronousWaitsShareAWatch) {
  Watch w("/k");
  w.update(1);
  Answers answers;
  Watch::Await({&w}, 1, answers.Callback());
  std::stop_source stop;
  auto waiting =
      std::async(std::launch::async, [&] { return Watch::WaitNext({&w}, 1, stop.get_token()); });
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  w.update(2);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::optional<int64_t>(2));
  EXPECT_EQ(answers.Get(), std::vector<int64_t>{2});

  // A stopped synchronous wait leaves nothing behind.
  auto stopped =
      std::async(std::launch::async, [&] { return Watch::WaitNext({&w}, 2, stop.get_token()); });
  ASSERT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), std::nullopt);
  EXPECT_EQ(w.registered(), 0u);
}

TEST(WatchAwait, ConcurrentUpdatesAnswerEveryWaitExactlyOnce) {
  constexpr int kWaits = 200;
  Watch a("/a"), b("/b");
  std::atomic<int> calls{0};
  for (int i = 0; i < kWaits; ++i) Watch::Await({&a, &b}, 0, [&](int64_t) { ++calls; });
  std::jthread t1([&] {
    for (int64_t r = 1; r <= 50; ++r) a.update(r);
  });
  std::jthread t2([&] {
    for (int64_t r = 1; r <= 50; ++r) b.update(r);
  });
  t1.join();
  t2.join();
  EXPECT_EQ(calls.load(), kWaits);
}

}  // namespace
}  // namespace quillet::backends::etcd
