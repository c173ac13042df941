// A resolver for tests: answers from tables and records every query, so
// that no test ever sends a DNS query.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/dns.h"

namespace quillet::resource::template_ {

class FakeResolver : public net::Resolver {
 public:
  Result<std::vector<net::SRVRecord>> LookupSRV(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu);
    srv_queries.push_back(name);
    auto it = srv.find(name);
    if (it == srv.end()) return Error("lookup " + name + ": no such host");
    return it->second;
  }
  Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mu);
    host_queries.push_back(host);
    auto it = hosts.find(host);
    if (it == hosts.end()) return Error("lookup " + host + ": no such host");
    return it->second;
  }

  std::mutex mu;
  std::map<std::string, std::vector<std::string>> hosts;
  std::map<std::string, std::vector<net::SRVRecord>> srv;
  std::vector<std::string> host_queries;
  std::vector<std::string> srv_queries;
};

}  // namespace quillet::resource::template_
