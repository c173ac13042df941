#include "backends/factory.h"

#include <condition_variable>
#include <mutex>

#include "backends/env/client.h"
#include "log/log.h"
#include "util/strings.h"

namespace quillet::backends {

void WaitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

Result<std::unique_ptr<StoreClient>> New(Config config) {
  if (config.Backend.empty()) config.Backend = "etcd";
  const auto& sources = config.Backend == "file" ? config.YAMLFile : config.BackendNodes;
  log::Info("Backend source(s) set to " + util::Join(sources, ", "));

  const std::string& name = config.Backend;
  if (name == "env") return std::unique_ptr<StoreClient>(std::make_unique<env::Client>());
  return Error("Invalid backend");
}

}  // namespace quillet::backends
