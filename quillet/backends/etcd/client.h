// The etcd backend ("etcd"): reads keys from an etcd v3 cluster and waits
// for changes with etcd watches.
//
// GetValues reads every requested key together with every key beneath it
// ("/app" gives /app and /app/..., never /application), in transactions of at
// most 128 range reads that all see the store revision of the first one.
// Reads of at most 128 keys are combined: while kReadsInFlight transactions
// are under way, further reads wait, and the oldest of them then leads one
// transaction for as many waiting reads as fit in it. A read that finds a
// transaction free goes out at once, so a lone read waits for nothing, and
// many resources rendering at once (the daemon's start) cost etcd a few
// transactions instead of one each. A failed transaction fails every read
// in it.
// While a key is watched, its watch keeps a mirror of the pairs beneath it
// (mirror.h): a read of watched keys whose mirrors are filled and current at
// one revision is answered from them, without a request to etcd. Every
// other read (one-time and polling runs, a key not yet watched, a mirror
// being filled, keys current at different revisions) is a range read.
// WatchPrefix waits until the store revision seen by the watch of any of its
// keys passes the caller's last index. There is one watch per distinct key,
// shared by every caller and kept for the life of the client, and all of
// them travel on one gRPC stream over the client's one connection.
//
// Thread-safe: both operations may be called from many threads at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backends/etcd/connection.h"
#include "backends/etcd/watch.h"
#include "backends/etcd/watch_stream.h"
#include "backends/store_client.h"

namespace quillet::backends::etcd {

class Client : public StoreClient {
 public:
  explicit Client(std::unique_ptr<Connection> client);
  ~Client() override;

  Result<ValueMap> GetValues(const std::vector<std::string>& keys) override;
  // prefix is not used: keys already carry it. Returns the revision that
  // ended the wait; 0 when stop was requested.
  Result<uint64_t> WatchPrefix(const std::string& prefix, const std::vector<std::string>& keys,
                               uint64_t waitIndex, std::stop_token stop) override;
  bool WatchPrefixAsync(const std::string& prefix, const std::vector<std::string>& keys,
                        uint64_t waitIndex, WatchDone done) override;

  // What GetValues answers from the watches' mirrors: the values and the
  // store revision (as the cluster counts it) they are current at. Nothing
  // when some key is not watched or has no filled mirror, or when the
  // mirrors are current at different revisions: GetValues reads etcd then.
  struct MirrorRead {
    ValueMap values;
    int64_t revision = 0;
  };
  std::optional<MirrorRead> ReadMirrors(const std::vector<std::string>& keys);

  // Range reads per transaction.
  static constexpr size_t kBatchSize = 128;
  // Transactions of combined reads under way at once.
  static constexpr int kReadsInFlight = 4;

 private:
  struct QueuedRead;
  // More than kBatchSize keys: transactions of their own, all at the
  // revision of the first.
  Result<ValueMap> readAlone(const std::vector<std::string>& keys);
  Result<ValueMap> readCombined(const std::vector<std::string>& keys);
  // Wakes the oldest waiting read when a transaction is free for it to lead.
  void wakeNextLeader();  // caller holds readMu_

  Watch* createWatch(const std::string& key);  // caller holds wm_
  // The watches of keys, each key once, created on first use.
  std::vector<Watch*> watchesFor(const std::vector<std::string>& keys);

  std::unique_ptr<Connection> client_;
  std::mutex readMu_;                  // guards readQueue_, readsInFlight_, QueuedRead::done
  std::deque<QueuedRead*> readQueue_;  // oldest first
  int readsInFlight_ = 0;
  std::mutex wm_;                                          // guards watches_
  std::map<std::string, std::unique_ptr<Watch>> watches_;  // never shrinks
  WatchStream stream_;  // declared last: stopped before the watches go
};

// Connects to the cluster. nodes are endpoint URLs; cert, key and ca are PEM
// file paths (each may be empty); with basicAuth the client authenticates as
// username. Fails with "etcdclient: no available endpoints" for an empty
// node list, with the file error when a TLS file cannot be used, when no
// endpoint answers within 5 s, or when authentication fails.
Result<std::unique_ptr<Client>> NewEtcdClient(const std::vector<std::string>& nodes,
                                              const std::string& cert, const std::string& key,
                                              const std::string& caCert, bool basicAuth,
                                              const std::string& username,
                                              const std::string& password);

// The same with every connection setting given (tests shorten time-outs).
Result<std::unique_ptr<Client>> NewEtcdClient(ConnectionOptions options);

}  // namespace quillet::backends::etcd
