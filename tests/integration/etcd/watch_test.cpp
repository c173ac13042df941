// WatchPrefix against a real etcd server, reached through a proxy that can
// cut the connection.
#include "fixture.h"
#include "tcp_proxy.h"

namespace quillet::backends::etcd {
namespace {

class EtcdWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster_.ok()) << cluster_.error();
    proxy_ = std::make_unique<testsupport::TcpProxy>(cluster_.ClientPort(0));
    client_ = Connect({"http://127.0.0.1:" + std::to_string(proxy_->port())});
    ASSERT_NE(client_, nullptr);
  }
  // The first call of a resource: returns the current revision.
  uint64_t Start(const std::vector<std::string>& keys) {
    BackgroundWatch first(*client_, keys, 0);
    auto r = first.Get(5s);
    EXPECT_TRUE(r.has_value() && r->ok()) << "first call did not return";
    return r && r->ok() ? **r : 0;
  }
  double Metric(const std::string& series) { return cluster_.Metric(0, series); }

  etcdtest::EtcdCluster cluster_;
  std::unique_ptr<testsupport::TcpProxy> proxy_;
  std::unique_ptr<Client> client_;
};

TEST_F(EtcdWatch, FirstCallReturnsTheCurrentRevisionWithoutAnyChange) {
  ASSERT_TRUE(cluster_.Put("/w/a", "1"));
  const int64_t rev = cluster_.Revision();
  EXPECT_EQ(Start({"/w/a"}), static_cast<uint64_t>(rev));
  // Asked again with index 0 on the existing watch: same answer at once.
  EXPECT_EQ(Start({"/w/a"}), static_cast<uint64_t>(rev));
}

TEST_F(EtcdWatch, WakesOnAChangeBeneathAWatchedKeyOnly) {
  const uint64_t rev = Start({"/w/app"});
  ASSERT_GT(rev, 0u);
  struct Case {
    const char* key;
    bool wakes;
  } cases[] = {
      {"/w/other", false},
      {"/w/ap", false},
      {"/w/app/x", true},
      {"/w/app", true},
      // The watch covers every key that begins with the text, so a namesake
      // wakes it too; GetValues then reads the same values again.
      {"/w/application", true},
  };
  uint64_t last = rev;
  for (const auto& c : cases) {
    BackgroundWatch w(*client_, {"/w/app"}, last);
    ASSERT_TRUE(cluster_.Put(c.key, "v")) << c.key;
    if (!c.wakes) {
      EXPECT_FALSE(w.Returned(300ms)) << c.key;
      continue;
    }
    auto r = w.Get(3s);
    ASSERT_TRUE(r.has_value()) << c.key << " did not wake the watch";
    ASSERT_TRUE(r->ok()) << r->error().message();
    EXPECT_EQ(**r, static_cast<uint64_t>(cluster_.Revision())) << c.key;
    last = **r;
  }
}

TEST_F(EtcdWatch, AnOlderIndexReturnsAtOnce) {
  const uint64_t rev = Start({"/w/old"});
  ASSERT_TRUE(cluster_.Put("/w/old", "1"));
  BackgroundWatch newer(*client_, {"/w/old"}, rev);
  auto r = newer.Get(3s);
  ASSERT_TRUE(r && r->ok());
  // A resource that still holds rev returns without waiting for more.
  BackgroundWatch behind(*client_, {"/w/old"}, rev);
  EXPECT_TRUE(behind.Returned(500ms));
}

TEST_F(EtcdWatch, AllWatchesShareOneStreamAndOneConnection) {
  const double streams_before =
      Metric(R"(grpc_server_started_total{grpc_method="Watch",grpc_service="etcdserverpb.Watch")");
  std::vector<std::string> distinct;
  for (int i = 0; i < 10; ++i) distinct.push_back("/s/k" + std::to_string(i));
  std::vector<std::string> with_shared = distinct;
  with_shared.push_back("/s/shared");
  with_shared.push_back("/s/shared");  // a key given twice is watched once
  const uint64_t rev = Start(with_shared);
  ASSERT_TRUE(client_->GetValues(with_shared).ok());

  std::vector<std::unique_ptr<BackgroundWatch>> on_shared, on_own;
  for (int i = 0; i < 10; ++i) {
    on_shared.push_back(
        std::make_unique<BackgroundWatch>(*client_, std::vector<std::string>{"/s/shared"}, rev));
    on_own.push_back(
        std::make_unique<BackgroundWatch>(*client_, std::vector<std::string>{distinct[i]}, rev));
  }
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return Metric("etcd_debugging_mvcc_watcher_total") == 11; }, 3s))
      << Metric("etcd_debugging_mvcc_watcher_total") << " watchers";
  EXPECT_EQ(Metric("etcd_debugging_mvcc_watch_stream_total"), 1);
  EXPECT_EQ(
      Metric(R"(grpc_server_started_total{grpc_method="Watch",grpc_service="etcdserverpb.Watch")") -
          streams_before,
      1);
  EXPECT_EQ(proxy_->connections(), 1);

  ASSERT_TRUE(cluster_.Put("/s/shared", "x"));
  const auto want = static_cast<uint64_t>(cluster_.Revision());
  for (auto& w : on_shared) {
    auto r = w->Get(3s);
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(**r, want);
  }
  for (auto& w : on_own) EXPECT_FALSE(w->Returned(0ms));
}

TEST_F(EtcdWatch, StopEndsAWaitingCallWithoutError) {
  const uint64_t rev = Start({"/w/stop"});
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  } cases[] = {{"watched key", {"/w/stop"}}, {"no keys", {}}};
  for (const auto& c : cases) {
    BackgroundWatch w(*client_, c.keys, rev);
    EXPECT_FALSE(w.Returned(200ms)) << c.name;
    w.Stop();
    auto r = w.Get(1s);
    ASSERT_TRUE(r.has_value()) << c.name << ": stop did not end the call";
    ASSERT_TRUE(r->ok()) << r->error().message();
    EXPECT_EQ(**r, 0u) << c.name;
  }
}

TEST_F(EtcdWatch, ResumesAfterTheConnectionIsCutWithoutMissingChanges) {
  LogCapture log;
  const uint64_t rev = Start({"/w/cut"});
  BackgroundWatch waiting(*client_, {"/w/cut"}, rev);
  proxy_->SetEnabled(false);
  ASSERT_TRUE(log.WaitFor("Watch to '/w/cut' stopped at revision " + std::to_string(rev), 5s));
  // A change while the connection is down is delivered once it is back.
  ASSERT_TRUE(cluster_.Put("/w/cut/x", "during"));
  std::this_thread::sleep_for(2500ms);  // several failed reconnections
  EXPECT_FALSE(waiting.Returned(0ms));
  proxy_->SetEnabled(true);
  auto r = waiting.Get(5s);
  ASSERT_TRUE(r && r->ok()) << "the watch did not resume\n" << log.Text();
  EXPECT_EQ(**r, rev + 1);
  // The outage is logged once per watch, however many reconnections failed.
  EXPECT_EQ(log.Count("Watch to '/w/cut' stopped at revision"), 1) << log.Text();
  EXPECT_GE(log.Count("Watch error: "), 1);
}

TEST_F(EtcdWatch, ACompactionPastTheWatchWakesWaitersThatThenKeepWatching) {
  LogCapture log;
  const uint64_t rev = Start({"/w/compact"});
  BackgroundWatch waiting(*client_, {"/w/compact"}, rev);
  proxy_->SetEnabled(false);
  ASSERT_TRUE(log.WaitFor("Watch to '/w/compact' stopped", 5s));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cluster_.Put("/w/compact/k", std::to_string(i)));
  const int64_t compacted = cluster_.Revision();
  ASSERT_TRUE(cluster_.Compact(compacted));
  proxy_->SetEnabled(true);

  // The watch is opened again from rev + 1, which is gone: the compaction
  // moves it to the compact revision and wakes the waiter.
  auto r = waiting.Get(5s);
  ASSERT_TRUE(r && r->ok()) << "the compaction did not wake the waiter";
  EXPECT_EQ(**r, static_cast<uint64_t>(compacted));
  EXPECT_TRUE(log.WaitFor(
      "Watch to '/w/compact' updated to " + std::to_string(compacted) + " by CompactRevision", 1s))
      << log.Text();
  EXPECT_TRUE(
      log.WaitFor("Watch error: etcdserver: mvcc: required revision has been compacted", 1s))
      << log.Text();
  auto values = client_->GetValues({"/w/compact"});
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(*values, (ValueMap{{"/w/compact/k", "2"}}));

  // Watching goes on after the compact revision.
  BackgroundWatch next(*client_, {"/w/compact"}, **r);
  ASSERT_TRUE(cluster_.Put("/w/compact/k", "after"));
  auto n = next.Get(4s);
  ASSERT_TRUE(n && n->ok()) << "no change seen after the compaction";
  EXPECT_EQ(**n, static_cast<uint64_t>(compacted + 1));
}

}  // namespace
}  // namespace quillet::backends::etcd
