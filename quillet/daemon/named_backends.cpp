/*
 * Builds the map of backend clients for the templates, either with real clients or with null ones
 * for a check. Both functions first reset the map and leave it null when no named backend is
 * configured. Otherwise they enter the configured names, then the default, and store the finished
 * map as shared and const.
 */
#include "daemon/named_backends.h"

#include <memory>

#include "util/duration.h"

namespace quillet::daemon {
namespace {

backends::NamedClient DefaultBackend(const config::Config& cfg) {
  return {cfg.Backend.Backend.empty() ? "etcd" : cfg.Backend.Backend, "", cfg.Template.StoreClient};
}

}  // namespace

Error ConnectNamedBackends(config::Config* cfg, const config::Config* running) {
  cfg->Template.Backends = nullptr;
  if (cfg->NamedBackends.empty()) return Error();
  // Clients can be reused only if the running configuration has a map of them. If making clients
  // fails, cfg is left with a null map.
  const bool reuse = running != nullptr && running->Template.Backends != nullptr;
  const auto interval = util::SecondsToWait(cfg->Interval);
  auto clients = backends::NewNamedClients(
      cfg->NamedBackends, reuse ? &running->NamedBackends : nullptr,
      reuse ? running->Template.Backends.get() : nullptr, cfg->Watch, interval);
  if (!clients.ok()) return clients.error();
  backends::NamedClient d = DefaultBackend(*cfg);
  if (cfg->Watch && !backends::CanWatch(d.type)) {
    d.client = backends::PaceByInterval(d.client, interval);
  }
  // Added last, so the default replaces a configured backend of the same name.
  clients->insert_or_assign(std::string(backends::kDefaultBackend), std::move(d));
  cfg->Template.Backends = std::make_shared<const backends::NamedClients>(std::move(*clients));
  return Error();
}

void NameBackendsWithoutClients(config::Config* cfg) {
  cfg->Template.Backends = nullptr;
  if (cfg->NamedBackends.empty()) return;
  backends::NamedClients clients;
  for (const auto& [name, s] : cfg->NamedBackends) {
    clients[name] = {s.backend.Backend, s.prefix, nullptr};
  }
  clients[std::string(backends::kDefaultBackend)] = DefaultBackend(*cfg);
  cfg->Template.Backends = std::make_shared<const backends::NamedClients>(std::move(clients));
}

}  // namespace quillet::daemon
