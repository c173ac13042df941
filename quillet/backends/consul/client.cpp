#include "backends/consul/client.h"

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

Result<uint64_t> ConsulClient::WatchPrefix(const std::string& prefix,
                                           const std::vector<std::string>&, uint64_t waitIndex,
                                           std::stop_token stop) {
  std::string_view p = prefix;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  auto list = client_->List(std::string(p), waitIndex, stop);
  if (stop.stop_requested()) return waitIndex;
  if (!list.ok()) return list.error();
  return list->lastIndex;
}

}  // namespace quillet::backends::consul
