// A minimal client of Consul's key-value HTTP API (/v1/kv/): recursive
// lists, with or without a blocking wait index.
//
// The agent address is host:port, optionally with an "http://" or
// "https://" in front that overrides the scheme. CONSUL_HTTP_TOKEN, when set,
// is sent as the ACL token with every request, and CONSUL_HTTP_ADDR gives the
// address when none is configured, as Consul's own tools do.
//
// Thread-safe: one KV is shared by every caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "net/http.h"
#include "util/result.h"

namespace quillet::backends::consul {

struct KVPair {
  std::string Key;
  std::string Value;  // the stored bytes; empty when the entry has no value
};

struct KVConfig {
  std::string address;  // empty: $CONSUL_HTTP_ADDR, else 127.0.0.1:8500
  std::string scheme = "http";
  std::optional<net::BasicAuth> basic_auth;
  net::TlsFiles tls;
  std::string token;  // empty: $CONSUL_HTTP_TOKEN
};

struct KVList {
  std::vector<KVPair> pairs;  // in the order Consul sent them
  uint64_t lastIndex = 0;     // X-Consul-Index of the answer
};

class KV {
 public:
  static Result<std::unique_ptr<KV>> New(KVConfig config);

  // Every pair whose key begins with prefix (no leading "/"). A prefix with
  // nothing stored gives no pairs and no error. With waitIndex non-zero the
  // call is a blocking query: Consul holds it until the index moves past
  // waitIndex or its own wait limit passes. A stop request cancels it.
  Result<KVList> List(const std::string& prefix, uint64_t waitIndex = 0, std::stop_token stop = {});

  const std::string& baseURL() const { return baseUrl_; }

 private:
  KV(std::shared_ptr<net::HttpClient> http, std::string base_url, KVConfig config)
      : http_(std::move(http)), baseUrl_(std::move(base_url)), config_(std::move(config)) {}

  std::shared_ptr<net::HttpClient> http_;
  std::string baseUrl_;  // scheme://host:port, no trailing "/"
  KVConfig config_;
};

}  // namespace quillet::backends::consul
