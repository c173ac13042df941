// AWS credentials and the chain of places they are found in.
//
// The chain looks where the AWS SDKs look, in their order, and takes the
// first source that has credentials:
//   1. the environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and
//      AWS_SESSION_TOKEN;
//   2. the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, default
//      ~/.aws/credentials), profile AWS_PROFILE or "default";
//   3. the shared config file (AWS_CONFIG_FILE, default ~/.aws/config), the
//      same profile ("[profile NAME]" or "[default]");
//   4. the container credentials endpoint
//      (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI, with
//      AWS_CONTAINER_AUTHORIZATION_TOKEN or _TOKEN_FILE);
//   5. the EC2 instance metadata service (IMDSv2 session tokens), unless
//      AWS_EC2_METADATA_DISABLED is "true".
// Temporary credentials (those with an expiry) are fetched again shortly
// before they run out.
//
// CredentialChain is thread-safe: concurrent Get calls share one cached set
// and at most one refresh runs at a time. Secrets never reach a log line or an
// error text; errors name the source and what was missing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace quillet::net::aws {

struct Credentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
  // When temporary credentials stop being valid; absent for long-term keys.
  std::optional<std::chrono::system_clock::time_point> Expiration;
  std::string Source;  // which provider gave them ("EnvProvider", ...)
};

// Reads an environment variable; the empty text stands for "not set". Tests
// hand in their own so they never touch the process environment.
using EnvLookup = std::function<std::string(const std::string& name)>;
EnvLookup ProcessEnv();

using Clock = std::function<std::chrono::system_clock::time_point()>;

// What the providers need from the outside world.
struct ProviderContext {
  EnvLookup env = ProcessEnv();
  Clock now = [] { return std::chrono::system_clock::now(); };
};

// One source of credentials. Fetch returns the credentials, or an error
// saying why this source has none.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Result<Credentials> Fetch() = 0;
};

std::unique_ptr<CredentialsProvider> NewEnvProvider(const ProviderContext& ctx);
// Both shared files, credentials file first.
std::unique_ptr<CredentialsProvider> NewSharedFilesProvider(const ProviderContext& ctx);
std::unique_ptr<CredentialsProvider> NewContainerProvider(const ProviderContext& ctx);
std::unique_ptr<CredentialsProvider> NewInstanceMetadataProvider(const ProviderContext& ctx);

// The container endpoint's URL from the environment, or the empty text when
// neither variable is set. A _FULL_URI over plain HTTP must name a loopback
// host (or the container agent's addresses); anything else is an error.
Result<std::string> ContainerCredentialsUrl(const EnvLookup& env);

class CredentialChain {
 public:
  // How long before their expiry temporary credentials are fetched again.
  static constexpr std::chrono::minutes kRefreshWindow{5};

  explicit CredentialChain(ProviderContext ctx);
  // For tests: a chain of the given providers.
  CredentialChain(std::vector<std::unique_ptr<CredentialsProvider>> providers, Clock now);

  // The cached credentials, fetched again first when there are none yet or
  // they expire within kRefreshWindow. The error lists why each source had
  // nothing.
  Result<Credentials> Get();

 private:
  std::vector<std::unique_ptr<CredentialsProvider>> providers_;
  Clock now_;
  std::mutex mu_;  // guards cached_
  std::optional<Credentials> cached_;
};

}  // namespace quillet::net::aws
