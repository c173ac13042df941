// The Vault backend ("vault"): secrets read over Vault's HTTP API.
//
// New logs in once with one of the authentication methods ("app-role",
// "app-id", "github", "token", "userpass", "kubernetes", "cert") and keeps
// the client token for the life of the process. GetValues walks the tree
// below each requested path with list requests, reads every path found and
// stores each secret twice over: the whole secret as compact JSON text under
// its path, and every string field, at any depth, under the path joined with
// the field names. Answers of versions 1 and 2 of the key-value engine are
// understood. WatchPrefix cannot watch: it only waits for the stop request.
//
// Secret values and tokens are never logged, at any level.
//
// Thread-safe: the API client and its token are shared; every GetValues call
// has its own set of branches and result map.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backends/store_client.h"
#include "backends/vault/api.h"
#include "net/json.h"

namespace quillet::backends::vault {

// The authentication parameters, always with all eleven entries: "app-id",
// "user-id", "role-id", "secret-id", "username", "password", "token",
// "cert", "key", "caCert", "path".
using Params = std::map<std::string, std::string>;

// Bounds of the tree walk of one GetValues call, far beyond any real secret
// tree, so that a server whose folders list folders without end fails the
// read instead of exhausting the daemon.
struct WalkLimits {
  int maxDepth = 256;                  // folder levels below a requested path
  size_t maxPaths = 100000;            // paths walked (each is listed and read)
  size_t maxBytes = size_t{64} << 20;  // total length of those paths
};

// Settings of the process environment that tests may replace.
struct Settings {
  // The Kubernetes service-account token read by the "kubernetes" login.
  std::string kubernetesTokenFile = "/var/run/secrets/kubernetes.io/serviceaccount/token";
  WalkLimits walk;
};

class Client : public StoreClient {
 public:
  explicit Client(std::unique_ptr<API> client, WalkLimits limits = {})
      : client_(std::move(client)), limits_(limits) {}

  Result<ValueMap> GetValues(const std::vector<std::string>& keys) override;
  // Waits for the stop request and returns 0; uses none of its other arguments.
  Result<uint64_t> WatchPrefix(const std::string& prefix, const std::vector<std::string>& keys,
                               uint64_t waitIndex, std::stop_token stop) override;

 private:
  std::unique_ptr<API> client_;
  WalkLimits limits_;
};

// Makes the client for the server at address and logs it in. Fails with
// "you have to set the auth type when using the vault backend",
// "%s is missing from configuration", "Unable to authenticate", a TLS file
// error or the login request's error.
Result<std::unique_ptr<Client>> New(const std::string& address, const std::string& authType,
                                    const Params& params, const Settings& settings = {});

// The API client configuration: address and the TLS files "cert", "key"
// (used only together) and "caCert".
APIConfig getConfig(const std::string& address, const std::string& cert, const std::string& key,
                    const std::string& caCert);

// Logs the client in with the method authType; see New for the errors.
Error authenticate(API& c, const std::string& authType, const Params& params,
                   const Settings& settings = {});

// Adds path (without a trailing "/") and everything listed below it to
// branches, walking the folders without recursion. List failures are logged
// at debug level and skip that folder. A listed name is one path segment
// (a folder with one trailing "/"): an empty name, ".", ".." or a name with
// another "/" is skipped with a warning, so that nothing outside path is
// ever requested. Fails only when the walk passes one of the limits, with
// an error naming it; branches then holds what was walked so far.
Error walkTree(API& c, const std::string& path, std::set<std::string>& branches,
               const WalkLimits& limits = {});

// Stores every string inside value under key joined with the member names;
// other values are reported at warning level and skipped.
void flatten(const std::string& key, const net::JsonValue& value, ValueMap& vars);

}  // namespace quillet::backends::vault
