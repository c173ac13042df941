// A client of one AWS service that speaks the JSON protocol (JSON 1.0 for
// DynamoDB, JSON 1.1 for SSM): every operation is a signed POST to "/" with
// the operation named in X-Amz-Target and its input and output as JSON.
//
// Failed operations come back as errors "<Code>: <message> (status code: N,
// request id: R)", with the code (such as "ResourceNotFoundException" or
// "ParameterNotFound") also handed to the caller on its own. Throttling and
// transient failures (5xx answers, time-outs, refused connections) are tried
// again, up to ServiceInfo::maxAttempts in all, after a randomised,
// exponentially growing pause, as the AWS SDKs do.
//
// Thread-safe: any number of Call()s may run at the same time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "net/aws/credentials.h"
#include "util/result.h"

namespace quillet::net {
class HttpClient;
}

namespace quillet::net::aws {

struct ServiceInfo {
  std::string signingName;   // "dynamodb", "ssm": the service of the signature scope
  std::string targetPrefix;  // "DynamoDB_20120810", "AmazonSSM"
  std::string jsonVersion;   // "1.0", "1.1"
  int maxAttempts = 3;       // the AWS SDKs' standard retry mode
  // Pauses before retry n (from 0) are random in [0, base * 2^n], at most kMaxDelay.
  std::chrono::milliseconds retryBase{100};
  std::chrono::milliseconds throttleBase{500};
};

// The service's endpoint URL. localVar (DYNAMODB_LOCAL, SSM_LOCAL) set to a
// non-empty text selects http://127.0.0.1:<localPort>. Otherwise, as the AWS
// SDKs allow, AWS_ENDPOINT_URL_<SERVICE> or AWS_ENDPOINT_URL (ignored when
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is "true"), else the regional endpoint
// https://<service>.<region>.amazonaws.com (".com.cn" in China).
std::string ResolveEndpoint(const std::string& service, const std::string& region,
                            const EnvLookup& env, const std::string& localVar, int localPort);

// True for the error codes that mean "slow down".
bool IsThrottlingCode(const std::string& code);

class JsonClient {
 public:
  static constexpr std::chrono::milliseconds kMaxDelay{20000};

  // region must not be empty ("MissingRegion: could not find region
  // configuration"); endpoint is an http or https URL.
  static Result<std::unique_ptr<JsonClient>> New(ServiceInfo service, std::string region,
                                                 std::string endpoint,
                                                 std::shared_ptr<CredentialChain> credentials);

  // Calls operation with input. On failure, errorCode (when given) receives
  // the service's error code, or "" when the request never got an answer.
  Result<nlohmann::json> Call(const std::string& operation, const nlohmann::json& input,
                              std::string* errorCode = nullptr);

  const std::string& region() const { return region_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  JsonClient() = default;

  ServiceInfo service_;
  std::string region_;
  std::string endpoint_;
  std::string host_;  // host[:port] of the endpoint, as signed
  std::shared_ptr<CredentialChain> credentials_;
  std::shared_ptr<HttpClient> http_;
};

// What a backend on one service needs to make its client.
struct ServiceSettings {
  ServiceInfo service;
  std::string endpointName;  // "dynamodb", "ssm": see ResolveEndpoint
  std::string localVar;      // "DYNAMODB_LOCAL", "SSM_LOCAL"
  int localPort = 0;
  // The instance metadata service's region before the other sources (SSM),
  // or only when they name none (DynamoDB). A shared config file that cannot
  // be read fails either way.
  bool instanceRegionFirst = false;
};

// The region (region.h and the instance metadata service, as settings
// says), credentials from the usual chain, obtained now so that their
// failure is the error, and the endpoint of ResolveEndpoint.
Result<std::unique_ptr<JsonClient>> NewServiceClient(const ServiceSettings& settings,
                                                     const EnvLookup& env);

}  // namespace quillet::net::aws
