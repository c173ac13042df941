// Named backends: the [backends.NAME] tables of the settings file beside the
// top-level backend, which is named "default". Each named backend has one
// store client, shared by every template resource that reads it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "backends/store_client.h"
#include "util/result.h"

namespace quillet::backends {

inline constexpr std::string_view kDefaultBackend = "default";

// One [backends.NAME] table: the backend settings and the key prefix of
// every resource and source that reads it (empty: their own).
struct NamedSettings {
  Config backend;
  std::string prefix;

  bool operator==(const NamedSettings&) const = default;
};
using NamedSettingsMap = std::map<std::string, NamedSettings, std::less<>>;

// A backend's client as the template resources see it. type is the
// backend's kind ("etcd", "vault", ...).
struct NamedClient {
  std::string type;
  std::string prefix;
  std::shared_ptr<StoreClient> client;
};
// By name; "default" is the top-level backend.
using NamedClients = std::map<std::string, NamedClient, std::less<>>;

// Whether a backend of this kind reports changes (vault, dynamodb, ssm and
// env do not).
bool CanWatch(std::string_view type);

// A client whose watch, instead of the backend's own, reports a change at
// once on index 0 and then every interval: in a watching daemon with named
// backends, the values of a backend that cannot watch are re-read on the
// interval. Reads pass through.
std::unique_ptr<StoreClient> PaceByInterval(std::shared_ptr<StoreClient> client,
                                            std::chrono::nanoseconds interval);

// Makes the clients of settings: a backend whose settings are those of
// running (when given) keeps its running client; the others get a new one
// from the factory, labelled by name in the metrics. With watch, the
// clients of backends that cannot watch are paced by the interval.
Result<NamedClients> NewNamedClients(const NamedSettingsMap& settings,
                                     const NamedSettingsMap* runningSettings,
                                     const NamedClients* running, bool watch,
                                     std::chrono::nanoseconds interval);

}  // namespace quillet::backends
