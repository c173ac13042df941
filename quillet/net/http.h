// The daemon's one HTTP client, on libcurl, shared by every HTTP backend
// (Consul, Vault, Rancher metadata, the AWS services).
//
// An HttpClient is made once per backend and used from any number of
// threads at the same time. It keeps a small pool of transfer slots, each with
// its own libcurl connection cache, so that a thread reuses the keep-alive
// connections of earlier requests; DNS answers and TLS sessions are shared by
// all slots. TLS material (CA file, client certificate and key) is read and
// checked once, when the client is made, so that a bad file is reported at
// start-up rather than on the first request.
//
// Every request may carry a std::stop_token: a stop request aborts the
// transfer within milliseconds (long polls such as Consul's blocking queries
// rely on it, and carry only a time-out longer than the server's own wait).
// Ordinary requests carry a total time-out; a request that runs out of time
// fails with HttpFailure::kTimeout.
//
// Bodies, header values and credentials are never logged by this module.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace quillet::net {

// Paths of PEM files for TLS. The client certificate is used only when both
// cert_file and key_file are given; one without the other is ignored.
struct TlsFiles {
  // CA certificates that alone are trusted for server certificates. A file
  // that holds no certificate leaves nothing trusted. Empty: the system's CAs.
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

struct HttpClientOptions {
  TlsFiles tls;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The total time-out of a request that does not set its own; 0 means none.
  std::chrono::milliseconds timeout{0};
  // Larger answers fail instead of exhausting memory.
  size_t max_body_bytes = size_t{64} << 20;
  // Whether the proxy variables of the environment (http_proxy, no_proxy,
  // ...) apply; when false every request goes straight to its host.
  bool proxy_from_environment = true;
};

struct BasicAuth {
  std::string username;
  std::string password;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;  // sent as is; no body when absent
  std::optional<BasicAuth> basic_auth;
  // Total time-out of this request: absent takes the client's, 0 means none.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names in lower case, in the order received
  std::string body;

  // The first header of that name (compared without letter case), or null.
  const std::string* Header(std::string_view name) const;
};

// Why a request failed, for callers that treat some failures specially.
enum class HttpFailure {
  kNone,
  kTimeout,    // the connect or total time-out ran out
  kCancelled,  // the stop token was triggered
  kOther,      // refused connection, TLS failure, oversized answer, ...
};

class HttpClient {
 public:
  // Reads and checks the TLS files (net/tls.h). Errors are those of the
  // files, as "open /x: no such file or directory" or
  // "tls: private key does not match public key".
  static Result<std::shared_ptr<HttpClient>> New(HttpClientOptions options);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole answer. Any status code is a
  // response; only transport failures are errors, with texts such as
  // `Get "http://127.0.0.1:8500/v1/kv/app": Couldn't connect to server`.
  // When failure is given it receives the kind of failure (kNone on success).
  Result<HttpResponse> Do(const HttpRequest& request, std::stop_token stop = {},
                          HttpFailure* failure = nullptr);

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Percent-encoding for URLs. PathEscape keeps "/" and the characters a path
// may hold as they are (for keys that become URL paths); QueryEscape escapes
// everything but letters, digits and "-._~" (for query values).
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace quillet::net
