#include "net/aws/imds.h"

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "net/json.h"
#include "util/strings.h"

namespace quillet::net::aws {

namespace {

constexpr std::chrono::seconds kRequestTimeout{1};
// A token is replaced this long before the service would stop accepting it.
constexpr std::chrono::seconds kTokenMargin{60};

}  // namespace

std::string InstanceMetadataEndpoint(const EnvLookup& env) {
  std::string ep = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (ep.empty()) {
    ep = util::ToLowerASCII(env("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE")) == "ipv6"
             ? "http://[fd00:ec2::254]"
             : "http://169.254.169.254";
  }
  while (!ep.empty() && ep.back() == '/') ep.pop_back();
  return ep;
}

bool InstanceMetadataDisabled(const EnvLookup& env) {
  return util::ToLowerASCII(env("AWS_EC2_METADATA_DISABLED")) == "true";
}

InstanceMetadata::InstanceMetadata(const EnvLookup& env, Clock now)
    : disabled_(InstanceMetadataDisabled(env)),
      endpoint_(InstanceMetadataEndpoint(env)),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {
  if (disabled_) return;
  HttpClientOptions opts;
  opts.connect_timeout = kRequestTimeout;
  opts.timeout = kRequestTimeout;
  opts.max_body_bytes = size_t{1} << 20;
  opts.proxy_from_environment = false;
  auto client = HttpClient::New(opts);
  if (client.ok()) http_ = std::move(*client);
}

InstanceMetadata::~InstanceMetadata() = default;

Result<std::string> InstanceMetadata::Token(bool forceNew) {
  std::lock_guard lock(mu_);
  if (tokensUnsupported_) return std::string();
  auto now = now_();
  if (!forceNew && !token_.empty() && now + kTokenMargin < tokenExpiry_) return token_;

  HttpRequest req;
  req.method = "PUT";
  req.url = endpoint_ + "/latest/api/token";
  req.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", std::to_string(kTokenTtl.count())}};
  req.body = "";
  Result<HttpResponse> resp = http_->Do(req);
  if (!resp.ok()) return Error("EC2 metadata token request failed: " + resp.error().message());
  if (resp->status == 200 && !resp->body.empty()) {
    token_ = resp->body;
    tokenExpiry_ = now + kTokenTtl;
    return token_;
  }
  if (resp->status == 403) {
    return Error("EC2 metadata token request refused: status code 403");
  }
  // An IMDSv1-only service: go on without tokens.
  tokensUnsupported_ = true;
  return std::string();
}

Result<std::string> InstanceMetadata::Get(const std::string& path) {
  if (disabled_) return Error("EC2 metadata service is disabled (AWS_EC2_METADATA_DISABLED)");
  if (http_ == nullptr) return Error("EC2 metadata client could not be created");
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::string> token = Token(attempt > 0);
    if (!token.ok()) return token.error();
    HttpRequest req;
    req.url = endpoint_ + "/" + path;
    if (!token->empty()) req.headers = {{"X-aws-ec2-metadata-token", *token}};
    Result<HttpResponse> resp = http_->Do(req);
    if (!resp.ok()) return Error("EC2 metadata request failed: " + resp.error().message());
    // 401: the token expired or was revoked; fetch a new one once.
    if (resp->status == 401 && !token->empty() && attempt == 0) continue;
    if (resp->status != 200) {
      return Error("EC2 metadata request for " + path + " failed: status code " +
                   std::to_string(resp->status));
    }
    return std::move(resp->body);
  }
  return Error("EC2 metadata request for " + path + " failed: token refused");
}

Result<std::string> InstanceMetadata::Region() {
  Result<std::string> doc = Get("latest/dynamic/instance-identity/document");
  if (!doc.ok()) return doc.error();
  nlohmann::json j = ParseJsonTree(*doc);
  if (j.is_discarded() || !j.is_object() || !j.contains("region") || !j["region"].is_string() ||
      j["region"].get<std::string>().empty()) {
    return Error("EC2 metadata instance identity document has no region");
  }
  return j["region"].get<std::string>();
}

}  // namespace quillet::net::aws
