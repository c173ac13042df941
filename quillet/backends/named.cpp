#include "backends/named.h"

#include "backends/factory.h"
#include "log/log.h"
#include "util/duration.h"
#include "util/gofmt.h"

namespace quillet::backends {
namespace {

class IntervalPacedClient : public StoreClient {
 public:
  IntervalPacedClient(std::shared_ptr<StoreClient> inner, std::chrono::nanoseconds interval)
      : inner_(std::move(inner)), interval_(interval) {}

  Result<ValueMap> GetValues(const std::vector<std::string>& keys) override {
    return inner_->GetValues(keys);
  }
  Result<uint64_t> WatchPrefix(const std::string&, const std::vector<std::string>&,
                               uint64_t waitIndex, std::stop_token stop) override {
    if (waitIndex == 0) return uint64_t{1};
    util::SleepFor(interval_, stop);
    return waitIndex + 1;
  }

 private:
  std::shared_ptr<StoreClient> inner_;
  std::chrono::nanoseconds interval_;
};

}  // namespace

bool CanWatch(std::string_view type) {
  return type != "vault" && type != "dynamodb" && type != "ssm" && type != "env";
}

std::unique_ptr<StoreClient> PaceByInterval(std::shared_ptr<StoreClient> client,
                                            std::chrono::nanoseconds interval) {
  return std::make_unique<IntervalPacedClient>(std::move(client), interval);
}

Result<NamedClients> NewNamedClients(const NamedSettingsMap& settings,
                                     const NamedSettingsMap* runningSettings,
                                     const NamedClients* running, bool watch,
                                     std::chrono::nanoseconds interval) {
  NamedClients clients;
  for (const auto& [name, s] : settings) {
    NamedClient& c = clients[name];
    c.type = s.backend.Backend.empty() ? "etcd" : s.backend.Backend;
    c.prefix = s.prefix;
    if (runningSettings != nullptr && running != nullptr) {
      auto was = runningSettings->find(name);
      auto client = running->find(name);
      if (was != runningSettings->end() && was->second.backend == s.backend &&
          client != running->end()) {
        c.client = client->second.client;
        continue;
      }
    }
    log::Info("New client for backend " + util::Quote(name));
    auto made = New(s.backend, name);
    if (!made.ok()) return Error("backend " + util::Quote(name) + ": " + made.error().message());
    c.client = std::move(*made);
    if (watch && !CanWatch(c.type)) c.client = PaceByInterval(std::move(c.client), interval);
  }
  return clients;
}

}  // namespace quillet::backends
