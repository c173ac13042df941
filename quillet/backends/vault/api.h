// A minimal client of Vault's HTTP API (/v1/): reads, list requests and
// writes, each sent with the client token, and logins, sent without it.
//
// The token is taken from the VAULT_TOKEN environment variable when the
// client is made (as Vault's own client does) and may be replaced after a
// login. Neither the token nor any answer is ever logged, and no error text
// carries either.
//
// Thread-safe: the token is guarded, and each request copies it once, so a
// request sent while another thread logs in carries either the old token or
// the new one, never a mix; requests run concurrently on the shared HTTP
// client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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
  int64_t lease_duration = 0;               // "auth"."lease_duration": the token's TTL in seconds
  bool renewable = false;                   // "auth"."renewable"
};

// What one request carried and what came back, for callers that act on a
// refusal: the token it was sent with and the HTTP status (0 when no answer
// came at all).
struct Exchange {
  std::string token;
  int status = 0;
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

  using Fields = std::vector<std::pair<std::string, std::string>>;

  // Each path may begin with "/"; it is taken relative to /v1/. A path that
  // does not exist (404) gives no secret and no error. When exchange is
  // given it receives the token sent and the status answered. A stop
  // request cancels the request, which then fails.
  Result<std::optional<Secret>> Read(const std::string& path, Exchange* exchange = nullptr,
                                     std::stop_token stop = {});
  Result<std::optional<Secret>> List(const std::string& path, Exchange* exchange = nullptr,
                                     std::stop_token stop = {});
  // Writes (PUT) the fields as a JSON object of texts; no fields sends an
  // empty body.
  Result<std::optional<Secret>> Write(const std::string& path, const Fields& fields,
                                      Exchange* exchange = nullptr, std::stop_token stop = {});
  // The same as a POST, for the endpoints documented with that method.
  Result<std::optional<Secret>> Post(const std::string& path, const Fields& fields,
                                     Exchange* exchange = nullptr, std::stop_token stop = {});
  // A login: a write without the client token, so that a token that ran out
  // cannot spoil the login that replaces it.
  Result<std::optional<Secret>> Login(const std::string& path, const Fields& fields,
                                      std::stop_token stop = {});

  std::string Token() const;
  void SetToken(std::string token);

 private:
  API(std::shared_ptr<net::HttpClient> http, std::string address, APIConfig config)
      : http_(std::move(http)), address_(std::move(address)), config_(std::move(config)) {}

  Result<std::optional<Secret>> Send(const std::string& method, const std::string& path,
                                     const std::string& query, std::optional<std::string> body,
                                     bool withToken, Exchange* exchange, std::stop_token stop);

  std::shared_ptr<net::HttpClient> http_;
  std::string address_;  // without a trailing "/"
  APIConfig config_;
  mutable std::mutex mu_;
  std::string token_;  // guarded by mu_
};

}  // namespace quillet::backends::vault
