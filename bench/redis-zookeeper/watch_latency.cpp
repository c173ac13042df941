// Watch latency of the Redis and ZooKeeper backends: the time from a write on
// the server to a watching resource holding the new value (WatchPrefix wakes,
// GetValues reads it), over 100 changes per backend, on real servers on
// loopback. Prints p50, p99 and max in milliseconds.
//
// Usage: bench_watch_latency [changes]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backends/redis/client.h"
#include "backends/zookeeper/client.h"
#include "redis_server.h"
#include "zookeeper_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using quillet::backends::StoreClient;

// A watch loop as the daemon runs it for one resource, reporting the value of
// key after every wake-up.
class Watcher {
 public:
  Watcher(StoreClient& c, std::string prefix, std::string key) {
    thread_ = std::jthread([this, &c, prefix, key](std::stop_token stop) {
      uint64_t index = 0;
      while (!stop.stop_requested()) {
        auto r = c.WatchPrefix(prefix, {key}, index, stop);
        if (!r.ok()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          continue;
        }
        index = *r;
        auto values = c.GetValues({key});
        if (!values.ok()) continue;
        std::lock_guard lock(mu_);
        value_ = (*values)[key];
        cv_.notify_all();
      }
    });
  }
  ~Watcher() { thread_.request_stop(); }

  bool WaitFor(const std::string& want, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return value_ == want; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string value_;
  std::jthread thread_;
};

void Report(const char* name, std::vector<double> ms, int lost) {
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[static_cast<size_t>(p * (ms.size() - 1))]; };
  if (ms.empty()) {
    std::printf("%-10s no change observed (%d lost)\n", name, lost);
    return;
  }
  std::printf("%-10s changes=%zu p50=%.2f ms p99=%.2f ms max=%.2f ms lost=%d\n", name, ms.size(),
              pct(0.50), pct(0.99), ms.back(), lost);
}

void Measure(const char* name, StoreClient& c, const std::function<void(const std::string&)>& set,
             int changes) {
  const std::string key = "/bench/value";
  set("start");
  Watcher w(c, "/bench", key);
  w.WaitFor("start", std::chrono::seconds(10));
  std::vector<double> ms;
  int lost = 0;
  for (int i = 0; i < changes + 5; ++i) {
    // Give the loop time to set its watches again after the last render.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::string value = "v" + std::to_string(i);
    auto t0 = Clock::now();
    set(value);
    if (!w.WaitFor(value, std::chrono::seconds(5))) {
      ++lost;
      continue;
    }
    if (i >= 5) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  Report(name, ms, lost);
}

}  // namespace

int main(int argc, char** argv) {
  int changes = argc > 1 ? std::atoi(argv[1]) : 100;
  {
    testsupport::RedisServer server;
    auto r = quillet::backends::redis::NewRedisClient({server.address()}, "", "");
    if (!r.err.ok()) {
      std::fprintf(stderr, "redis: %s\n", r.err.message().c_str());
      return 1;
    }
    Measure(
        "redis", *r.client,
        [&](const std::string& v) {
          server.Do({"SET", "/bench/value", v});
        },
        changes);
  }
  {
    testsupport::ZooKeeperServer server;
    auto c = quillet::backends::zookeeper::NewZookeeperClient({server.address()});
    if (!c.ok()) {
      std::fprintf(stderr, "zookeeper: %s\n", c.error().message().c_str());
      return 1;
    }
    Measure(
        "zookeeper", **c, [&](const std::string& v) { server.Put("/bench/value", v); }, changes);
  }
  return 0;
}
