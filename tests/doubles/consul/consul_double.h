// An in-process stand-in for a Consul agent's key-value HTTP API, written
// from Consul's API documentation.
//
//   GET    /v1/kv/<key>            the entry, or with ?recurse every entry whose
//                                  key begins with <key>, sorted by key; 404
//                                  when nothing matches. Answers carry
//                                  X-Consul-Index.
//   GET    ...?index=N[&wait=D]    blocking query: held while the index of the
//                                  listed keys is still <= N, at most D
//                                  (default 5m, at most 10m)
//   PUT    /v1/kv/<key>            stores the body
//   DELETE /v1/kv/<key>[?recurse]  removes the key (or the prefix)
//
// Entries carry Key, Value (Base64, or null for an entry stored without a
// value), Flags, CreateIndex, ModifyIndex and LockIndex. Optionally it
// demands an ACL token (X-Consul-Token, 403 otherwise) or HTTP basic
// credentials (401 otherwise), serves TLS, or answers every KV request with
// a fixed status. Thread-safe; tests may change data while requests wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "served.h"

namespace testdoubles {

class ConsulDouble {
 public:
  struct Options {
    std::string tlsCert, tlsKey, clientCa;  // TLS when tlsCert is set
    std::string aclToken;                   // required token, when set
    std::string basicUser, basicPassword;   // required credentials, when basicUser is set
  };

  ConsulDouble() : ConsulDouble(Options{}) {}
  explicit ConsulDouble(Options options);
  ~ConsulDouble();

  std::string url() const { return served_.url(); }
  std::string hostPort() const { return served_.hostPort(); }

  void Put(const std::string& key, const std::string& value);
  // An entry without a value (Value is null), as folders are often stored.
  void PutNoValue(const std::string& key);
  void Delete(const std::string& key);
  uint64_t Index() const;
  // Every KV request is answered with this status and an empty body; 0 ends it.
  void FailWith(int status);

  // Hostile: blocking queries are answered at once, with an X-Consul-Index
  // that is the one asked for, 0, one lower than asked for, or none.
  enum class Instant { kOff, kSameIndex, kZeroIndex, kLowerIndex, kNoIndex };
  void AnswerBlockingAtOnce(Instant how);
  // The request targets seen so far, e.g. "GET /v1/kv/app?recurse=".
  std::vector<std::string> Requests() const;
  // How many blocking queries are being held right now.
  int Waiting() const;
  // GET requests received on the key (a prefix with ?recurse), all of them
  // or only the blocking ones (with an index above 0).
  int Queries(const std::string& key) const;
  int BlockingQueries(const std::string& key) const;

 private:
  struct Entry {
    std::optional<std::string> value;
    uint64_t createIndex = 0;
    uint64_t modifyIndex = 0;
  };
  void Serve(const httplib::Request& req, httplib::Response& res);
  uint64_t PrefixIndexLocked(const std::string& prefix, bool recurse) const;

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Entry> kv_;             // guarded by mu_
  std::map<std::string, uint64_t> tombstones_;  // deleted key -> index of the deletion
  uint64_t index_ = 1;                          // guarded by mu_
  int failStatus_ = 0;
  Instant instant_ = Instant::kOff;
  int waiting_ = 0;
  std::map<std::string, int> queries_;          // key -> GET requests
  std::map<std::string, int> blockingQueries_;  // key -> GET requests with an index
  bool stopping_ = false;
  std::vector<std::string> requests_;
  ServedHttp served_;
};

}  // namespace testdoubles
