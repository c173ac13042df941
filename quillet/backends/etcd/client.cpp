#include "backends/etcd/client.h"

#include <limits>

#include "log/log.h"

namespace quillet::backends::etcd {
namespace {

constexpr std::chrono::seconds kReadTimeout(3);

// One range read of a transaction and the map its pairs go to.
struct RangeRead {
  const std::string* key;
  ValueMap* into;
};

// Reads one batch of keys in a single transaction at revision *rev (0: the
// latest), adds the pairs at or beneath each key to its map, and sets *rev
// to the transaction's revision when it was 0.
Error ReadBatch(Connection& conn, const std::vector<RangeRead>& batch, int64_t* rev) {
  etcdserverpb::TxnRequest txn;
  for (const RangeRead& read : batch) {
    auto* range = txn.add_success()->mutable_request_range();
    range->set_key(*read.key);
    range->set_range_end(PrefixRangeEnd(*read.key));
    range->set_sort_order(etcdserverpb::RangeRequest::DESCEND);
    range->set_sort_target(etcdserverpb::RangeRequest::KEY);
    range->set_revision(*rev);
  }
  etcdserverpb::TxnResponse resp;
  grpc::Status status = conn.Invoke(Clock::now() + kReadTimeout,
                                    [&](const Connection::Link& link, grpc::ClientContext* ctx) {
                                      return link.kv->Txn(ctx, txn, &resp);
                                    });
  if (!status.ok()) return Error(StatusText(status));
  if (static_cast<size_t>(resp.responses_size()) != batch.size()) {
    return Error("etcdclient: transaction answered " + std::to_string(resp.responses_size()) +
                 " of " + std::to_string(batch.size()) + " range reads");
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    auto* op = resp.mutable_responses(static_cast<int>(i));
    if (op->response_case() != etcdserverpb::ResponseOp::kResponseRange) {
      return Error("etcdclient: transaction answered a range read with another operation");
    }
    const std::string& key = *batch[i].key;
    // The directory form keeps /app from matching /application.
    const std::string dir = !key.empty() && key.back() == '/' ? key : key + "/";
    ValueMap& into = *batch[i].into;
    // The pairs come in descending key order, so each one goes in before
    // the last: the hint makes a read of n keys O(n), not O(n log n). The
    // answer is ours to take apart.
    auto hint = into.end();
    for (auto& kv : *op->mutable_response_range()->mutable_kvs()) {
      if (kv.key() == key || kv.key().compare(0, dir.size(), dir) == 0) {
        hint = into.insert_or_assign(hint, std::move(*kv.mutable_key()),
                                     std::move(*kv.mutable_value()));
      }
    }
  }
  if (*rev == 0) *rev = resp.header().revision();
  return Error::None();
}

}  // namespace

Client::Client(std::unique_ptr<Connection> client)
    : client_(std::move(client)), stream_(*client_) {}

Client::~Client() = default;

Result<ValueMap> Client::GetValues(const std::vector<std::string>& keys) {
  if (keys.empty()) return ValueMap{};
  if (keys.size() > kBatchSize) return readAlone(keys);
  return readCombined(keys);
}

Result<ValueMap> Client::readAlone(const std::vector<std::string>& keys) {
  ValueMap result;
  int64_t rev = 0;
  std::vector<RangeRead> batch;
  batch.reserve(std::min(keys.size(), kBatchSize));
  for (const auto& key : keys) {
    batch.push_back({&key, &result});
    if (batch.size() == kBatchSize) {
      if (Error e = ReadBatch(*client_, batch, &rev); !e.ok()) return e;
      batch.clear();
    }
  }
  if (!batch.empty()) {
    if (Error e = ReadBatch(*client_, batch, &rev); !e.ok()) return e;
  }
  return result;
}

// A read waiting in the queue of combined reads, or under way in a
// transaction with others.
struct Client::QueuedRead {
  const std::vector<std::string>* keys = nullptr;
  ValueMap values;
  Error error;
  bool done = false;             // guarded by readMu_
  std::condition_variable wake;  // done, or this read leads the next transaction
};

Result<ValueMap> Client::readCombined(const std::vector<std::string>& keys) {
  QueuedRead mine;
  mine.keys = &keys;
  std::unique_lock lock(readMu_);
  readQueue_.push_back(&mine);
  while (!mine.done) {
    if (readQueue_.front() != &mine || readsInFlight_ >= kReadsInFlight) {
      mine.wake.wait(lock);
      continue;
    }
    // The oldest waiting read leads: it takes as many waiting reads as fit
    // in one transaction, its own first, and reads them all.
    std::vector<QueuedRead*> taken;
    size_t ops = 0;
    while (!readQueue_.empty() && ops + readQueue_.front()->keys->size() <= kBatchSize) {
      ops += readQueue_.front()->keys->size();
      taken.push_back(readQueue_.front());
      readQueue_.pop_front();
    }
    ++readsInFlight_;
    wakeNextLeader();
    lock.unlock();
    std::vector<RangeRead> batch;
    batch.reserve(ops);
    for (QueuedRead* read : taken) {
      for (const auto& key : *read->keys) batch.push_back({&key, &read->values});
    }
    int64_t rev = 0;
    const Error err = ReadBatch(*client_, batch, &rev);
    lock.lock();
    --readsInFlight_;
    for (QueuedRead* read : taken) {
      if (!err.ok()) read->error = err;
      read->done = true;
      if (read != &mine) read->wake.notify_one();
    }
    wakeNextLeader();
  }
  if (!mine.error.ok()) return mine.error;
  return std::move(mine.values);
}

void Client::wakeNextLeader() {
  if (!readQueue_.empty() && readsInFlight_ < kReadsInFlight) readQueue_.front()->wake.notify_one();
}

Watch* Client::createWatch(const std::string& key) {
  auto watch = std::make_unique<Watch>(key);
  Watch* w = watch.get();
  watches_.emplace(key, std::move(watch));
  stream_.Add(w);
  return w;
}

std::vector<Watch*> Client::watchesFor(const std::vector<std::string>& keys) {
  std::vector<Watch*> mine;
  std::lock_guard lock(wm_);
  std::map<std::string_view, Watch*> seen;  // a key given twice is watched once
  for (const auto& key : keys) {
    if (seen.count(key)) continue;
    auto it = watches_.find(key);
    Watch* w = it != watches_.end() ? it->second.get() : createWatch(key);
    seen.emplace(w->key(), w);
    mine.push_back(w);
  }
  return mine;
}

namespace {

int64_t LastSeen(uint64_t waitIndex) {
  return waitIndex > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(waitIndex);
}

}  // namespace

Result<uint64_t> Client::WatchPrefix(const std::string& prefix,
                                     const std::vector<std::string>& keys, uint64_t waitIndex,
                                     std::stop_token stop) {
  std::optional<int64_t> rev = Watch::WaitNext(watchesFor(keys), LastSeen(waitIndex), stop);
  if (!rev) return uint64_t{0};
  return static_cast<uint64_t>(*rev);
}

bool Client::WatchPrefixAsync(const std::string& prefix, const std::vector<std::string>& keys,
                              uint64_t waitIndex, WatchDone done) {
  Watch::Await(watchesFor(keys), LastSeen(waitIndex),
               [done = std::move(done)](int64_t rev) { done(static_cast<uint64_t>(rev)); });
  return true;
}

Result<std::unique_ptr<Client>> NewEtcdClient(ConnectionOptions options) {
  auto conn = Connection::Dial(std::move(options));
  if (!conn.ok()) return conn.error();
  return std::make_unique<Client>(std::move(*conn));
}

Result<std::unique_ptr<Client>> NewEtcdClient(const std::vector<std::string>& nodes,
                                              const std::string& cert, const std::string& key,
                                              const std::string& caCert, bool basicAuth,
                                              const std::string& username,
                                              const std::string& password) {
  ConnectionOptions options;
  for (const auto& node : nodes) {
    auto ep = ParseEndpoint(node);
    if (!ep.ok()) return ep.error();
    options.endpoints.push_back(std::move(*ep));
  }
  if (basicAuth) {
    options.basic_auth = true;
    options.username = username;
    options.password = password;
  }
  auto tls = LoadTlsSettings(cert, key, caCert);
  if (!tls.ok()) return tls.error();
  options.tls = std::move(*tls);
  return NewEtcdClient(std::move(options));
}

}  // namespace quillet::backends::etcd
