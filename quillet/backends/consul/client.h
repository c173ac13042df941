// The Consul backend ("consul"): values from the key-value store of one
// Consul agent, the first backend node.
//
// GetValues lists every key that begins with each requested key (a string
// prefix, so /app also finds application) and returns it as a cleaned slash
// path with a leading "/". WatchPrefix waits on the prefix's one shared
// blocking query (prefix_watch.h), however many resources watch it, and
// returns the index Consul reports.
//
// Thread-safe: the KV endpoint is shared; the watches are made on first use
// under a lock and live as long as the client (one per distinct prefix).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/consul/kv.h"
#include "backends/consul/prefix_watch.h"
#include "backends/store_client.h"

namespace quillet::backends::consul {

class ConsulClient : public StoreClient {
 public:
  explicit ConsulClient(std::unique_ptr<KV> client, WatchOptions options = {})
      : client_(std::move(client)), options_(options) {}

  Result<ValueMap> GetValues(const std::vector<std::string>& keys) override;
  // keys is not used. A stop request returns waitIndex and no error.
  //
  // All calls on one prefix ("/app" and "app" alike) share one blocking
  // query, with Consul's rules for its index; see PrefixWatch. A call whose
  // waitIndex differs from the prefix's index returns at once; an answer
  // with an unchanged index that Consul held returns that index, so that
  // the caller renders again; one that came back at once is no change. A
  // failed query returns its error to every call waiting on it.
  Result<uint64_t> WatchPrefix(const std::string& prefix, const std::vector<std::string>& keys,
                               uint64_t waitIndex, std::stop_token stop) override;

  // The calls waiting on the prefix's shared query now; for tests.
  size_t waiting(const std::string& prefix);

 private:
  PrefixWatch& watchFor(const std::string& prefix);

  std::unique_ptr<KV> client_;
  const WatchOptions options_;
  std::mutex mu_;
  // By prefix without its leading "/"; guarded by mu_. After client_, which
  // they use: destroyed first.
  std::map<std::string, std::unique_ptr<PrefixWatch>> watches_;
};

// Builds the client from the backend settings: the first node is the agent
// address; basic auth when basicAuth is set; the client certificate only
// when both cert and key are given; caCert as the only trusted CAs.
Result<std::unique_ptr<ConsulClient>> New(const std::vector<std::string>& nodes,
                                          const std::string& scheme, const std::string& cert,
                                          const std::string& key, const std::string& caCert,
                                          bool basicAuth, const std::string& username,
                                          const std::string& password);

}  // namespace quillet::backends::consul
