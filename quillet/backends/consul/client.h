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

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/consul/kv.h"
#include "backends/store_client.h"
#include "backends/watch_pacer.h"

namespace quillet::backends::consul {

class ConsulClient : public StoreClient {
 public:
  explicit ConsulClient(std::unique_ptr<KV> client, WatchPacing pacing = {})
      : client_(std::move(client)), pacing_(pacing) {}

  Result<ValueMap> GetValues(const std::vector<std::string>& keys) override;
  // keys is not used. A stop request returns waitIndex and no error.
  //
  // Consul's rules for blocking queries apply: an answer whose index went
  // backwards, or that has none, starts the watch again from that index
  // (at least 1, so that the next query blocks), and quick answers are
  // paced (WatchPacer, one per prefix). An answer with an unchanged index
  // that Consul held returns that index, so that the caller renders again;
  // one that came back at once is no change and is asked again after the
  // pause.
  Result<uint64_t> WatchPrefix(const std::string& prefix, const std::vector<std::string>& keys,
                               uint64_t waitIndex, std::stop_token stop) override;

 private:
  WatchPacer& pacerFor(const std::string& prefix);

  std::unique_ptr<KV> client_;
  const WatchPacing pacing_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<WatchPacer>> pacers_;  // by prefix; guarded by mu_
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
