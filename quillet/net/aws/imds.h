// A client of the EC2 instance metadata service (IMDS).
//
// Requests use IMDSv2 session tokens: a PUT to /latest/api/token gives a
// token that every GET carries and that is reused until shortly before its
// lifetime ends. When the service does not offer tokens (an IMDSv1-only
// service answers the PUT with an error other than 403) the GETs go without
// one, as the AWS SDKs do.
//
// The endpoint is AWS_EC2_METADATA_SERVICE_ENDPOINT, else the IPv6 address
// when AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE is "IPv6", else the usual
// link-local IPv4 address. AWS_EC2_METADATA_DISABLED set to "true" turns the
// client off: every request fails at once without touching the network.
// Requests have short time-outs and bypass HTTP proxies.
//
// Thread-safe: the token cache is guarded by a mutex.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "net/aws/credentials.h"
#include "util/result.h"

namespace quillet::net {
class HttpClient;
}

namespace quillet::net::aws {

class InstanceMetadata {
 public:
  static constexpr std::chrono::seconds kTokenTtl{21600};

  explicit InstanceMetadata(const EnvLookup& env, Clock now = nullptr);
  ~InstanceMetadata();

  bool disabled() const { return disabled_; }
  const std::string& endpoint() const { return endpoint_; }

  // GET <endpoint>/<path> ("latest/meta-data/..."); the body on status 200.
  Result<std::string> Get(const std::string& path);

  // The instance's region, from its instance identity document.
  Result<std::string> Region();

 private:
  Result<std::string> Token(bool forceNew);

  bool disabled_ = false;
  std::string endpoint_;
  Clock now_;
  std::shared_ptr<HttpClient> http_;  // null when disabled

  std::mutex mu_;  // guards the token cache below
  std::string token_;
  std::chrono::system_clock::time_point tokenExpiry_{};
  bool tokensUnsupported_ = false;  // the service answered like IMDSv1
};

// The endpoint the environment selects (no trailing "/").
std::string InstanceMetadataEndpoint(const EnvLookup& env);
bool InstanceMetadataDisabled(const EnvLookup& env);

}  // namespace quillet::net::aws
