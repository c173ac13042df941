// GetValues against a real etcd server.
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fixture.h"

namespace quillet::backends::etcd {
namespace {

class EtcdRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Bigger transactions let the writer below change 300 keys at once.
    cluster_ = new etcdtest::EtcdCluster({.extra_args = {"--max-txn-ops=1024"}});
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(cluster_->ok()) << cluster_->error();
    client_ = Connect(cluster_->Endpoints());
    ASSERT_NE(client_, nullptr);
  }
  double Txns() {
    return cluster_->Metric(0, R"(grpc_server_handled_total{grpc_code="OK",grpc_method="Txn")");
  }

  static etcdtest::EtcdCluster* cluster_;
  std::unique_ptr<Client> client_;
};
etcdtest::EtcdCluster* EtcdRead::cluster_ = nullptr;

TEST_F(EtcdRead, ReturnsAKeyAndWhatIsBeneathItButNotItsNamesakes) {
  ASSERT_TRUE(cluster_->PutMany({{"/dir/app", "self"},
                                 {"/dir/app/", "slash"},
                                 {"/dir/app/a", "1"},
                                 {"/dir/app/b/c", "2"},
                                 {"/dir/application", "namesake"},
                                 {"/dir/apps/x", "namesake dir"},
                                 {"/dir/other", "other"}}));
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    ValueMap want;
  } cases[] = {
      {"key and subtree",
       {"/dir/app"},
       {{"/dir/app", "self"}, {"/dir/app/", "slash"}, {"/dir/app/a", "1"}, {"/dir/app/b/c", "2"}}},
      {"directory form",
       {"/dir/app/"},
       {{"/dir/app/", "slash"}, {"/dir/app/a", "1"}, {"/dir/app/b/c", "2"}}},
      {"leaf", {"/dir/app/b/c"}, {{"/dir/app/b/c", "2"}}},
      {"missing key", {"/dir/nothing"}, {}},
      {"repeated and overlapping keys",
       {"/dir/other", "/dir/other", "/dir/app/b"},
       {{"/dir/other", "other"}, {"/dir/app/b/c", "2"}}},
      {"no keys", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = client_->GetValues(c.keys);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(EtcdRead, KeepsValuesByteForByte) {
  const std::string binary("a\0b\n\xff", 5);
  ASSERT_TRUE(cluster_->Put("/bytes/v", binary));
  ASSERT_TRUE(cluster_->Put("/bytes/empty", ""));
  auto got = client_->GetValues({"/bytes"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ValueMap{{"/bytes/empty", ""}, {"/bytes/v", binary}}));
}

TEST_F(EtcdRead, SendsOneTransactionPer128Keys) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 300; ++i) {
    pairs.emplace_back("/batch/k" + std::to_string(1000 + i), std::to_string(i));
  }
  ASSERT_TRUE(cluster_->PutMany(pairs));
  struct Case {
    size_t keys;
    double transactions;
  } cases[] = {{0, 0}, {1, 1}, {128, 1}, {129, 2}, {256, 2}, {300, 3}};
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < c.keys; ++i) keys.push_back(pairs[i].first);
    const double before = Txns();
    auto got = client_->GetValues(keys);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->size(), c.keys);
    EXPECT_EQ(Txns() - before, c.transactions) << c.keys << " keys";
  }
}

TEST_F(EtcdRead, ReadsAllBatchesAtTheRevisionOfTheFirst) {
  // A writer keeps setting all 300 keys to a new generation in one
  // transaction. Every read must see a single generation, although its three
  // batches are separate requests.
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("/snap/k" + std::to_string(1000 + i));
  auto generation = [&](int g) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& k : keys) pairs.emplace_back(k, std::to_string(g));
    return pairs;
  };
  ASSERT_TRUE(cluster_->PutMany(generation(0)));

  // Only the writer thread uses the cluster's admin calls meanwhile.
  std::atomic<int> written{0};
  std::jthread writer([&](std::stop_token stop) {
    for (int g = 1; g < 400 && !stop.stop_requested(); ++g) {
      if (!cluster_->PutMany(generation(g), keys.size())) break;
      written = g;
    }
  });
  int mixed = 0;
  for (int i = 0; i < 40; ++i) {
    auto got = client_->GetValues(keys);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), keys.size());
    const std::string& first = got->begin()->second;
    for (const auto& [k, v] : *got) {
      if (v != first) {
        ++mixed;
        break;
      }
    }
  }
  writer.request_stop();
  writer.join();
  EXPECT_GT(written.load(), 2) << "the writer hardly ran; the check proved little";
  EXPECT_EQ(mixed, 0);
}

// Keeps etcd frozen (SIGSTOP) for the life of the object.
class Frozen {
 public:
  explicit Frozen(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Frozen() { Thaw(); }
  void Thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// Reads that find the transactions busy wait and go out together: each
// still gets exactly its own keys, and a failed transaction fails every read
// in it (and nothing after it).
TEST_F(EtcdRead, CombinesWaitingReadsAndKeepsTheirAnswersApart) {
  ASSERT_TRUE(cluster_->PutMany({{"/comb/a", "A"},
                                 {"/comb/a/x", "AX"},
                                 {"/comb/ab", "AB"},
                                 {"/comb/b", "B"},
                                 {"/comb/c/d", "CD"}}));
  const std::vector<std::pair<std::vector<std::string>, ValueMap>> reads = {
      {{"/comb/a"}, {{"/comb/a", "A"}, {"/comb/a/x", "AX"}}},
      {{"/comb/a/x"}, {{"/comb/a/x", "AX"}}},
      {{"/comb/ab", "/comb/b"}, {{"/comb/ab", "AB"}, {"/comb/b", "B"}}},
      {{"/comb/c"}, {{"/comb/c/d", "CD"}}},
      {{"/comb/none"}, {}},
  };
  constexpr int kReads = 30;
  std::vector<Result<ValueMap>> got(kReads, Error("not run"));
  const double before = Txns();
  {
    Frozen frozen(cluster_->pid(0));
    std::atomic<int> started{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < kReads; ++i) {
      threads.emplace_back([&, i] {
        started.fetch_add(1);
        got[i] = client_->GetValues(reads[i % reads.size()].first);
      });
    }
    // On a loaded machine threads may take a while to be scheduled: a read
    // that starts after the thaw would go out on its own.
    for (int i = 0; i < 200 && started.load() < kReads; ++i) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);  // every read is under way or waiting
    frozen.Thaw();
  }
  for (int i = 0; i < kReads; ++i) {
    ASSERT_TRUE(got[i].ok()) << i << ": " << got[i].error().message();
    EXPECT_EQ(*got[i], reads[i % reads.size()].second) << i;
  }
  const double txns = Txns() - before;
  EXPECT_LE(txns, Client::kReadsInFlight + 1) << "the waiting reads were not combined";

  // etcd answers nothing for longer than the read time-out: the reads
  // fail, those that waited and went out together alike. (A read or two
  // may slip through while the freeze takes hold on a busy machine; none
  // of those that had to wait can.)
  std::vector<Result<ValueMap>> failed(8, Error("not run"));
  {
    Frozen frozen(cluster_->pid(0));
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < failed.size(); ++i) {
      threads.emplace_back([&, i] { failed[i] = client_->GetValues({"/comb/a"}); });
    }
  }  // the threads end (joined) before etcd is thawed
  size_t failures = 0;
  for (size_t i = 0; i < failed.size(); ++i) {
    if (!failed[i].ok()) {
      ++failures;
    } else {
      EXPECT_EQ(*failed[i], (ValueMap{{"/comb/a", "A"}, {"/comb/a/x", "AX"}})) << i;
    }
  }
  EXPECT_GE(failures, failed.size() - Client::kReadsInFlight);
  auto again = client_->GetValues({"/comb/b"});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, (ValueMap{{"/comb/b", "B"}}));
}

}  // namespace
}  // namespace quillet::backends::etcd
