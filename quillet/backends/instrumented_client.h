// A store client that counts the requests of another one for the metrics
// (metrics/daemon_metrics.h) and records whether the backend answered, for
// readiness. It changes nothing else: every call and result passes through.
//
// Made by the factory only while metrics are on, so an uninstrumented daemon
// pays nothing. Thread-safe as the wrapped client is: the counters are
// looked up once, at construction, and updated atomically.
#pragma once

#include <memory>
#include <string>

#include "backends/store_client.h"
#include "metrics/registry.h"

namespace quillet::backends {

class InstrumentedClient : public StoreClient {
 public:
  // backend labels the counters ("etcd", "file", ...).
  // named: a named backend, whose readiness is its own
  // (metrics::RecordNamedBackendState) rather than the daemon's.
  InstrumentedClient(std::unique_ptr<StoreClient> inner, const std::string& backend,
                     bool named = false);

  Result<ValueMap> GetValues(const std::vector<std::string>& keys) override;
  Result<uint64_t> WatchPrefix(const std::string& prefix, const std::vector<std::string>& keys,
                               uint64_t waitIndex, std::stop_token stop) override;
  bool WatchPrefixAsync(const std::string& prefix, const std::vector<std::string>& keys,
                        uint64_t waitIndex, WatchDone done) override;
  bool HoldsSecrets(const ValueMap& values) const override { return inner_->HoldsSecrets(values); }

 private:
  void Watched(bool ok);
  void Answered(bool ok);

  // Declared before inner_, which may call back while it is destroyed.
  const std::string named_;  // empty: the default backend
  std::unique_ptr<StoreClient> inner_;
  metrics::Counter& gets_;
  metrics::Counter& getErrors_;
  metrics::Counter& watches_;
  metrics::Counter& watchErrors_;
};

// The client itself while metrics are off, else the client wrapped.
std::unique_ptr<StoreClient> Instrument(std::unique_ptr<StoreClient> client,
                                        const std::string& backend, bool named = false);

}  // namespace quillet::backends
