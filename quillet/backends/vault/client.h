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

// Settings of the process environment that tests may replace.
struct Settings {
  // The Kubernetes service-account token read by the "kubernetes" login.
  std::string kubernetesTokenFile = "/var/run/secrets/kubernetes.io/serviceaccount/token";
};

class Client : public StoreClient {
 public:
  explicit Client(std::unique_ptr<API> client) : client_(std::move(client)) {}

  Result<ValueMap> GetValues(const std::vector<std::string>& keys) override;
  // Waits for the stop request and returns 0; uses none of its other arguments.
  Result<uint64_t> WatchPrefix(const std::string& prefix, const std::vector<std::string>& keys,
                               uint64_t waitIndex, std::stop_token stop) override;

 private:
  std::unique_ptr<API> client_;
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
// branches. List failures are returned after a debug line; callers ignore
// them.
Error walkTree(API& c, const std::string& path, std::set<std::string>& branches);

// Stores every string inside value under key joined with the member names;
// other values are reported at warning level and skipped.
void flatten(const std::string& key, const net::JsonValue& value, ValueMap& vars);

}  // namespace quillet::backends::vault
