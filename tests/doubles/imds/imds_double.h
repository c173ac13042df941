// An in-process stand-in for the EC2 instance metadata service, written from
// AWS's IMDS documentation, for tests that must never reach the real
// link-local address.
//
// It serves on 127.0.0.1 (a free port) until destroyed:
//   PUT /latest/api/token                  needs X-aws-ec2-metadata-token-ttl-seconds
//                                          (1..21600), answers a fresh token
//   GET /latest/meta-data/iam/security-credentials/         the role name
//   GET /latest/meta-data/iam/security-credentials/<role>   the credentials JSON
//   GET /latest/dynamic/instance-identity/document          JSON with "region"
// GETs need a valid X-aws-ec2-metadata-token (401 otherwise) unless the
// double is set to IMDSv1 mode, where the token PUT answers 405 and GETs need
// no token. Thread-safe; the settings may change while it serves.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace testdoubles {

class ImdsDouble {
 public:
  ImdsDouble();
  ~ImdsDouble();
  ImdsDouble(const ImdsDouble&) = delete;
  ImdsDouble& operator=(const ImdsDouble&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void SetRegion(const std::string& region);
  // An empty role makes the credentials listing answer 404.
  void SetRole(const std::string& role);
  void SetCredentials(const std::string& accessKeyId, const std::string& secret,
                      const std::string& token, std::chrono::system_clock::time_point expiration);
  void SetV1Only(bool v1Only);
  // Forgets every token handed out, as after their lifetime.
  void RevokeTokens();

  int tokenRequests() const { return tokenRequests_; }
  int credentialRequests() const { return credentialRequests_; }
  int unauthorizedRequests() const { return unauthorized_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards the settings and tokens below
  std::string region_ = "eu-central-1";
  std::string role_ = "quillet-instance-role";
  std::string accessKeyId_ = "ASIAIMDSEXAMPLE";
  std::string secret_ = "imds-secret-example";
  std::string token_ = "imds-session-token-example";
  std::chrono::system_clock::time_point expiration_;
  bool v1Only_ = false;
  std::set<std::string> tokens_;
  int nextToken_ = 0;

  std::atomic<int> tokenRequests_{0};
  std::atomic<int> credentialRequests_{0};
  std::atomic<int> unauthorized_{0};
};

// "2015-08-30T12:36:00Z"
std::string Iso8601(std::chrono::system_clock::time_point t);

}  // namespace testdoubles
