#include "backends/consul/client.h"

#include <algorithm>

#include "util/slashpath.h"

namespace quillet::backends::consul {

Result<std::unique_ptr<ConsulClient>> New(const std::vector<std::string>& nodes,
                                          const std::string& scheme, const std::string& cert,
                                          const std::string& key, const std::string& caCert,
                                          bool basicAuth, const std::string& username,
                                          const std::string& password) {
  KVConfig config;
  config.scheme = scheme;
  if (!nodes.empty()) config.address = nodes.front();
  if (basicAuth) config.basic_auth = net::BasicAuth{username, password};
  if (!cert.empty() && !key.empty()) {
    config.tls.cert_file = cert;
    config.tls.key_file = key;
  }
  config.tls.ca_file = caCert;
  auto kv = KV::New(std::move(config));
  if (!kv.ok()) return kv.error();
  return std::make_unique<ConsulClient>(std::move(*kv));
}

Result<ValueMap> ConsulClient::GetValues(const std::vector<std::string>& keys) {
  ValueMap vars;
  for (const std::string& key : keys) {
    std::string_view k = key;
    if (!k.empty() && k.front() == '/') k.remove_prefix(1);
    auto list = client_->List(std::string(k));
    if (!list.ok()) return list.error();
    for (KVPair& pair : list->pairs) {
      vars[util::CleanPath("/" + pair.Key)] = std::move(pair.Value);
    }
  }
  return vars;
}

WatchPacer& ConsulClient::pacerFor(const std::string& prefix) {
  std::lock_guard lock(mu_);
  auto& pacer = pacers_[prefix];
  if (!pacer) pacer = std::make_unique<WatchPacer>(pacing_);
  return *pacer;
}

Result<uint64_t> ConsulClient::WatchPrefix(const std::string& prefix,
                                           const std::vector<std::string>&, uint64_t waitIndex,
                                           std::stop_token stop) {
  std::string_view p = prefix;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  WatchPacer& pacer = pacerFor(prefix);
  while (true) {
    if (!pacer.Wait(stop)) return waitIndex;
    auto started = WatchPacer::Clock::now();
    auto list = client_->List(std::string(p), waitIndex, stop);
    if (stop.stop_requested()) return waitIndex;
    if (!list.ok()) return list.error();
    const uint64_t index = list->lastIndex;
    // A query with index 0 is answered at once by design.
    if (waitIndex == 0) return std::max<uint64_t>(index, 1);

    auto took = WatchPacer::Clock::now() - started;
    pacer.Answered(took, index > waitIndex);
    if (index > waitIndex) return index;
    if (index == waitIndex) {
      if (took >= pacing_.held) return index;  // Consul's wait ran out
      continue;                                // answered at once: no change
    }
    // The index went backwards (or is missing): start again from it.
    return std::max<uint64_t>(index, 1);
  }
}

}  // namespace quillet::backends::consul
