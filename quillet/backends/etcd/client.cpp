#include "backends/etcd/client.h"

#include <limits>

#include "backends/etcd/range_read.h"
#include "log/log.h"

namespace quillet::backends::etcd {

Client::Client(std::unique_ptr<Connection> client)
    : client_(std::move(client)), stream_(*client_) {}

Client::~Client() = default;

Result<ValueMap> Client::GetValues(const std::vector<std::string>& keys) {
  if (keys.empty()) return ValueMap{};
  if (auto read = ReadMirrors(keys)) return std::move(read->values);
  if (keys.size() > kBatchSize) return readAlone(keys);
  return readCombined(keys);
}

std::optional<Client::MirrorRead> Client::ReadMirrors(const std::vector<std::string>& keys) {
  std::vector<Watch*> watches;
  watches.reserve(keys.size());
  {
    std::lock_guard lock(wm_);
    for (const auto& key : keys) {
      auto it = watches_.find(key);
      if (it == watches_.end()) return std::nullopt;  // not watched: a read outside a watch
      watches.push_back(it->second.get());
    }
  }
  MirrorRead read;
  for (size_t i = 0; i < watches.size(); ++i) {
    auto current = watches[i]->mirror().ReadInto(read.values);
    if (!current) return std::nullopt;
    // Keys whose pairs are current at different revisions may not belong
    // together; etcd reads them at one.
    if (i > 0 && *current != read.revision) return std::nullopt;
    read.revision = *current;
  }
  return read;
}

Result<ValueMap> Client::readAlone(const std::vector<std::string>& keys) {
  ValueMap result;
  int64_t rev = 0;
  std::vector<RangeRead> batch;
  batch.reserve(std::min(keys.size(), kBatchSize));
  for (const auto& key : keys) {
    batch.push_back({&key, &result});
    if (batch.size() == kBatchSize) {
      if (Error e = ReadRanges(*client_, batch, &rev); !e.ok()) return e;
      batch.clear();
    }
  }
  if (!batch.empty()) {
    if (Error e = ReadRanges(*client_, batch, &rev); !e.ok()) return e;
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
    const Error err = ReadRanges(*client_, batch, &rev);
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
