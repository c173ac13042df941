#include "backends/instrumented_client.h"

#include "metrics/daemon_metrics.h"

namespace quillet::backends {

InstrumentedClient::InstrumentedClient(std::unique_ptr<StoreClient> inner,
                                       const std::string& backend, bool named)
    : named_(named ? backend : ""),
      inner_(std::move(inner)),
      gets_(metrics::Daemon()->backend_requests.With({backend, "get"})),
      getErrors_(metrics::Daemon()->backend_errors.With({backend, "get"})),
      watches_(metrics::Daemon()->backend_requests.With({backend, "watch"})),
      watchErrors_(metrics::Daemon()->backend_errors.With({backend, "watch"})) {}

Result<ValueMap> InstrumentedClient::GetValues(const std::vector<std::string>& keys) {
  gets_.Inc();
  Result<ValueMap> values = inner_->GetValues(keys);
  if (!values.ok()) getErrors_.Inc();
  Answered(values.ok());
  return values;
}

void InstrumentedClient::Answered(bool ok) {
  if (named_.empty()) {
    metrics::RecordBackendState(ok);
  } else {
    metrics::RecordNamedBackendState(named_, ok);
  }
}

void InstrumentedClient::Watched(bool ok) {
  if (!ok) watchErrors_.Inc();
  Answered(ok);
}

Result<uint64_t> InstrumentedClient::WatchPrefix(const std::string& prefix,
                                                 const std::vector<std::string>& keys,
                                                 uint64_t waitIndex, std::stop_token stop) {
  watches_.Inc();
  metrics::RecordWatchOpen();
  Result<uint64_t> index = inner_->WatchPrefix(prefix, keys, waitIndex, stop);
  Watched(index.ok());
  return index;
}

bool InstrumentedClient::WatchPrefixAsync(const std::string& prefix,
                                          const std::vector<std::string>& keys, uint64_t waitIndex,
                                          WatchDone done) {
  // The callback runs on a thread of the inner client's: it touches only
  // the counters, which live as long as the process, and the backend's
  // name, which outlives the inner client.
  metrics::RecordWatchOpen();
  const bool started = inner_->WatchPrefixAsync(
      prefix, keys, waitIndex, [this, done = std::move(done)](Result<uint64_t> index) {
        Watched(index.ok());
        done(std::move(index));
      });
  if (started) watches_.Inc();
  return started;
}

std::unique_ptr<StoreClient> Instrument(std::unique_ptr<StoreClient> client,
                                        const std::string& backend, bool named) {
  if (!metrics::Enabled()) return client;
  return std::make_unique<InstrumentedClient>(std::move(client), backend, named);
}

}  // namespace quillet::backends
