// An in-process stand-in for AWS Systems Manager Parameter Store, written
// from the SSM API reference, for tests.
//
// It serves the JSON 1.1 protocol on 127.0.0.1 (a free port) until destroyed:
// POST / with X-Amz-Target "AmazonSSM.GetParametersByPath" or
// "AmazonSSM.GetParameter". Every request must carry a Signature Version 4
// Authorization header of the right shape (algorithm, credential scope for
// service "ssm", signed headers including host and x-amz-date, a 64-digit
// hex signature) and an X-Amz-Date that agrees with the scope; a request
// without one is refused as AWS refuses it. The signature itself is not
// recomputed.
//
// Paths follow the service's rules: /app matches /app/x and, recursively,
// /app/x/y, but never /application. Pages hold at most MaxResults (default
// and ceiling 10, lower with SetPageSize) parameters and continue with
// NextToken. SecureString values come back in clear only WithDecryption.
// Thread-safe.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testdoubles {

class SsmDouble {
 public:
  SsmDouble();
  ~SsmDouble();
  SsmDouble(const SsmDouble&) = delete;
  SsmDouble& operator=(const SsmDouble&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // type: "String", "StringList" or "SecureString".
  void Put(const std::string& name, const std::string& value, const std::string& type = "String");
  void SetPageSize(int n);
  // When set, requests signed with another access key or region are refused.
  void ExpectCredentials(const std::string& accessKeyId, const std::string& region);
  // The next n requests fail with 400 ThrottlingException.
  void ThrottleNext(int n);
  // Every request for operation fails with this status and error type.
  void FailOperation(const std::string& operation, int status, const std::string& type);

  // Hostile: the next `pages` GetParametersByPath answers each hold one new
  // parameter below the path and a NextToken that cycles between two texts
  // (kCycle) or is new on every page (kFresh); the page after them is the
  // last, so that a client without bounds still comes to an end.
  enum class Paging { kOff, kCycle, kFresh };
  void EndlessPaging(Paging how, int pages);
  // "GetParametersByPath", ... in the order received (refused ones included).
  std::vector<std::string> operations() const;
  std::string lastSessionToken() const;
  std::string lastAuthorization() const;

 private:
  struct Parameter {
    std::string type, value;
    int version = 1;
  };

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Parameter> params_;
  int pageSize_ = 10;
  std::string expectedKey_, expectedRegion_;
  int throttle_ = 0;
  Paging paging_ = Paging::kOff;
  int endlessPages_ = 0;
  int pagesServed_ = 0;
  std::map<std::string, std::pair<int, std::string>> failures_;
  std::vector<std::string> operations_;
  std::string lastToken_, lastAuthorization_;
};

}  // namespace testdoubles
