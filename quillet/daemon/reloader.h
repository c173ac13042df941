// Reloads on request, one reload at a time, on a thread of its own so that
// the run loop stays free to take the signal that ends the daemon. Requests
// that come during a reload make one more reload after it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/store_client.h"
#include "daemon/supervisor.h"
#include "util/result.h"

namespace quillet::daemon {

class Reloader {
 public:
  // Makes the store client of a new configuration (backends::New).
  using ClientFactory =
      std::function<Result<std::unique_ptr<backends::StoreClient>>(backends::Config)>;

  // program and args are the command line the daemon started with.
  Reloader(Supervisor& supervisor, std::string program, std::vector<std::string> args,
           ClientFactory new_client);

  // Starts the thread that reloads on request; the object must then live
  // until the process ends.
  void StartThread();

  // Asks the thread for a reload.
  void Request();

  // One reload on the calling thread. The configuration is read again as
  // at start-up: command line, file, environment. The new one replaces the
  // old only when it loads fully, resources included; otherwise the old one
  // goes on and the failure (already logged) is returned. A configuration
  // without resources does not load while the running one has some.
  Error Reload();

 private:
  void run();

  Supervisor& supervisor_;
  const std::string program_;
  const std::vector<std::string> args_;
  const ClientFactory newClient_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;  // guarded by mu_
};

}  // namespace quillet::daemon
