// The watches' mirrors against a real etcd: what a read of watched keys
// answers without asking etcd must be what etcd holds at the revision the
// mirror names, through puts, deletes, transactions, compactions, cut
// connections, restarts and a re-created cluster.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "fixture.h"
#include "tcp_proxy.h"

namespace quillet::backends::etcd {
namespace {

// The test's own way to etcd, beside the client under test: writes, and the
// reference read of keys at one revision.
class Oracle {
 public:
  explicit Oracle(int port)
      : stub_(etcdserverpb::KV::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                            grpc::InsecureChannelCredentials()))) {}

  // Puts (value set) and deletes (value empty) in one transaction.
  bool Txn(const std::vector<std::pair<std::string, std::optional<std::string>>>& ops) {
    etcdserverpb::TxnRequest txn;
    for (const auto& [key, value] : ops) {
      if (value) {
        auto* put = txn.add_success()->mutable_request_put();
        put->set_key(key);
        put->set_value(*value);
      } else {
        txn.add_success()->mutable_request_delete_range()->set_key(key);
      }
    }
    etcdserverpb::TxnResponse resp;
    return call([&](grpc::ClientContext* ctx) { return stub_->Txn(ctx, txn, &resp); });
  }

  // The pairs at or beneath each of keys at revision (0: the latest), and
  // the revision read; nothing when etcd cannot answer (compacted, down).
  std::optional<std::pair<ValueMap, int64_t>> Read(const std::vector<std::string>& keys,
                                                   int64_t revision) {
    etcdserverpb::TxnRequest txn;
    for (const auto& key : keys) {
      auto* range = txn.add_success()->mutable_request_range();
      range->set_key(key);
      range->set_range_end(PrefixRangeEnd(key));
      range->set_revision(revision);
    }
    etcdserverpb::TxnResponse resp;
    if (!call([&](grpc::ClientContext* ctx) { return stub_->Txn(ctx, txn, &resp); })) {
      return std::nullopt;
    }
    ValueMap values;
    for (int i = 0; i < resp.responses_size(); ++i) {
      const std::string& key = keys[i];
      for (const auto& kv : resp.responses(i).response_range().kvs()) {
        if (kv.key() == key || kv.key().rfind(key + "/", 0) == 0) values[kv.key()] = kv.value();
      }
    }
    return std::make_pair(std::move(values), resp.header().revision());
  }

 private:
  template <typename F>
  bool call(F f) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 3s);
    return f(&ctx).ok();
  }
  std::unique_ptr<etcdserverpb::KV::Stub> stub_;
};

// Waits, boundedly, until the mirrors of keys answer what etcd holds now.
bool Converges(Client& client, Oracle& oracle, const std::vector<std::string>& keys) {
  for (int i = 0; i < 500; ++i) {
    auto mirror = client.ReadMirrors(keys);
    auto now = oracle.Read(keys, 0);
    if (mirror && now && mirror->values == now->first) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Arms a first wait on each key set and waits for its answer, which creates
// the watches (and starts their mirrors).
void WatchAll(Client& client, const std::vector<std::vector<std::string>>& sets) {
  for (const auto& keys : sets) {
    BackgroundWatch first(client, keys, 0);
    auto r = first.Get(10s);
    ASSERT_TRUE(r && r->ok()) << "the first wait on " << keys.front() << " did not return";
  }
}

TEST(EtcdMirror, EveryReadFromTheMirrorsIsEtcdAtTheRevisionTheyName) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  testsupport::TcpProxy proxy(cluster.ClientPort(0));
  auto client = Connect({"http://127.0.0.1:" + std::to_string(proxy.port())});
  ASSERT_NE(client, nullptr);
  Oracle oracle(cluster.ClientPort(0));

  // Watched keys that nest (/d/a/x under /d/a) and a namesake (/d/ab)
  // that the watch of /d/a sees but must not count.
  const std::vector<std::vector<std::string>> reads = {
      {"/d/a"}, {"/d/b"}, {"/d/a/x"}, {"/d/c"}, {"/d/a", "/d/b"}, {"/d/c", "/d/a/x"}};
  const std::vector<std::string> stored = {"/d/a", "/d/a/1", "/d/a/x", "/d/a/x/2", "/d/ab",
                                           "/d/b", "/d/b/3", "/d/c/4", "/d/c/5/6", "/d/other"};
  ASSERT_TRUE(oracle.Txn({{"/d/a", "a0"}, {"/d/b/3", "b0"}}));
  WatchAll(*client, {{"/d/a"}, {"/d/b"}, {"/d/a/x"}, {"/d/c"}});

  // A checker compares every answer of the mirrors with etcd at the
  // revision they name, while the changes go on. It pauses while the server
  // is restarted: a revision read from the old data must not be looked up
  // in the new.
  std::mutex server;  // held by the checker for each check, by restarts
  std::atomic<bool> done{false};
  std::atomic<int> checked{0}, fromMirror{0};
  std::vector<std::string> wrong;  // guarded by server
  std::jthread checker([&] {
    while (!done) {
      std::lock_guard lock(server);
      for (const auto& keys : reads) {
        auto mirror = client->ReadMirrors(keys);
        if (!mirror) continue;
        ++fromMirror;
        auto truth = oracle.Read(keys, mirror->revision);
        if (!truth) continue;  // compacted meanwhile, or the server is away
        ++checked;
        if (truth->first != mirror->values && wrong.size() < 5) {
          wrong.push_back(keys.front() + " at " + std::to_string(mirror->revision));
        }
      }
    }
  });

  std::mt19937 rng(20270105);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  constexpr int kRounds = 120;
  int64_t compacted = 0;  // the revision etcd was compacted to
  for (int round = 0; round < kRounds; ++round) {
    const size_t what = pick(100);
    if (what < 70) {
      // A put, a delete, or a transaction of several of both.
      std::vector<std::pair<std::string, std::optional<std::string>>> ops;
      const size_t n = what < 50 ? 1 : 2 + pick(4);
      std::set<std::string> keys;  // etcd refuses a key twice in one transaction
      while (keys.size() < n) keys.insert(stored[pick(stored.size())]);
      for (const auto& key : keys) {
        std::optional<std::string> value;
        if (pick(3) != 0) value = "v" + std::to_string(round) + "." + key;
        ops.emplace_back(key, value);
      }
      ASSERT_TRUE(oracle.Txn(ops)) << "round " << round;
    } else if (what < 80) {
      auto now = oracle.Read({"/d"}, 0);
      ASSERT_TRUE(now);
      const int64_t to = now->second - static_cast<int64_t>(pick(3));
      if (to > compacted) ASSERT_TRUE(cluster.Compact(to));
      compacted = std::max(compacted, to);
    } else if (what < 92) {
      // The client loses its connection; changes and a compaction past them
      // happen meanwhile, so the watches come back to a compacted revision.
      proxy.SetEnabled(false);
      ASSERT_TRUE(oracle.Txn({{stored[pick(stored.size())], "cut" + std::to_string(round)}}));
      ASSERT_TRUE(oracle.Txn({{stored[pick(stored.size())], std::nullopt}}));
      auto now = oracle.Read({"/d"}, 0);
      ASSERT_TRUE(now);
      if (pick(2) == 0 && now->second > compacted) {
        ASSERT_TRUE(cluster.Compact(now->second));
        compacted = now->second;
      }
      proxy.SetEnabled(true);
    } else {
      std::lock_guard lock(server);
      cluster.Stop(0);
      if (what >= 97) {
        cluster.Wipe(0);  // re-created, its data lost
        compacted = 0;
      }
      ASSERT_TRUE(cluster.Start(0));
      ASSERT_TRUE(oracle.Txn({{stored[pick(stored.size())], "restart" + std::to_string(round)}}));
    }
    // Each watched key's mirror is back and up to date. (Keys read together
    // come from the mirrors only while these are current at one revision.)
    for (const auto& keys : reads) {
      if (keys.size() > 1) continue;
      ASSERT_TRUE(Converges(*client, oracle, keys))
          << "round " << round << ": the mirror of " << keys.front() << " did not catch up";
    }
  }
  done = true;
  checker.join();
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  EXPECT_GT(checked.load(), 100) << fromMirror.load() << " answers from the mirrors";
}

TEST(EtcdMirror, ReadsThatFollowAnEventAskEtcdNothing) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  auto client = Connect(cluster.Endpoints());
  ASSERT_NE(client, nullptr);
  auto txns = [&] {
    return cluster.Metric(0, R"(grpc_server_handled_total{grpc_code="OK",grpc_method="Txn")");
  };
  ASSERT_TRUE(cluster.Put("/e/shared", "1"));

  // Many resources on one key start: one read fills the watch's mirror,
  // and every first render reads that.
  constexpr int kResources = 50;
  const double before = txns();
  uint64_t rev = 0;
  {
    std::vector<std::unique_ptr<BackgroundWatch>> firsts;
    for (int i = 0; i < kResources; ++i) {
      firsts.push_back(
          std::make_unique<BackgroundWatch>(*client, std::vector<std::string>{"/e/shared"}, 0));
    }
    for (auto& f : firsts) {
      auto r = f->Get(10s);
      ASSERT_TRUE(r && r->ok());
      rev = **r;
    }
  }
  for (int i = 0; i < kResources; ++i) {
    auto got = client->GetValues({"/e/shared"});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, (ValueMap{{"/e/shared", "1"}}));
  }
  EXPECT_EQ(txns() - before, 1) << "the first renders read etcd";

  // A change: the renders it wakes read it from the mirror.
  for (int change = 2; change <= 5; ++change) {
    BackgroundWatch next(*client, {"/e/shared"}, rev);
    ASSERT_TRUE(cluster.Put("/e/shared", std::to_string(change)));
    auto r = next.Get(10s);
    ASSERT_TRUE(r && r->ok());
    rev = **r;
    const double atEvent = txns();
    auto got = client->GetValues({"/e/shared"});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, (ValueMap{{"/e/shared", std::to_string(change)}}));
    EXPECT_EQ(txns(), atEvent) << "change " << change;
  }

  // A key nobody watches is read from etcd, as in a one-time run.
  const double unwatched = txns();
  auto other = client->GetValues({"/e/other"});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(txns() - unwatched, 1);
}

}  // namespace
}  // namespace quillet::backends::etcd
