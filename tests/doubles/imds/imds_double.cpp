#include "imds_double.h"

#include <httplib.h>

#include <ctime>

namespace testdoubles {

std::string Iso8601(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

ImdsDouble::ImdsDouble()
    : server_(std::make_unique<httplib::Server>()),
      expiration_(std::chrono::system_clock::now() + std::chrono::hours(6)) {
  auto& s = *server_;

  s.Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
    ++tokenRequests_;
    std::lock_guard lock(mu_);
    if (v1Only_) {
      res.status = 405;
      return;
    }
    std::string ttl = req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds");
    int seconds = 0;
    try {
      seconds = std::stoi(ttl);
    } catch (...) {
      seconds = 0;
    }
    if (seconds < 1 || seconds > 21600) {
      res.status = 400;
      return;
    }
    std::string token = "imds-token-" + std::to_string(++nextToken_);
    tokens_.insert(token);
    res.set_header("X-aws-ec2-metadata-token-ttl-seconds", ttl);
    res.set_content(token, "text/plain");
  });

  // Every GET checks the token first, as IMDSv2 does.
  auto authorized = [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (v1Only_) return true;
    if (tokens_.count(req.get_header_value("X-aws-ec2-metadata-token")) == 0) {
      ++unauthorized_;
      res.status = 401;
      return false;
    }
    return true;
  };

  s.Get("/latest/meta-data/iam/security-credentials/",
        [this, authorized](const httplib::Request& req, httplib::Response& res) {
          if (!authorized(req, res)) return;
          std::lock_guard lock(mu_);
          if (role_.empty()) {
            res.status = 404;
            return;
          }
          res.set_content(role_, "text/plain");
        });

  s.Get(R"(/latest/meta-data/iam/security-credentials/([^/]+))",
        [this, authorized](const httplib::Request& req, httplib::Response& res) {
          if (!authorized(req, res)) return;
          std::lock_guard lock(mu_);
          if (role_.empty() || req.matches[1] != role_) {
            res.status = 404;
            return;
          }
          ++credentialRequests_;
          std::string body =
              "{\n  \"Code\" : \"Success\",\n  \"LastUpdated\" : " +
              JsonString(Iso8601(std::chrono::system_clock::now())) +
              ",\n  \"Type\" : \"AWS-HMAC\",\n  \"AccessKeyId\" : " + JsonString(accessKeyId_) +
              ",\n  \"SecretAccessKey\" : " + JsonString(secret_) +
              ",\n  \"Token\" : " + JsonString(token_) +
              ",\n  \"Expiration\" : " + JsonString(Iso8601(expiration_)) + "\n}";
          res.set_content(body, "text/plain");
        });

  s.Get("/latest/dynamic/instance-identity/document",
        [this, authorized](const httplib::Request& req, httplib::Response& res) {
          if (!authorized(req, res)) return;
          std::lock_guard lock(mu_);
          std::string body =
              "{\n  \"accountId\" : \"123456789012\",\n"
              "  \"architecture\" : \"x86_64\",\n"
              "  \"availabilityZone\" : " +
              JsonString(region_ + "a") +
              ",\n"
              "  \"instanceId\" : \"i-1234567890abcdef0\",\n"
              "  \"region\" : " +
              JsonString(region_) + "\n}";
          res.set_content(body, "text/plain");
        });

  port_ = s.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is only heard once the accept loop runs.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

ImdsDouble::~ImdsDouble() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void ImdsDouble::SetRegion(const std::string& region) {
  std::lock_guard lock(mu_);
  region_ = region;
}

void ImdsDouble::SetRole(const std::string& role) {
  std::lock_guard lock(mu_);
  role_ = role;
}

void ImdsDouble::SetCredentials(const std::string& accessKeyId, const std::string& secret,
                                const std::string& token,
                                std::chrono::system_clock::time_point expiration) {
  std::lock_guard lock(mu_);
  accessKeyId_ = accessKeyId;
  secret_ = secret;
  token_ = token;
  expiration_ = expiration;
}

void ImdsDouble::SetV1Only(bool v1Only) {
  std::lock_guard lock(mu_);
  v1Only_ = v1Only;
}

void ImdsDouble::RevokeTokens() {
  std::lock_guard lock(mu_);
  tokens_.clear();
}

}  // namespace testdoubles
