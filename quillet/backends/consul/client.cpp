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

PrefixWatch& ConsulClient::watchFor(const std::string& prefix) {
  std::lock_guard lock(mu_);
  auto& watch = watches_[prefix];
  if (!watch) watch = std::make_unique<PrefixWatch>(*client_, prefix, options_);
  return *watch;
}

namespace {

// The Consul key of a prefix: without its leading "/", which is not sent.
std::string Unrooted(const std::string& prefix) {
  return !prefix.empty() && prefix.front() == '/' ? prefix.substr(1) : prefix;
}

}  // namespace

size_t ConsulClient::waiting(const std::string& prefix) {
  return watchFor(Unrooted(prefix)).waiting();
}

Result<uint64_t> ConsulClient::WatchPrefix(const std::string& prefix,
                                           const std::vector<std::string>&, uint64_t waitIndex,
                                           std::stop_token stop) {
  return watchFor(Unrooted(prefix)).Wait(waitIndex, stop);
}

}  // namespace quillet::backends::consul
