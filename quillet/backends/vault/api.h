// A minimal client of Vault's HTTP API (/v1/): reads, list requests and
// writes, each sent with the client token.
//
// The token is taken from the VAULT_TOKEN environment variable when the
// client is made (as Vault's own client does) and may be replaced after a
// login. Neither the token nor any answer is ever logged.
//
// Thread-safe: the token is guarded; requests run concurrently on the shared
// HTTP client.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http.h"
#include "net/json.h"
#include "util/result.h"

namespace quillet::backends::vault {

// The parts of a Vault answer that the backend uses.
struct Secret {
  std::optional<net::JsonValue> data;       // the "data" object, absent when null
  std::optional<std::string> client_token;  // "auth"."client_token", when the answer has auth
};

// Everything about the server connection that is fixed at start.
struct APIConfig {
  std::string address;  // e.g. http://127.0.0.1:8200
  net::TlsFiles tls;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

class API {
 public:
  static Result<std::unique_ptr<API>> New(APIConfig config);

  // Each path may begin with "/"; it is taken relative to /v1/. A path that
  // does not exist (404) gives no secret and no error.
  Result<std::optional<Secret>> Read(const std::string& path);
  Result<std::optional<Secret>> List(const std::string& path);
  // Writes (PUT) the fields as a JSON object; no fields sends an empty body.
  Result<std::optional<Secret>> Write(
      const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields);

  std::string Token() const;
  void SetToken(std::string token);

 private:
  API(std::shared_ptr<net::HttpClient> http, std::string address, APIConfig config)
      : http_(std::move(http)), address_(std::move(address)), config_(std::move(config)) {}

  Result<std::optional<Secret>> Send(const std::string& method, const std::string& path,
                                     const std::string& query, std::optional<std::string> body);

  std::shared_ptr<net::HttpClient> http_;
  std::string address_;  // without a trailing "/"
  APIConfig config_;
  mutable std::mutex mu_;
  std::string token_;  // guarded by mu_
};

}  // namespace quillet::backends::vault
