// The Redis backend against a real redis-server started by each test.
#include "backends/redis/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend_testing.h"
#include "log/log.h"
#include "redis_server.h"
#include "tcp_proxy.h"

namespace quillet::backends::redis {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::RedisServer;
using testsupport::TcpProxy;

std::unique_ptr<Client> Connect(const std::vector<std::string>& nodes,
                                const std::string& password = "",
                                const std::string& separator = "") {
  auto r = NewRedisClient(nodes, password, separator);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  return std::move(r.client);
}

// Redis watches a prefix: the prefix is the call's one key.
class Watch : public testsupport::BackgroundWatch {
 public:
  Watch(Client& c, const std::string& prefix, uint64_t index)
      : BackgroundWatch(c, prefix, {prefix}, index) {}
};

// The call that subscribes prefix's pattern returns once the server has
// confirmed it, so that the caller reads again; its index is returned.
uint64_t Subscribe(Client& c, const std::string& prefix, uint64_t index = 1) {
  Watch w(c, prefix, index);
  EXPECT_TRUE(w.Returned(seconds(5))) << "subscribing " << prefix << " did not return";
  auto r = w.Get();
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : 0;
}

// Waits until the server has at least n pattern subscriptions.
bool Subscribed(RedisServer& server, int n) {
  return testsupport::Eventually(
      [&] {
        return std::stoi(server.Do({"PUBSUB", "NUMPAT"})) >= n;
      },
      seconds(5));
}

TEST(RedisBackend, ReadsKeysByTheirType) {
  RedisServer server;
  server.Do({"SET", "/app/db/host", "db.local"});
  server.Do({"SET", "/app/x/y/z", "deep"});
  server.Do({"HSET", "/app/cfg", "a", "1", "b", "2"});
  server.Do({"RPUSH", "/app/list", "item"});
  server.Do({"SET", "/other", "o"});
  auto c = Connect({server.address()});

  struct Case {
    const char* name;
    std::vector<std::string> keys;
    ValueMap want;
  } cases[] = {
      {"string key", {"/app/db/host"}, {{"/app/db/host", "db.local"}}},
      {"hash gives its fields", {"/app/cfg"}, {{"/app/cfg/a", "1"}, {"/app/cfg/b", "2"}}},
      {"folder gives string keys at any depth",
       {"/app"},
       {{"/app/db/host", "db.local"}, {"/app/x/y/z", "deep"}}},
      {"trailing /* is dropped",
       {"/app/*"},
       {{"/app/db/host", "db.local"}, {"/app/x/y/z", "deep"}}},
      {"missing key", {"/nothing"}, {}},
      {"root scans the database",
       {"/"},
       {{"/app/db/host", "db.local"}, {"/app/x/y/z", "deep"}, {"/other", "o"}}},
      {"several keys, repeated",
       {"/other", "/app/cfg", "/other"},
       {{"/other", "o"}, {"/app/cfg/a", "1"}, {"/app/cfg/b", "2"}}},
  };
  for (const auto& tc : cases) {
    auto got = c->GetValues(tc.keys);
    ASSERT_TRUE(got.ok()) << tc.name << ": " << got.error().message();
    EXPECT_EQ(*got, tc.want) << tc.name;
  }
}

TEST(RedisBackend, MapsPathsToTheSeparator) {
  RedisServer server;
  server.Do({"SET", "app:db:host", "h"});
  server.Do({"HSET", "app:cfg", "port", "5432"});
  server.Do({"SET", "app/literal", "slash"});
  auto c = Connect({server.address()}, "", ":");

  EXPECT_EQ(c->transform("/app/db/host"), "app:db:host");
  EXPECT_EQ(c->clean("app:db:host"), "/app/db/host");

  auto got = c->GetValues({"/app/db/host", "/app/cfg"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ValueMap{{"/app/db/host", "h"}, {"/app/cfg/port", "5432"}}));

  got = c->GetValues({"/app"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ValueMap{{"/app/db/host", "h"}}));

  got = c->GetValues({"/"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ValueMap{{"/app/db/host", "h"}, {"/app/literal", "slash"}}));
}

TEST(RedisBackend, NodesSocketsDatabasesAndPasswords) {
  RedisServer server({.password = "s3cret"});
  server.Do({"SET", "/k", "db0"});
  server.Do({"SET", "/k", "db2"}, 2);
  const std::string unused = "127.0.0.1:" + std::to_string(testsupport::FreePort());

  struct Case {
    const char* name;
    std::vector<std::string> nodes;
    std::string password;
    std::string want;  // value of /k, or the start of the error
    bool fails;
  } cases[] = {
      {"tcp", {server.address()}, "s3cret", "db0", false},
      {"database number", {server.address() + "/2"}, "s3cret", "db2", false},
      {"unix socket", {server.socket_path()}, "s3cret", "db0", false},
      {"first reachable node wins", {unused, server.address() + "/2"}, "s3cret", "db2", false},
      {"wrong password", {server.address()}, "wrong", "WRONGPASS", true},
      {"last node's error", {server.address() + "/2", unused}, "wrong", "dial tcp " + unused, true},
      {"port missing", {"127.0.0.1"}, "", "dial tcp 127.0.0.1: missing port", true},
      {"no nodes", {}, "", "no redis node", true},
  };
  for (const auto& tc : cases) {
    auto r = NewRedisClient(tc.nodes, tc.password, "");
    ASSERT_NE(r.client, nullptr) << tc.name;
    if (tc.fails) {
      ASSERT_FALSE(r.err.ok()) << tc.name;
      EXPECT_EQ(r.err.message().rfind(tc.want, 0), 0u) << tc.name << ": " << r.err.message();
      continue;
    }
    ASSERT_TRUE(r.err.ok()) << tc.name << ": " << r.err.message();
    auto got = r.client->GetValues({"/k"});
    ASSERT_TRUE(got.ok()) << tc.name << ": " << got.error().message();
    EXPECT_EQ(*got, (ValueMap{{"/k", tc.want}})) << tc.name;
  }

  // Without the password the connection opens but every read is refused.
  auto r = NewRedisClient({server.address()}, "", "");
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  auto got = r.client->GetValues({"/k"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("NOAUTH", 0), 0u) << got.error().message();
}

TEST(RedisBackend, DebugLogShowsKeysButNeverValues) {
  RedisServer server;
  server.Do({"SET", "/app/password", "hunter2"});
  auto c = Connect({server.address()});
  log::SetLevel("debug");
  testing::internal::CaptureStderr();
  auto got = c->GetValues({"/app"});
  std::string err = testing::internal::GetCapturedStderr();
  log::SetLevel("info");
  ASSERT_TRUE(got.ok());
  EXPECT_NE(err.find("Key Map: []string{\"/app/password\"}"), std::string::npos) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
}

TEST(RedisBackend, ReconnectsAfterServerRestart) {
  RedisServer server;
  server.Do({"SET", "/k", "before"});
  auto c = Connect({server.address()});
  ASSERT_TRUE(c->GetValues({"/k"}).ok());

  server.Stop();
  testing::internal::CaptureStderr();
  auto down = c->GetValues({"/k"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(down.ok());
  EXPECT_NE(
      err.find("Existing redis connection no longer usable. Will try to re-establish. Error: "),
      std::string::npos)
      << err;

  server.Start();
  server.Do({"SET", "/k", "after"});
  auto got = c->GetValues({"/k"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ValueMap{{"/k", "after"}}));
}

TEST(RedisBackend, WatchReturnsOnChangesAndStop) {
  RedisServer server;
  // Expires while the calls below wait: the "expired" event is not a write.
  server.Do({"SET", "/app/short", "x", "PX", "600"});
  auto c = Connect({server.address()});

  auto first = c->WatchPrefix("/app", {"/app"}, 0, {});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1u);
  // A change made after the first read and before the next call has
  // subscribed is not lost: that call returns as soon as it is subscribed.
  server.Do({"SET", "/app/early", "1"});
  const uint64_t subscribed = Subscribe(*c, "/app", *first);
  ASSERT_TRUE(Subscribed(server, 1));

  // A set under the prefix wakes the call.
  uint64_t index;
  {
    Watch w(*c, "/app", subscribed);
    EXPECT_FALSE(w.Returned(milliseconds(300)));  // nothing new yet
    server.Do({"SET", "/app/a", "1"});
    ASSERT_TRUE(w.Returned(seconds(5)));
    auto r = w.Get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    index = *r;
    EXPECT_GT(index, subscribed);
  }

  // Operations outside the list and keys outside the prefix do not.
  {
    Watch w(*c, "/app", index);
    server.Do({"RPUSH", "/app/list", "x"});
    server.Do({"SADD", "/app/set", "x"});
    server.Do({"SET", "/elsewhere", "x"});
    EXPECT_FALSE(w.Returned(milliseconds(700)));
    w.Stop();
    ASSERT_TRUE(w.Returned(seconds(5)));
    auto r = w.Get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, index);  // the stop returns the index it was given
  }
}

TEST(RedisBackend, ChangesBetweenCallsAndConcurrentWatchersAreNotLost) {
  RedisServer server;
  auto c = Connect({server.address()});
  const uint64_t ia = Subscribe(*c, "/a"), ib = Subscribe(*c, "/b");
  ASSERT_TRUE(Subscribed(server, 2));
  // Two resources on one prefix and one on another, all waiting at once.
  Watch a1(*c, "/a", ia), a2(*c, "/a", ia), b(*c, "/b", ib);
  server.Do({"SET", "/b/key", "1"});
  ASSERT_TRUE(b.Returned(seconds(5)));
  EXPECT_FALSE(a1.Returned(milliseconds(300)));
  server.Do({"HSET", "/a/hash", "f", "v"});
  ASSERT_TRUE(a1.Returned(seconds(5)));
  ASSERT_TRUE(a2.Returned(seconds(5)));
  auto r1 = a1.Get(), r2 = a2.Get();
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(*r1, *r2);

  // A change made while the resource renders reaches its next call at once.
  server.Do({"DEL", "/a/hash"});
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        Watch probe(*c, "/a", *r1);
        return probe.Returned(milliseconds(100));
      },
      seconds(5)));
}

TEST(RedisBackend, WatchesTheSelectedDatabaseWithTheSeparator) {
  RedisServer server;
  auto c = Connect({server.address() + "/3"}, "", ":");
  Watch w(*c, "/app", Subscribe(*c, "/app"));
  ASSERT_TRUE(Subscribed(server, 1));
  EXPECT_EQ(server.Do({"PUBSUB", "NUMPAT"}), "1");
  server.Do({"SET", "app:x", "db0"});  // same key, other database
  EXPECT_FALSE(w.Returned(milliseconds(500)));
  server.Do({"SET", "app:x", "db3"}, 3);
  ASSERT_TRUE(w.Returned(seconds(5)));
  EXPECT_TRUE(w.Get().ok());
}

// Glob characters in a prefix are matched literally.
TEST(RedisBackend, WatchPrefixesWithGlobCharacters) {
  RedisServer server;
  auto c = Connect({server.address()});
  Watch w(*c, "/app[1]", Subscribe(*c, "/app[1]"));
  Watch star(*c, "/a*", Subscribe(*c, "/a*"));
  ASSERT_TRUE(Subscribed(server, 2));
  server.Do({"SET", "/app1/x", "matched by the unescaped pattern only"});
  server.Do({"SET", "/ab", "matched by the unescaped pattern only"});
  EXPECT_FALSE(w.Returned(milliseconds(500)));
  EXPECT_FALSE(star.Returned(milliseconds(0)));
  server.Do({"SET", "/app[1]/x", "1"});
  server.Do({"SET", "/a*b", "1"});
  EXPECT_TRUE(w.Returned(seconds(5)));
  EXPECT_TRUE(star.Returned(seconds(5)));
}

TEST(RedisBackend, WatchResubscribesAfterServerRestart) {
  RedisServer server;
  auto c = Connect({server.address()});
  uint64_t index = Subscribe(*c, "/app");
  {
    Watch w(*c, "/app", index);
    ASSERT_TRUE(Subscribed(server, 1));
    server.Stop();
    ASSERT_TRUE(w.Returned(seconds(5)));
    auto r = w.Get();
    EXPECT_FALSE(r.ok());  // the subscription's error reaches the waiting call
  }
  server.Start();
  // Made while nothing is subscribed: the call that subscribes again
  // returns at once, so the caller reads it.
  server.Do({"SET", "/app/after", "restart"});
  // The watch loop retries every 2 s with the same index until it is
  // subscribed again.
  Result<uint64_t> r = Error("not subscribed");
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        Watch w(*c, "/app", index);
        if (w.Returned(seconds(5)) && (r = w.Get()).ok()) return true;
        std::this_thread::sleep_for(seconds(2));
        return false;
      },
      seconds(20)));
  auto got = c->GetValues({"/app"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ValueMap{{"/app/after", "restart"}}));
  // And watches go on from there.
  Watch w(*c, "/app", *r);
  ASSERT_TRUE(Subscribed(server, 1));
  server.Do({"SET", "/app/next", "x"});
  ASSERT_TRUE(w.Returned(seconds(5)));
  auto next = w.Get();
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_GT(*next, *r);
}

// Whatever the outage, once the subscription is confirmed again every
// resource on a re-subscribed prefix reads again: the one whose call
// subscribed it, a second one on the same prefix that comes later with the
// index it had, and one that was rendering (not waiting) when the connection
// broke. Changes made during the outage are never reported by the server.
TEST(RedisBackend, EveryResourceReadsAgainOnceResubscribed) {
  struct Outage {
    const char* name;
    bool cut;  // a network cut through a relay; else kill -9 and restart
  } outages[] = {{"server killed and restarted", false}, {"network cut", true}};
  for (const auto& o : outages) {
    SCOPED_TRACE(o.name);
    RedisServer server;
    TcpProxy relay(server.port());
    ASSERT_TRUE(testsupport::WaitForPort(relay.port(), seconds(5)));
    auto c = Connect({o.cut ? relay.address() : server.address()});
    const uint64_t a = Subscribe(*c, "/app");
    const uint64_t idle = Subscribe(*c, "/idle");
    ASSERT_TRUE(Subscribed(server, 2));
    {
      Watch w1(*c, "/app", a), w2(*c, "/app", a);
      if (o.cut) {
        relay.SetEnabled(false);
      } else {
        server.Stop();
      }
      ASSERT_TRUE(w1.Returned(seconds(5)));
      ASSERT_TRUE(w2.Returned(seconds(5)));
      EXPECT_FALSE(w1.Get().ok());
    }
    if (o.cut) {
      server.Do({"SET", "/app/k", "during"});
      server.Do({"SET", "/idle/k", "during"});
      relay.SetEnabled(true);
      ASSERT_TRUE(testsupport::WaitForPort(relay.port(), seconds(5)));
    } else {
      server.Start();
      server.Do({"SET", "/app/k", "during"});
      server.Do({"SET", "/idle/k", "during"});
    }
    // The first resource subscribes again (the watch loop retries with the
    // same index) and returns on the confirmation.
    Watch first(*c, "/app", a);
    ASSERT_TRUE(first.Returned(seconds(5)));
    auto r = first.Get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The others come after the confirmation, with the indexes they had.
    Watch second(*c, "/app", a);
    Watch rendering(*c, "/idle", idle);
    EXPECT_TRUE(second.Returned(seconds(5))) << "a second resource keeps the old value";
    EXPECT_TRUE(rendering.Returned(seconds(5))) << "a rendering resource keeps the old value";
    // Once a resource has read again it waits for the next change only.
    Watch next(*c, "/app", *r);
    EXPECT_FALSE(next.Returned(milliseconds(300)));
    server.Do({"SET", "/app/k", "after"});
    EXPECT_TRUE(next.Returned(seconds(5)));
  }
}

// Every resource waiting on a prefix returns when the subscription of that
// prefix is confirmed again, not only the call that sent the subscribe.
TEST(RedisBackend, ConcurrentWaitersAllReturnWhenResubscribed) {
  RedisServer server;
  auto c = Connect({server.address()});
  const uint64_t a = Subscribe(*c, "/app");
  ASSERT_TRUE(Subscribed(server, 1));
  {
    Watch w(*c, "/app", a);
    server.Stop();
    ASSERT_TRUE(w.Returned(seconds(5)));
  }
  server.Start();
  server.Do({"SET", "/app/k", "during"});
  std::vector<std::unique_ptr<Watch>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(std::make_unique<Watch>(*c, "/app", a));
  for (size_t i = 0; i < waiters.size(); ++i) {
    EXPECT_TRUE(waiters[i]->Returned(seconds(5))) << "waiter " << i;
  }
}

}  // namespace
}  // namespace quillet::backends::redis
