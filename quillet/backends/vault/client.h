// The Vault backend ("vault"): secrets read over Vault's HTTP API.
//
// New logs in with one of the authentication methods ("app-role",
// "app-id", "github", "token", "userpass", "kubernetes", "cert"); from then
// on a TokenRenewer (token_renewer.h) keeps the client token alive, renewing
// it and logging in again as its TTL runs out. A read or list that Vault
// refuses with 403 (the token ran out or was revoked) logs in again once and
// is retried once; a token given directly ("token", or VAULT_TOKEN with no
// login method) cannot be replaced, and the refusal stands. GetValues walks the tree
// below each requested path with list requests, reads every path found and
// stores each secret twice over: the whole secret as compact JSON text under
// its path, and every string field, at any depth, under the path joined with
// the field names. Answers of versions 1 and 2 of the key-value engine are
// understood. WatchPrefix cannot watch: it only waits for the stop request.
//
// Secret values and tokens are never logged, at any level.
//
// Thread-safe: the API client and its token are shared; every GetValues call
// has its own set of branches and result map. Destroying the client stops
// the renewer's thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backends/store_client.h"
#include "backends/vault/api.h"
#include "backends/vault/token_renewer.h"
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
  RenewTiming renewal;
};

class Client : public StoreClient {
 public:
  // Starts keeping the token of client alive; login logs in again with the
  // configured method, and is empty for a token given directly.
  explicit Client(std::unique_ptr<API> client, WalkLimits limits = {},
                  TokenRenewer::LoginFn login = nullptr, RenewTiming timing = {})
      : client_(std::move(client)),
        limits_(limits),
        renewer_(std::make_unique<TokenRenewer>(*client_, std::move(login), timing)) {}

  Result<ValueMap> GetValues(const std::vector<std::string>& keys) override;
  // Waits for the stop request and returns 0; uses none of its other arguments.
  Result<uint64_t> WatchPrefix(const std::string& prefix, const std::vector<std::string>& keys,
                               uint64_t waitIndex, std::stop_token stop) override;
  // Everything Vault holds is a secret.
  bool HoldsSecrets(const ValueMap&) const override { return true; }

 private:
  // A read (or a list) for GetValues: a 403 asks the renewer for a new
  // token and, when there is one, is retried once.
  Result<std::optional<Secret>> request(const std::string& path, bool list);

  std::unique_ptr<API> client_;
  WalkLimits limits_;
  std::unique_ptr<TokenRenewer> renewer_;  // after client_, which it uses: destroyed first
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

// Logs in again with the method authType and makes the answer's token the
// client's, whatever token it held (VAULT_TOKEN included). Fails for the
// methods that cannot log in ("token" and unknown types) with
// "Unable to authenticate", or with the login's error.
Error relogin(API& c, const std::string& authType, const Params& params, const Settings& settings,
              std::stop_token stop = {});

// Whether authType logs in with a request, so that relogin can replace the
// token when it runs out.
bool canLogIn(const std::string& authType);

// Lists one path for walkTree; API::List, or a list that logs in again.
using ListFn = std::function<Result<std::optional<Secret>>(const std::string& path)>;

// Adds path (without a trailing "/") and everything listed below it to
// branches, walking the folders without recursion. List failures are logged
// at debug level and skip that folder. A listed name is one path segment
// (a folder with one trailing "/"): an empty name, ".", ".." or a name with
// another "/" is skipped with a warning, so that nothing outside path is
// ever requested. Fails only when the walk passes one of the limits, with
// an error naming it; branches then holds what was walked so far.
Error walkTree(const ListFn& list, const std::string& path, std::set<std::string>& branches,
               const WalkLimits& limits = {});
inline Error walkTree(API& c, const std::string& path, std::set<std::string>& branches,
                      const WalkLimits& limits = {}) {
  return walkTree([&c](const std::string& p) { return c.List(p); }, path, branches, limits);
}

// Stores every string inside value under key joined with the member names;
// other values are reported at warning level and skipped.
void flatten(const std::string& key, const net::JsonValue& value, ValueMap& vars);

}  // namespace quillet::backends::vault
