// The Consul backend ("consul"): values from the key-value store of one
// Consul agent, the first backend node.
//
// GetValues lists every key that begins with each requested key (a string
// prefix, so /app also finds application) and returns it as a cleaned slash
// path with a leading "/". WatchPrefix is one blocking query on the prefix
// and returns the index Consul reports.
//
// The client holds only the shared KV endpoint, so concurrent calls of both
// operations are safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backends/consul/kv.h"
#include "backends/store_client.h"

namespace quillet::backends::consul {

class ConsulClient : public StoreClient {
 public:
  explicit ConsulClient(std::unique_ptr<KV> client) : client_(std::move(client)) {}

  Result<ValueMap> GetValues(const std::vector<std::string>& keys) override;
  // keys is not used. A stop request returns waitIndex and no error.
  Result<uint64_t> WatchPrefix(const std::string& prefix, const std::vector<std::string>& keys,
                               uint64_t waitIndex, std::stop_token stop) override;

 private:
  std::unique_ptr<KV> client_;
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
