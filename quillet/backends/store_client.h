// The interface every key-value backend implements, and the backend
// settings handed to the factory.
//
// One client is built at start-up and shared by every template resource for
// the life of the process, so every implementation must allow concurrent
// calls of both operations from many threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "util/result.h"

namespace quillet::backends {

// Ordered by key; looked up by std::string_view as well (std::less<>), the
// same type as the key store's own pairs, which it can take over whole.
using ValueMap = std::map<std::string, std::string, std::less<>>;

class StoreClient {
 public:
  virtual ~StoreClient() = default;

  // Reads every pair stored at or under each of the absolute key paths.
  // Paths with nothing stored are simply absent from the map; an empty map is
  // not an error.
  virtual Result<ValueMap> GetValues(const std::vector<std::string>& keys) = 0;

  // Blocks until something under prefix or keys may have changed after
  // waitIndex and returns the new index. A backend that can watch returns at
  // once on waitIndex 0. When stop is requested the call returns without
  // error. A backend that cannot watch only waits for stop and returns 0.
  virtual Result<uint64_t> WatchPrefix(const std::string& prefix,
                                       const std::vector<std::string>& keys, uint64_t waitIndex,
                                       std::stop_token stop) = 0;

  // What an asynchronous wait ends with: what WatchPrefix would return.
  using WatchDone = std::function<void(Result<uint64_t>)>;

  // Starts the wait of WatchPrefix without holding a thread for it, for a
  // backend whose waits all share one wait of its own. Returns false, and
  // starts nothing, when the backend has no such form. Otherwise done is
  // called exactly once: on the caller's thread when the answer is known at
  // once, else later on a thread of the client's, so it must not block. A
  // wait still open when the client is destroyed ends without a call.
  virtual bool WatchPrefixAsync(const std::string& prefix, const std::vector<std::string>& keys,
                                uint64_t waitIndex, WatchDone done) {
    return false;
  }

  // Whether values, as GetValues gave them, hold a secret that is never to
  // be shown (a diff of a destination shows only its sizes). Safe to call
  // from any thread.
  virtual bool HoldsSecrets(const ValueMap& values) const { return false; }
};

// Blocks the calling thread until stop is requested. Used by the backends
// that cannot watch.
inline void WaitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

// The base of a backend that cannot watch: WatchPrefix only waits for stop
// and returns 0.
class UnwatchableStoreClient : public StoreClient {
 public:
  Result<uint64_t> WatchPrefix(const std::string& prefix, const std::vector<std::string>& keys,
                               uint64_t waitIndex, std::stop_token stop) final {
    WaitForStop(stop);
    return uint64_t{0};
  }
};

// The backend settings, in the order the daemon documents them.
struct Config {
  std::string AuthToken;
  std::string AuthType;
  std::string Backend;
  bool BasicAuth = false;
  std::string ClientCaKeys;
  std::string ClientCert;
  std::string ClientKey;
  bool ClientInsecure = false;
  std::vector<std::string> BackendNodes;
  std::string Password;
  std::string Scheme;
  std::string Table;
  std::string Separator;
  std::string Username;
  std::string AppID;
  std::string UserID;
  std::string RoleID;
  std::string SecretID;
  std::vector<std::string> YAMLFile;
  std::string Filter;
  std::string Path;
  std::string Role;
  // Files that hold AuthToken, Password and SecretID (config/config.h
  // ReadSecretFiles puts their contents there).
  std::string AuthTokenFile;
  std::string PasswordFile;
  std::string SecretIDFile;

  bool operator==(const Config&) const = default;
};

}  // namespace quillet::backends
