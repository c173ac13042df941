#include "backends/consul/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "consul_double.h"
#include "process.h"

namespace quillet::backends::consul {
namespace {

using namespace std::chrono_literals;
using testdoubles::ConsulDouble;

std::unique_ptr<ConsulClient> Connect(const ConsulDouble& consul, bool basicAuth = false,
                                      const std::string& user = "",
                                      const std::string& password = "") {
  auto client = New({consul.hostPort()}, "http", "", "", "", basicAuth, user, password);
  EXPECT_TRUE(client.ok()) << client.error().message();
  return client.ok() ? std::move(*client) : nullptr;
}

TEST(ConsulClientTest, GetValuesListsKeysByStringPrefixAndCleansPaths) {
  ConsulDouble consul;
  consul.Put("app", "root");
  consul.Put("app/db/user", "alice");
  consul.Put("application", "other app");
  consul.Put("apple/pie", "sweet");
  consul.Put("a//b/", "cleaned");
  consul.PutNoValue("folder/");
  consul.Put("dup", "first");
  consul.PutNoValue("dup/");
  consul.Put("bin", std::string("\0\xff", 2));
  consul.Put("zzz", "not requested");
  auto client = Connect(consul);

  auto values = client->GetValues({"/app", "/a", "/folder", "/dup", "/bin", "/missing"});
  ASSERT_TRUE(values.ok()) << values.error().message();
  ValueMap want = {
      {"/app", "root"},
      {"/app/db/user", "alice"},
      {"/application", "other app"},
      {"/apple/pie", "sweet"},
      {"/a/b", "cleaned"},
      {"/folder", ""},
      // dup and dup/ both clean to /dup; Consul lists dup/ last, so it wins.
      {"/dup", ""},
      {"/bin", std::string("\0\xff", 2)},
  };
  EXPECT_EQ(*values, want);

  // The leading "/" is not sent; every key is one recursive list.
  auto requests = consul.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET /v1/kv/app?recurse=");
  EXPECT_EQ(requests[1], "GET /v1/kv/a?recurse=");
}

TEST(ConsulClientTest, StatusesOtherThan200And404AreErrors) {
  ConsulDouble consul;
  auto client = Connect(consul);
  auto empty = client->GetValues({"/nothing/here"});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  for (int status : {500, 403, 400}) {
    consul.FailWith(status);
    auto values = client->GetValues({"/app"});
    ASSERT_FALSE(values.ok());
    EXPECT_EQ(values.error().message(), "Unexpected response code: " + std::to_string(status));
  }
}

TEST(ConsulClientTest, UnreachableAgentIsAnError) {
  auto client = New({"127.0.0.1:" + std::to_string(testsupport::FreePort())}, "http", "", "", "",
                    false, "", "");
  ASSERT_TRUE(client.ok());
  auto values = (*client)->GetValues({"/app"});
  ASSERT_FALSE(values.ok());
  EXPECT_NE(values.error().message().find("/v1/kv/app"), std::string::npos);
}

TEST(ConsulClientTest, WatchPrefixReturnsTheIndexConsulReports) {
  ConsulDouble consul;
  consul.Put("app/a", "1");
  consul.Put("other", "x");
  auto client = Connect(consul);
  std::stop_source never;

  // Index 0: answered at once with the prefix's current index.
  auto first = client->WatchPrefix("/app", {"/app/a"}, 0, never.get_token());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_GT(*first, 0u);

  // With that index the query blocks until a key under the prefix changes.
  Result<uint64_t> second = Error("not run");
  std::thread watcher([&] { second = client->WatchPrefix("/app", {}, *first, never.get_token()); });
  ASSERT_TRUE(testsupport::Eventually([&] { return consul.Waiting() == 1; }, 5s));
  consul.Put("other", "y");  // outside the prefix: still waiting
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(consul.Waiting(), 1);
  consul.Put("app/b", "2");
  watcher.join();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_GT(*second, *first);
  EXPECT_EQ(consul.Requests().back().find("GET /v1/kv/app?"), 0u);
  EXPECT_NE(consul.Requests().back().find("index=" + std::to_string(*first)), std::string::npos);
}

TEST(ConsulClientTest, StopEndsAWatchWithTheGivenIndex) {
  ConsulDouble consul;
  consul.Put("app/a", "1");
  auto client = Connect(consul);
  std::stop_source stop;
  uint64_t index = consul.Index();
  Result<uint64_t> result = Error("not run");
  std::thread watcher([&] { result = client->WatchPrefix("/app", {}, index, stop.get_token()); });
  ASSERT_TRUE(testsupport::Eventually([&] { return consul.Waiting() == 1; }, 5s));
  stop.request_stop();
  watcher.join();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, index);
}

// An agent that answers every blocking query at once (with the index asked
// for, 0, a lower one or none) gets few requests from a watch loop as the
// watch processor runs it, and causes few renders; the loops run side by
// side for the same short window.
TEST(ConsulClientTest, BlockingQueriesAnsweredAtOnceArePaced) {
  struct Case {
    const char* name;
    ConsulDouble::Instant how;
  };
  const Case cases[] = {
      {"same index", ConsulDouble::Instant::kSameIndex},
      {"index 0", ConsulDouble::Instant::kZeroIndex},
      {"lower index", ConsulDouble::Instant::kLowerIndex},
      {"no index", ConsulDouble::Instant::kNoIndex},
  };
  struct Run {
    ConsulDouble consul;
    std::unique_ptr<ConsulClient> client;
    std::atomic<int> returns{0};
    std::thread loop;
  };
  std::stop_source stop;
  std::vector<std::unique_ptr<Run>> runs;
  for (const Case& c : cases) {
    auto run = std::make_unique<Run>();
    run->consul.Put("app/a", "1");
    run->consul.AnswerBlockingAtOnce(c.how);
    run->client = Connect(run->consul);
    ASSERT_NE(run->client, nullptr);
    run->loop = std::thread([r = run.get(), token = stop.get_token()] {
      uint64_t index = 0;
      while (!token.stop_requested()) {
        auto next = r->client->WatchPrefix("/app", {}, index, token);
        if (token.stop_requested()) break;
        ++r->returns;
        if (next.ok()) index = *next;
      }
    });
    runs.push_back(std::move(run));
  }
  std::this_thread::sleep_for(2s);
  stop.request_stop();
  for (auto& run : runs) run->loop.join();
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_LE(runs[i]->consul.Requests().size(), 12u);
    EXPECT_LE(runs[i]->returns.load(), 8);
  }
}

// Many resources on few prefixes: each prefix has one blocking query, in
// every round of changes, however many resources wait on it, and every
// resource still sees every change.
TEST(ConsulClientTest, ResourcesOnOnePrefixShareOneBlockingQuery) {
  constexpr int kPrefixes = 5, kResources = 50, kRounds = 3;
  ConsulDouble consul;
  for (int p = 0; p < kPrefixes; ++p) consul.Put("p" + std::to_string(p) + "/a", "0");
  auto client = Connect(consul);
  auto prefix = [](int r) { return "/p" + std::to_string(r % kPrefixes); };

  std::mutex mu;
  std::condition_variable progressed;
  std::vector<int> rounds(kResources, 0);  // guarded by mu: calls returned so far
  std::vector<std::string> faults;         // guarded by mu
  // Declared last: a failed assertion stops and joins them first.
  std::vector<std::jthread> resources;
  for (int r = 0; r < kResources; ++r) {
    resources.emplace_back([&, r](std::stop_token stop) {
      uint64_t index = 0;
      for (int round = 0; round <= kRounds; ++round) {
        auto next = client->WatchPrefix(prefix(r), {}, index, stop);
        std::lock_guard lock(mu);
        if (stop.stop_requested()) return;
        if (!next.ok() || *next <= index) {
          faults.push_back("resource " + std::to_string(r) + " round " + std::to_string(round) +
                           (next.ok() ? ": index did not move" : ": " + next.error().message()));
        }
        if (next.ok()) index = *next;
        ++rounds[r];
        progressed.notify_all();
      }
    });
  }
  // Waits until every resource has returned `want` times and waits again.
  auto settled = [&](int want) {
    std::unique_lock lock(mu);
    bool returned = progressed.wait_for(lock, 10s, [&] {
      return std::all_of(rounds.begin(), rounds.end(), [&](int n) { return n >= want; });
    });
    lock.unlock();
    return returned && testsupport::Eventually(
                           [&] {
                             size_t waiting = 0;
                             for (int p = 0; p < kPrefixes; ++p) {
                               waiting += client->waiting(prefix(p));
                             }
                             return waiting == kResources && consul.Waiting() == kPrefixes;
                           },
                           10s);
  };

  // The first calls (index 0): one query per prefix, answered at once.
  ASSERT_TRUE(settled(1));
  for (int p = 0; p < kPrefixes; ++p) {
    std::string key = "p" + std::to_string(p);
    EXPECT_EQ(consul.Queries(key), 2) << key;  // the first, and the blocking one now held
    EXPECT_EQ(consul.BlockingQueries(key), 1) << key;
  }
  for (int round = 1; round <= kRounds; ++round) {
    for (int p = 0; p < kPrefixes; ++p) {
      consul.Put("p" + std::to_string(p) + "/a", std::to_string(round));
    }
    if (round < kRounds) {
      ASSERT_TRUE(settled(round + 1)) << "round " << round;
      for (int p = 0; p < kPrefixes; ++p) {
        EXPECT_EQ(consul.BlockingQueries("p" + std::to_string(p)), round + 1) << "round " << round;
      }
    }
  }
  for (auto& t : resources) t.join();
  std::lock_guard lock(mu);
  EXPECT_TRUE(faults.empty()) << faults.front();
  for (int r = 0; r < kResources; ++r) EXPECT_EQ(rounds[r], kRounds + 1) << r;
}

// Calls on one prefix with different wait indexes: one that is behind or
// ahead of the prefix's index returns at once without a query of its own;
// one on the current index waits; a stop ends only the call stopped.
TEST(ConsulClientTest, WaitersWithDifferentIndexesOnOnePrefix) {
  ConsulDouble consul;
  consul.Put("app/a", "1");
  auto client = Connect(consul);
  std::stop_source never;
  auto first = client->WatchPrefix("/app", {}, 0, never.get_token());
  ASSERT_TRUE(first.ok()) << first.error().message();
  const uint64_t current = *first;

  Result<uint64_t> a = Error("not run"), b = Error("not run");
  std::jthread waiterA(
      [&](std::stop_token stop) { a = client->WatchPrefix("/app", {}, current, stop); });
  std::jthread waiterB(
      [&](std::stop_token stop) { b = client->WatchPrefix("app", {}, current, stop); });
  ASSERT_TRUE(testsupport::Eventually([&] { return client->waiting("/app") == 2; }, 5s));
  ASSERT_TRUE(testsupport::Eventually([&] { return consul.Waiting() == 1; }, 5s));
  const int queries = consul.Queries("app");

  struct Case {
    const char* name;
    uint64_t waitIndex;
  };
  const Case cases[] = {{"behind", current - 1}, {"ahead", current + 5}, {"first call", 0}};
  for (const Case& c : cases) {
    auto result = client->WatchPrefix("/app", {}, c.waitIndex, never.get_token());
    ASSERT_TRUE(result.ok()) << c.name;
    EXPECT_EQ(*result, current) << c.name;
  }
  EXPECT_EQ(consul.Queries("app"), queries);

  waiterB.request_stop();
  waiterB.join();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, current);
  EXPECT_EQ(client->waiting("/app"), 1u);

  consul.Put("app/b", "2");
  waiterA.join();
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_GT(*a, current);
  EXPECT_EQ(consul.Queries("app"), queries);  // the held query answered A
}

// A failed query answers every call waiting on it with its error; the next
// query waits out a pause that doubles while failures go on.
TEST(ConsulClientTest, AFailedSharedQueryAnswersEveryWaiterAndBacksOff) {
  ConsulDouble consul;
  consul.Put("app/a", "1");
  KVConfig config;
  config.address = consul.hostPort();
  auto kv = KV::New(config);
  ASSERT_TRUE(kv.ok());
  WatchOptions options;
  options.errorBackoff = 300ms;
  options.maxErrorBackoff = 600ms;
  ConsulClient client(std::move(*kv), options);
  std::stop_source never;
  auto first = client.WatchPrefix("/app", {}, 0, never.get_token());
  ASSERT_TRUE(first.ok());

  consul.FailWith(500);
  std::vector<Result<uint64_t>> results(3, Error("not run"));
  std::vector<std::thread> waiters;
  for (auto& result : results) {
    waiters.emplace_back(
        [&] { result = client.WatchPrefix("/app", {}, *first, never.get_token()); });
  }
  for (auto& w : waiters) w.join();
  int failed = 0;
  for (const auto& result : results) {
    if (!result.ok()) {
      ++failed;
      EXPECT_EQ(result.error().message(), "Unexpected response code: 500");
    }
  }
  EXPECT_EQ(failed, 3);
  const int afterFirstFailure = consul.BlockingQueries("app");
  EXPECT_LE(afterFirstFailure, 3);

  // Failures go on: calls again at once are held back by the pauses.
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(client.WatchPrefix("/app", {}, *first, never.get_token()).ok());
  }
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 300ms * 0.8 + 600ms * 0.8 * 2);
  EXPECT_EQ(consul.BlockingQueries("app"), afterFirstFailure + 3);

  // Recovery: the next answer is a plain one again.
  consul.FailWith(0);
  consul.Put("app/a", "2");
  auto next = client.WatchPrefix("/app", {}, *first, never.get_token());
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_GT(*next, *first);
}

TEST(ConsulClientTest, BasicAuthIsSentOnlyWhenSwitchedOn) {
  ConsulDouble::Options options;
  options.basicUser = "consul";
  options.basicPassword = "s3cret";
  ConsulDouble consul(options);
  consul.Put("app", "v");

  auto with = Connect(consul, true, "consul", "s3cret");
  auto values = with->GetValues({"/app"});
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(values->at("/app"), "v");

  auto without = Connect(consul, false, "consul", "s3cret");
  values = without->GetValues({"/app"});
  ASSERT_FALSE(values.ok());
  EXPECT_EQ(values.error().message(), "Unexpected response code: 401");
}

TEST(ConsulClientTest, TlsWithClientCertificateAndCaFile) {
  testsupport::TempDir dir;
  testdoubles::TestPki pki(dir.path());
  ASSERT_TRUE(pki.ok);
  ConsulDouble::Options options;
  options.tlsCert = pki.serverCert;
  options.tlsKey = pki.serverKey;
  options.clientCa = pki.caCert;
  ConsulDouble consul(options);
  consul.Put("app", "over tls");

  auto client =
      New({consul.hostPort()}, "https", pki.clientCert, pki.clientKey, pki.caCert, false, "", "");
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto values = (*client)->GetValues({"/app"});
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(values->at("/app"), "over tls");

  // Without the key the certificate is not used, and the agent refuses.
  auto noKey = New({consul.hostPort()}, "https", pki.clientCert, "", pki.caCert, false, "", "");
  ASSERT_TRUE(noKey.ok());
  EXPECT_FALSE((*noKey)->GetValues({"/app"}).ok());

  auto badCa = New({consul.hostPort()}, "https", "", "", dir.Join("none.pem"), false, "", "");
  ASSERT_FALSE(badCa.ok());
  EXPECT_EQ(badCa.error().message(),
            "open " + dir.Join("none.pem") + ": no such file or directory");
}

TEST(ConsulClientTest, OnlyTheFirstNodeIsUsed) {
  ConsulDouble consul;
  consul.Put("app", "first node");
  auto client = New({consul.hostPort(), "127.0.0.1:1"}, "http", "", "", "", false, "", "");
  ASSERT_TRUE(client.ok());
  auto values = (*client)->GetValues({"/app"});
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(values->at("/app"), "first node");
}

}  // namespace
}  // namespace quillet::backends::consul
