#include "net/aws/json_client.h"

#include <random>
#include <thread>

#include "net/aws/imds.h"
#include "net/aws/region.h"
#include "net/aws/sigv4.h"
#include "net/http.h"
#include "net/json.h"
#include "util/random.h"
#include "util/strings.h"

namespace quillet::net::aws {

namespace {

constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kRequestTimeout{60};

bool IsTransientCode(const std::string& code) {
  static const char* const kCodes[] = {
      "RequestTimeout",
      "RequestTimeoutException",
      "InternalError",
      "InternalFailure",
      "InternalServerError",
      "ServiceUnavailable",
      "TransactionInProgressException",
  };
  for (const char* c : kCodes) {
    if (code == c) return true;
  }
  return false;
}

// "com.amazonaws.dynamodb.v20120810#ResourceNotFoundException" and
// "ParameterNotFound:http://internal.amazon.com/..." both name their code.
std::string ErrorCode(std::string type) {
  if (size_t hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
  if (size_t colon = type.find(':'); colon != std::string::npos) type.erase(colon);
  return type;
}

std::chrono::milliseconds Backoff(std::chrono::milliseconds base, int retry) {
  util::Random rng;
  double cap = static_cast<double>(base.count()) * static_cast<double>(1ULL << std::min(retry, 20));
  cap = std::min(cap, static_cast<double>(JsonClient::kMaxDelay.count()));
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  return std::chrono::milliseconds(static_cast<long long>(jitter(rng) * cap));
}

}  // namespace

bool IsThrottlingCode(const std::string& code) {
  static const char* const kCodes[] = {
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottledException",
      "TooManyRequestsException",
      "ProvisionedThroughputExceededException",
      "RequestLimitExceeded",
      "BandwidthLimitExceeded",
      "LimitExceededException",
      "RequestThrottled",
      "SlowDown",
      "PriorRequestNotComplete",
      "EC2ThrottledException",
  };
  for (const char* c : kCodes) {
    if (code == c) return true;
  }
  return false;
}

std::string ResolveEndpoint(const std::string& service, const std::string& region,
                            const EnvLookup& env, const std::string& localVar, int localPort) {
  if (!localVar.empty() && !env(localVar).empty()) {
    return "http://127.0.0.1:" + std::to_string(localPort);
  }
  if (util::ToLowerASCII(env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) != "true") {
    std::string id = util::ToUpper(service);
    for (char& c : id) {
      if (c == ' ' || c == '-') c = '_';
    }
    if (std::string ep = env("AWS_ENDPOINT_URL_" + id); !ep.empty()) return ep;
    if (std::string ep = env("AWS_ENDPOINT_URL"); !ep.empty()) return ep;
  }
  std::string suffix = util::HasPrefix(region, "cn-") ? ".amazonaws.com.cn" : ".amazonaws.com";
  return "https://" + service + "." + region + suffix;
}

Result<std::unique_ptr<JsonClient>> JsonClient::New(ServiceInfo service, std::string region,
                                                    std::string endpoint,
                                                    std::shared_ptr<CredentialChain> credentials) {
  if (region.empty()) return Error("MissingRegion: could not find region configuration");
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  size_t scheme = endpoint.find("://");
  if (scheme == std::string::npos ||
      (endpoint.compare(0, scheme, "http") != 0 && endpoint.compare(0, scheme, "https") != 0)) {
    return Error("invalid endpoint " + endpoint + ": not an http or https URL");
  }
  std::string host = endpoint.substr(scheme + 3);
  if (size_t slash = host.find('/'); slash != std::string::npos) {
    return Error("invalid endpoint " + endpoint + ": must not have a path");
  }
  if (host.empty()) return Error("invalid endpoint " + endpoint + ": no host");

  HttpClientOptions opts;
  opts.connect_timeout = kConnectTimeout;
  opts.timeout = kRequestTimeout;
  auto http = HttpClient::New(opts);
  if (!http.ok()) return http.error();

  std::unique_ptr<JsonClient> c(new JsonClient());
  c->service_ = std::move(service);
  c->region_ = std::move(region);
  c->endpoint_ = std::move(endpoint);
  c->host_ = std::move(host);
  c->credentials_ = std::move(credentials);
  c->http_ = std::move(*http);
  return c;
}

Result<nlohmann::json> JsonClient::Call(const std::string& operation, const nlohmann::json& input,
                                        std::string* errorCode) {
  if (errorCode != nullptr) errorCode->clear();
  const std::string body = input.dump();
  Error last;
  for (int attempt = 0; attempt < service_.maxAttempts; ++attempt) {
    Result<Credentials> creds = credentials_->Get();
    if (!creds.ok()) return creds.error();

    SigningRequest sreq;
    sreq.method = "POST";
    sreq.path = "/";
    sreq.headers = {
        {"Host", host_},
        {"Content-Type", "application/x-amz-json-" + service_.jsonVersion},
        {"X-Amz-Target", service_.targetPrefix + "." + operation},
    };
    sreq.body = body;
    Sign(sreq, *creds, region_, service_.signingName, std::chrono::system_clock::now());

    HttpRequest req;
    req.method = "POST";
    req.url = endpoint_ + "/";
    req.headers = sreq.headers;
    req.body = body;
    HttpFailure failure = HttpFailure::kNone;
    Result<HttpResponse> resp = http_->Do(req, {}, &failure);

    std::chrono::milliseconds base = service_.retryBase;
    if (!resp.ok()) {
      last = Error("RequestError: send request failed: " + resp.error().message());
      if (errorCode != nullptr) errorCode->clear();
    } else if (resp->status >= 200 && resp->status < 300) {
      nlohmann::json out = ParseJsonTree(resp->body);
      if (out.is_discarded() || !out.is_object()) {
        return Error("SerializationError: failed decoding " + service_.targetPrefix + "." +
                     operation + " answer (status code: " + std::to_string(resp->status) + ")");
      }
      return out;
    } else {
      nlohmann::json err = ParseJsonTree(resp->body);
      std::string type, message;
      if (!err.is_discarded() && err.is_object()) {
        if (auto it = err.find("__type"); it != err.end() && it->is_string()) type = *it;
        for (const char* key : {"message", "Message", "errorMessage"}) {
          if (auto it = err.find(key); it != err.end() && it->is_string()) {
            message = *it;
            break;
          }
        }
      }
      if (type.empty()) {
        if (const std::string* h = resp->Header("x-amzn-ErrorType")) type = *h;
      }
      std::string code = ErrorCode(type);
      if (code.empty()) code = resp->status >= 500 ? "InternalFailure" : "UnknownError";
      std::string requestId;
      if (const std::string* h = resp->Header("x-amzn-RequestId")) requestId = *h;
      std::string text = code;
      if (!message.empty()) text += ": " + message;
      text += " (status code: " + std::to_string(resp->status);
      if (!requestId.empty()) text += ", request id: " + requestId;
      text += ")";
      last = Error(text);
      if (errorCode != nullptr) *errorCode = code;

      bool throttled = IsThrottlingCode(code) || resp->status == 429;
      bool transient = IsTransientCode(code) || resp->status >= 500;
      if (!throttled && !transient) return last;
      if (throttled) base = service_.throttleBase;
    }
    if (attempt + 1 < service_.maxAttempts) std::this_thread::sleep_for(Backoff(base, attempt));
  }
  return last;
}

Result<std::unique_ptr<JsonClient>> NewServiceClient(const ServiceSettings& settings,
                                                     const EnvLookup& env) {
  auto instanceRegion = [&]() -> std::string {
    InstanceMetadata imds(env);
    if (imds.disabled()) return "";
    Result<std::string> r = imds.Region();
    return r.ok() ? *r : "";
  };
  std::string region = settings.instanceRegionFirst ? instanceRegion() : "";
  Result<std::string> configured = RegionFromEnvironment(env);
  if (!configured.ok()) return configured.error();
  if (region.empty()) region = *configured;
  if (region.empty() && !settings.instanceRegionFirst) region = instanceRegion();

  ProviderContext ctx;
  ctx.env = env;
  auto credentials = std::make_shared<CredentialChain>(ctx);
  if (auto c = credentials->Get(); !c.ok()) return c.error();

  std::string endpoint =
      ResolveEndpoint(settings.endpointName, region, env, settings.localVar, settings.localPort);
  return JsonClient::New(settings.service, region, std::move(endpoint), credentials);
}

}  // namespace quillet::net::aws
