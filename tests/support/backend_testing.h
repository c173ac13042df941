// Pieces shared by the backend tests: a client taken from its constructor's
// result, a table of reads, a WatchPrefix call running in the background,
// and the check of a watch that only a stop ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "backends/store_client.h"
#include "util/result.h"

namespace testsupport {

// The client r holds, or null with r's error reported as a test failure.
template <typename Client>
std::unique_ptr<Client> ClientOrNull(quillet::Result<std::unique_ptr<Client>> r) {
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(*r) : nullptr;
}

// One WatchPrefix call on a thread of its own; stopped and awaited when the
// object goes away, so a failing test never leaves a call behind.
class BackgroundWatch {
 public:
  BackgroundWatch(quillet::backends::StoreClient& c, std::string prefix,
                  std::vector<std::string> keys, uint64_t index) {
    result_ = std::async(
        std::launch::async,
        [&c, prefix = std::move(prefix), keys = std::move(keys), index, token = stop_.get_token()] {
          return c.WatchPrefix(prefix, keys, index, token);
        });
  }
  ~BackgroundWatch() {
    stop_.request_stop();
    if (result_.valid()) result_.wait();
  }
  BackgroundWatch(const BackgroundWatch&) = delete;
  BackgroundWatch& operator=(const BackgroundWatch&) = delete;

  bool Returned(std::chrono::milliseconds within) {
    return result_.wait_for(within) == std::future_status::ready;
  }
  quillet::Result<uint64_t> Get() { return result_.get(); }
  void Stop() { stop_.request_stop(); }

 private:
  std::stop_source stop_;
  std::future<quillet::Result<uint64_t>> result_;
};

// One row of a table of reads: what GetValues(keys) must give.
struct ReadCase {
  std::string name;
  std::vector<std::string> keys;
  quillet::backends::ValueMap want;
};

inline void ExpectReads(quillet::backends::StoreClient& c, const std::vector<ReadCase>& cases) {
  for (const ReadCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    quillet::Result<quillet::backends::ValueMap> got = c.GetValues(rc.keys);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, rc.want);
  }
}

// For a backend that cannot notify of changes: a WatchPrefix call returns
// 0 when it is stopped, and not before.
inline void ExpectWatchReturnsZeroOnlyAtStop(quillet::backends::StoreClient& c,
                                             const std::string& prefix,
                                             const std::vector<std::string>& keys, uint64_t index) {
  BackgroundWatch watch(c, prefix, keys, index);
  EXPECT_FALSE(watch.Returned(std::chrono::milliseconds(200)));
  watch.Stop();
  ASSERT_TRUE(watch.Returned(std::chrono::seconds(5)));
  quillet::Result<uint64_t> got = watch.Get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, 0u);
}

}  // namespace testsupport
