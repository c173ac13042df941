#include "net/aws/credentials.h"

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "net/aws/imds.h"
#include "net/aws/shared_config.h"
#include "net/http.h"
#include "net/json.h"
#include "util/strings.h"
#include "util/syserror.h"

namespace quillet::net::aws {

namespace {

constexpr std::chrono::seconds kContainerTimeout{5};

// "2015-08-30T12:36:00Z", with optional fractional seconds and an optional
// "+hh:mm"/"-hh:mm" offset instead of "Z".
std::optional<std::chrono::system_clock::time_point> ParseTimestamp(const std::string& s) {
  std::tm tm{};
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return std::nullopt;
  if (*rest == '.') {
    ++rest;
    while (*rest >= '0' && *rest <= '9') ++rest;
  }
  long offset = 0;
  if (*rest == 'Z' || *rest == 'z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    int sign = *rest == '-' ? -1 : 1;
    int hh = 0, mm = 0;
    if (std::sscanf(rest + 1, "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
    offset = sign * (hh * 3600L + mm * 60L);
    rest += 6;
  } else {
    return std::nullopt;
  }
  if (*rest != '\0') return std::nullopt;
  std::time_t t = timegm(&tm) - offset;
  return std::chrono::system_clock::from_time_t(t);
}

// The JSON answer of the container and instance metadata endpoints.
Result<Credentials> ParseCredentialsDocument(const std::string& body, const std::string& source) {
  nlohmann::json j = ParseJsonTree(body);
  if (j.is_discarded() || !j.is_object()) {
    return Error(source + ": credentials answer is not a JSON object");
  }
  auto text = [&](const char* name) -> std::string {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (std::string code = text("Code"); !code.empty() && code != "Success") {
    return Error(source + ": credentials answer has code " + code);
  }
  Credentials c;
  c.AccessKeyId = text("AccessKeyId");
  c.SecretAccessKey = text("SecretAccessKey");
  c.SessionToken = text("Token");
  c.Source = source;
  if (c.AccessKeyId.empty() || c.SecretAccessKey.empty()) {
    return Error(source + ": credentials answer lacks AccessKeyId or SecretAccessKey");
  }
  if (std::string exp = text("Expiration"); !exp.empty()) {
    c.Expiration = ParseTimestamp(exp);
    if (!c.Expiration) return Error(source + ": credentials answer has a bad Expiration");
  }
  return c;
}

class EnvProvider : public CredentialsProvider {
 public:
  explicit EnvProvider(EnvLookup env) : env_(std::move(env)) {}
  Result<Credentials> Fetch() override {
    Credentials c;
    c.AccessKeyId = env_("AWS_ACCESS_KEY_ID");
    if (c.AccessKeyId.empty()) c.AccessKeyId = env_("AWS_ACCESS_KEY");
    c.SecretAccessKey = env_("AWS_SECRET_ACCESS_KEY");
    if (c.SecretAccessKey.empty()) c.SecretAccessKey = env_("AWS_SECRET_KEY");
    if (c.AccessKeyId.empty()) {
      return Error(
          "EnvAccessKeyNotFound: AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not found in "
          "environment");
    }
    if (c.SecretAccessKey.empty()) {
      return Error(
          "EnvSecretNotFound: AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not found in "
          "environment");
    }
    c.SessionToken = env_("AWS_SESSION_TOKEN");
    c.Source = "EnvProvider";
    return c;
  }

 private:
  EnvLookup env_;
};

// Static keys of one profile section; unsupported kinds of profile are named.
Result<Credentials> FromSection(const IniSection& s, const std::string& where) {
  auto get = [&](const char* key) -> std::string {
    auto it = s.find(key);
    return it == s.end() ? std::string() : it->second;
  };
  Credentials c;
  c.AccessKeyId = get("aws_access_key_id");
  c.SecretAccessKey = get("aws_secret_access_key");
  c.SessionToken = get("aws_session_token");
  c.Source = "SharedCredentialsProvider";
  if (!c.AccessKeyId.empty() && !c.SecretAccessKey.empty()) return c;
  for (const char* kind : {"role_arn", "credential_process", "sso_start_url", "sso_session"}) {
    if (!get(kind).empty()) {
      return Error(where + " uses " + kind + ", which is not supported; give static keys");
    }
  }
  return Error(where + " has no aws_access_key_id and aws_secret_access_key");
}

class SharedFilesProvider : public CredentialsProvider {
 public:
  explicit SharedFilesProvider(EnvLookup env) : env_(std::move(env)) {}
  Result<Credentials> Fetch() override {
    std::string profile = ProfileName(env_);
    std::string credsPath = CredentialsFilePath(env_);
    std::string configPath = ConfigFilePath(env_);
    std::vector<std::string> why;

    auto creds = LoadIni(credsPath);
    if (!creds.ok()) {
      why.push_back(creds.error().message());
    } else if (creds->has_value()) {
      if (const IniSection* s = CredentialsProfile(**creds, profile)) {
        return FromSection(*s, "profile \"" + profile + "\" in " + credsPath);
      }
    }
    auto config = LoadIni(configPath);
    if (!config.ok()) {
      why.push_back(config.error().message());
    } else if (config->has_value()) {
      if (const IniSection* s = ConfigProfile(**config, profile)) {
        return FromSection(*s, "profile \"" + profile + "\" in " + configPath);
      }
    }
    if (why.empty()) {
      why.push_back("profile \"" + profile + "\" not found in " + credsPath + " or " + configPath);
    }
    return Error("SharedCredsLoad: " + util::Join(why, "; "));
  }

 private:
  EnvLookup env_;
};

class ContainerProvider : public CredentialsProvider {
 public:
  explicit ContainerProvider(EnvLookup env) : env_(std::move(env)) {}
  Result<Credentials> Fetch() override {
    Result<std::string> url = ContainerCredentialsUrl(env_);
    if (!url.ok()) return url.error();
    if (url->empty()) {
      return Error(
          "ContainerCredentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and "
          "AWS_CONTAINER_CREDENTIALS_FULL_URI are not set");
    }
    HttpRequest req;
    req.url = *url;
    std::string token;
    if (std::string file = env_("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
      Result<std::string> read = util::ReadWholeFile(file);
      if (!read.ok()) return Error("ContainerCredentials: " + read.error().message());
      token = std::move(*read);
      while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    } else {
      token = env_("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    }
    if (!token.empty()) req.headers.emplace_back("Authorization", token);

    HttpClientOptions opts;
    opts.connect_timeout = kContainerTimeout;
    opts.timeout = kContainerTimeout;
    opts.max_body_bytes = size_t{1} << 20;
    opts.proxy_from_environment = false;
    auto client = HttpClient::New(opts);
    if (!client.ok()) return Error("ContainerCredentials: " + client.error().message());
    Result<HttpResponse> resp = (*client)->Do(req);
    if (!resp.ok()) return Error("ContainerCredentials: " + resp.error().message());
    if (resp->status != 200) {
      return Error("ContainerCredentials: endpoint answered with status code " +
                   std::to_string(resp->status));
    }
    return ParseCredentialsDocument(resp->body, "ContainerCredentials");
  }

 private:
  EnvLookup env_;
};

class InstanceMetadataProvider : public CredentialsProvider {
 public:
  InstanceMetadataProvider(EnvLookup env, Clock now) : env_(std::move(env)), now_(std::move(now)) {}
  Result<Credentials> Fetch() override {
    std::call_once(once_, [&] { imds_ = std::make_unique<InstanceMetadata>(env_, now_); });
    if (imds_->disabled()) return Error("EC2RoleProvider: EC2 metadata service is disabled");
    const std::string base = "latest/meta-data/iam/security-credentials/";
    Result<std::string> roles = imds_->Get(base);
    if (!roles.ok()) return Error("EC2RoleProvider: " + roles.error().message());
    std::string role = roles->substr(0, roles->find('\n'));
    while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
    if (role.empty()) return Error("EC2RoleProvider: the instance has no IAM role");
    Result<std::string> doc = imds_->Get(base + role);
    if (!doc.ok()) return Error("EC2RoleProvider: " + doc.error().message());
    return ParseCredentialsDocument(*doc, "EC2RoleProvider");
  }

 private:
  EnvLookup env_;
  Clock now_;
  std::once_flag once_;
  std::unique_ptr<InstanceMetadata> imds_;
};

bool AllowedPlainHttpHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "169.254.170.2" ||
      host == "169.254.170.23" || host == "[fd00:ec2::23]") {
    return true;
  }
  // 127.0.0.0/8
  if (!util::HasPrefix(host, "127.")) return false;
  int parts = 0;
  for (const std::string& p : util::Split(host, ".")) {
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(p) > 255) {
      return false;
    }
    ++parts;
  }
  return parts == 4;
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
}

Result<std::string> ContainerCredentialsUrl(const EnvLookup& env) {
  if (std::string rel = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    if (rel[0] != '/') rel = "/" + rel;
    return "http://169.254.170.2" + rel;
  }
  std::string full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (full.empty()) return std::string();
  if (util::HasPrefix(full, "https://")) return full;
  if (!util::HasPrefix(full, "http://")) {
    return Error(
        "ContainerCredentials: AWS_CONTAINER_CREDENTIALS_FULL_URI must be an http or "
        "https URL");
  }
  std::string hostport = full.substr(7, full.find_first_of("/?#", 7) - 7);
  if (size_t at = hostport.rfind('@'); at != std::string::npos) hostport.erase(0, at + 1);
  std::string host = hostport;
  if (!host.empty() && host[0] == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (!AllowedPlainHttpHost(util::ToLowerASCII(host))) {
    return Error(
        "ContainerCredentials: AWS_CONTAINER_CREDENTIALS_FULL_URI over plain http "
        "must name a loopback host, not " +
        host);
  }
  return full;
}

std::unique_ptr<CredentialsProvider> NewEnvProvider(const ProviderContext& ctx) {
  return std::make_unique<EnvProvider>(ctx.env);
}
std::unique_ptr<CredentialsProvider> NewSharedFilesProvider(const ProviderContext& ctx) {
  return std::make_unique<SharedFilesProvider>(ctx.env);
}
std::unique_ptr<CredentialsProvider> NewContainerProvider(const ProviderContext& ctx) {
  return std::make_unique<ContainerProvider>(ctx.env);
}
std::unique_ptr<CredentialsProvider> NewInstanceMetadataProvider(const ProviderContext& ctx) {
  return std::make_unique<InstanceMetadataProvider>(ctx.env, ctx.now);
}

CredentialChain::CredentialChain(ProviderContext ctx) : now_(ctx.now) {
  providers_.push_back(NewEnvProvider(ctx));
  providers_.push_back(NewSharedFilesProvider(ctx));
  // The container endpoint is asked only when it is configured; otherwise the
  // instance metadata service comes next, as in the AWS SDKs.
  if (!ctx.env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI").empty() ||
      !ctx.env("AWS_CONTAINER_CREDENTIALS_FULL_URI").empty()) {
    providers_.push_back(NewContainerProvider(ctx));
  } else {
    providers_.push_back(NewInstanceMetadataProvider(ctx));
  }
}

CredentialChain::CredentialChain(std::vector<std::unique_ptr<CredentialsProvider>> providers,
                                 Clock now)
    : providers_(std::move(providers)), now_(std::move(now)) {}

Result<Credentials> CredentialChain::Get() {
  std::lock_guard lock(mu_);
  auto now = now_();
  if (cached_ && (!cached_->Expiration || now + kRefreshWindow < *cached_->Expiration)) {
    return *cached_;
  }
  std::vector<std::string> why;
  for (auto& p : providers_) {
    Result<Credentials> c = p->Fetch();
    if (c.ok()) {
      cached_ = *c;
      return *c;
    }
    why.push_back(c.error().message());
  }
  // A failed refresh keeps credentials that have not expired yet.
  if (cached_ && now < *cached_->Expiration) return *cached_;
  cached_.reset();
  return Error("NoCredentialProviders: no valid providers in chain: " + util::Join(why, "; "));
}

}  // namespace quillet::net::aws
