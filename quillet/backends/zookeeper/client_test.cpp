// The ZooKeeper backend against a real ZooKeeper server started by the tests.
#include "backends/zookeeper/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "backend_testing.h"
#include "tcp_proxy.h"
#include "zookeeper_server.h"

namespace quillet::backends::zookeeper {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Eventually;
using testsupport::ZooKeeperServer;

std::unique_ptr<Client> Connect(const std::string& address) {
  return testsupport::ClientOrNull(NewZookeeperClient({address}));
}

using Watch = testsupport::BackgroundWatch;

// Watches are set some time after the call starts; a change made before that
// is read as the tree rather than seen as an event. The watch set-up is over
// once the server reports the watches.
void Settle() { std::this_thread::sleep_for(milliseconds(300)); }

class ZooKeeperBackend : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ZooKeeperServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->Delete("/app");
    server_->Put("/app/db/host", "db.local");
    server_->Put("/app/db/port", "5432");
    server_->Put("/app/name", "demo");
    server_->Put("/app/inner", "inner data is never returned");
    server_->Put("/app/inner/leaf", "l");
    client_ = Connect(server_->address());
    ASSERT_NE(client_, nullptr);
  }

  static ZooKeeperServer* server_;
  std::unique_ptr<Client> client_;
};

ZooKeeperServer* ZooKeeperBackend::server_ = nullptr;

TEST_F(ZooKeeperBackend, ReadsLeavesRecursively) {
  const ValueMap all = {{"/app/db/host", "db.local"},
                        {"/app/db/port", "5432"},
                        {"/app/name", "demo"},
                        {"/app/inner/leaf", "l"}};
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    ValueMap want;
  } cases[] = {
      {"inner node", {"/app/db"}, {{"/app/db/host", "db.local"}, {"/app/db/port", "5432"}}},
      {"leaf", {"/app/db/host"}, {{"/app/db/host", "db.local"}}},
      {"whole tree", {"/app"}, all},
      {"trailing /* is dropped", {"/app/*"}, all},
      {"repeated keys", {"/app/name", "/app/name"}, {{"/app/name", "demo"}}},
  };
  for (const auto& tc : cases) {
    auto got = client_->GetValues(tc.keys);
    ASSERT_TRUE(got.ok()) << tc.name << ": " << got.error().message();
    EXPECT_EQ(*got, tc.want) << tc.name;
  }

  auto root = client_->GetValues({"/"});
  ASSERT_TRUE(root.ok()) << root.error().message();
  for (const auto& [path, value] : all) EXPECT_EQ(root->at(path), value) << path;
  for (const auto& [path, value] : *root) EXPECT_EQ(path.find("//"), std::string::npos) << path;
}

TEST_F(ZooKeeperBackend, MissingNodeFailsTheRead) {
  auto got = client_->GetValues({"/app/db", "/app/missing"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "/app/missing: no node");
}

TEST_F(ZooKeeperBackend, WatchWakesOnDataAndChildChanges) {
  auto first = client_->WatchPrefix("/app", {"/app/db"}, 0, {});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1u);

  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::function<void()> change;
  } cases[] = {
      {"leaf data", {"/app/db"}, [] { server_->Put("/app/db/host", "other"); }},
      {"child added to a watched parent", {"/app/db"}, [] { server_->Put("/app/db/user", "u"); }},
      {"leaf deleted", {"/app/db"}, [] { server_->Delete("/app/db/port"); }},
      {"child added to an ancestor", {"/app/db"}, [] { server_->Put("/app/new", "n"); }},
  };
  for (const auto& tc : cases) {
    Watch w(*client_, "/app", tc.keys, 1);
    Settle();
    tc.change();
    ASSERT_TRUE(w.Returned(seconds(5))) << tc.name;
    auto r = w.Get();
    ASSERT_TRUE(r.ok()) << tc.name << ": " << r.error().message();
    EXPECT_GT(*r, 1u) << tc.name;
  }
}

TEST_F(ZooKeeperBackend, ChangeWhileRenderingReachesTheNextCall) {
  uint64_t index;
  {
    Watch w(*client_, "/app", {"/app/db"}, 1);
    Settle();
    server_->Put("/app/db/host", "first");
    ASSERT_TRUE(w.Returned(seconds(5)));
    auto r = w.Get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    index = *r;
  }
  // Made after the call returned and before the next one sets its watches.
  server_->Put("/app/db/host", "second");
  Watch prompt(*client_, "/app", {"/app/db"}, index);
  ASSERT_TRUE(prompt.Returned(seconds(5)));
  auto next = prompt.Get();
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_GT(*next, index);

  // With nothing new the call waits.
  Watch w(*client_, "/app", {"/app/db"}, *next);
  EXPECT_FALSE(w.Returned(milliseconds(500)));
}

TEST_F(ZooKeeperBackend, WatchIgnoresWhatItDoesNotWatchAndStops) {
  const uint64_t kFarAhead = uint64_t{1} << 62;  // newer than any change
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::function<void()> change;
  } cases[] = {
      // /app is watched as a parent of /app/db/..., but /app/name's data is not.
      {"leaf outside the keys", {"/app/db"}, [] { server_->Put("/app/name", "x"); }},
      {"no entry under the keys", {"/app/none"}, [] { server_->Put("/app/db/host", "x"); }},
  };
  for (const auto& tc : cases) {
    Watch w(*client_, "/app", tc.keys, kFarAhead);
    Settle();
    tc.change();
    EXPECT_FALSE(w.Returned(milliseconds(700))) << tc.name;
    w.Stop();
    ASSERT_TRUE(w.Returned(seconds(5))) << tc.name;
    auto r = w.Get();
    ASSERT_TRUE(r.ok()) << tc.name;
    EXPECT_EQ(*r, kFarAhead) << tc.name;
  }
}

TEST_F(ZooKeeperBackend, ConcurrentCallsOnOnePathAllWake) {
  Watch a(*client_, "/app", {"/app/db"}, 1), b(*client_, "/app", {"/app/db"}, 1);
  Watch other(*client_, "/app", {"/app/name"}, 1);
  Settle();
  server_->Put("/app/db/host", "changed");
  ASSERT_TRUE(a.Returned(seconds(5)));
  ASSERT_TRUE(b.Returned(seconds(5)));
  EXPECT_FALSE(other.Returned(milliseconds(300)));
}

// Restarts get a server of their own.
TEST(ZooKeeperRecovery, ReadsAndWatchesRecoverAfterRestart) {
  ZooKeeperServer server;
  server.Put("/app/key", "v1");
  auto c = Connect(server.address());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->GetValues({"/app"}).ok());
  {
    Watch w(*c, "/app", {"/app"}, 1);
    Settle();
    server.Stop();
    server.Start();
    server.Put("/app/key", "v2");
    // Either the watch survived with the session, or the session expired and
    // the call says so; both return without error.
    ASSERT_TRUE(w.Returned(seconds(15)));
    auto r = w.Get();
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  Result<ValueMap> got = Error("not read");
  ASSERT_TRUE(Eventually(
      [&] {
        got = c->GetValues({"/app"});
        return got.ok();
      },
      seconds(15)));
  EXPECT_EQ(*got, (ValueMap{{"/app/key", "v2"}}));
}

TEST(ZooKeeperRecovery, ExpiredSessionIsReplaced) {
  ZooKeeperServer server;
  server.Put("/app/key", "v1");
  testsupport::TcpProxy network(server.port());
  auto c = Connect(network.address());
  ASSERT_NE(c, nullptr);
  {
    auto first = c->GetValues({"/app"});
    ASSERT_TRUE(first.ok()) << first.error().message();
  }

  uint64_t index = 0;
  {
    Watch w(*c, "/app", {"/app"}, 1);
    // The data watches of /app and /app/key are set.
    ASSERT_TRUE(Eventually([&] { return server.Watches() >= 2; }, seconds(5))) << server.Watches();
    Settle();  // and the child watch of /app/key after them
    // A network pause longer than the session time-out: the server expires
    // the session and tells the client so when it reconnects.
    network.SetEnabled(false);
    std::this_thread::sleep_for(seconds(3));
    network.SetEnabled(true);
    ASSERT_TRUE(w.Returned(seconds(15)));
    auto r = w.Get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    index = *r;
    EXPECT_GT(index, 1u);
  }
  Result<ValueMap> got = Error("not read");
  ASSERT_TRUE(Eventually(
      [&] {
        got = c->GetValues({"/app"});
        return got.ok();
      },
      seconds(15)))
      << got.error().message();
  EXPECT_EQ(*got, (ValueMap{{"/app/key", "v1"}}));

  // A change made while the caller rendered is seen by its next call.
  server.Put("/app/key", "v2");
  Watch prompt(*c, "/app", {"/app"}, index);
  ASSERT_TRUE(prompt.Returned(seconds(5)));
  auto again = prompt.Get();
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_GT(*again, index);

  Watch w(*c, "/app", {"/app"}, *again);
  Settle();
  server.Put("/app/key", "v3");
  ASSERT_TRUE(w.Returned(seconds(5)));
  auto r = w.Get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_GT(*r, *again);
}

// A read made while the session is still being established waits for it,
// through failed connection attempts, instead of failing with the attempt.
TEST(ZooKeeperRecovery, ReadWaitsForTheSession) {
  ZooKeeperServer server;
  server.Put("/app/key", "v1");
  testsupport::TcpProxy network(server.port());
  network.SetEnabled(false);
  auto c = Connect(network.address());
  ASSERT_NE(c, nullptr);
  auto read = std::async(std::launch::async, [&] { return c->GetValues({"/app"}); });
  std::this_thread::sleep_for(milliseconds(1500));  // several refused attempts
  network.SetEnabled(true);
  ASSERT_EQ(read.wait_for(seconds(10)), std::future_status::ready);
  auto got = read.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ValueMap{{"/app/key", "v1"}}));
}

}  // namespace
}  // namespace quillet::backends::zookeeper
