// The Redis backend ("redis"): reads values from a Redis server and watches
// for changes through keyspace notifications.
//
// A requested key is read by its Redis type: a string gives its own value, a
// hash one key per field, anything else is a folder whose string keys are
// found with SCAN. Key paths map to Redis key names with the configured
// separator (transform) and back (clean).
//
// Thread safety: one Client serves every template resource. GetValues calls
// are serialized on the one command connection (held from the PING test to
// the last reply). WatchPrefix calls run concurrently; they share one
// subscription connection with one pattern per watched prefix, read by one
// receiver thread that the Client owns and joins when it is destroyed.
//
// Watch indexes: the first call (index 0) returns 1 at once; later calls
// return the sequence number of the latest relevant notification for their
// prefix, so that every waiting resource sees every change, and a change that
// arrives while a resource is rendering wakes its next call at once. The
// server's confirmation of a prefix's subscription (the first one, and each
// one after the subscription connection was lost) counts as such a change:
// nothing made before it is ever reported, so every resource on the prefix
// reads again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backends/redis/connection.h"
#include "backends/store_client.h"
#include "util/result.h"

namespace quillet::backends::redis {

class Client;
class ClientListener;
class Subscription;

struct NewResult {
  std::unique_ptr<Client> client;  // always set, without a connection on error
  Error err;
};

// Makes the client and its command connection ("/" when separator is empty).
NewResult NewRedisClient(const std::vector<std::string>& machines, const std::string& password,
                         const std::string& separator);

class Client : public StoreClient {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<ValueMap> GetValues(const std::vector<std::string>& keys) override;
  Result<uint64_t> WatchPrefix(const std::string& prefix, const std::vector<std::string>& keys,
                               uint64_t waitIndex, std::stop_token stop) override;

  // Key path -> Redis key name: unchanged with the separator "/"; otherwise
  // one leading "/" dropped and every "/" replaced by the separator.
  std::string transform(std::string_view key) const;
  // Redis key name -> key path: a leading "/" added when missing, then every
  // separator replaced by "/".
  std::string clean(std::string_view key) const;

 private:
  friend NewResult NewRedisClient(const std::vector<std::string>& machines,
                                  const std::string& password, const std::string& separator);
  Client(std::vector<std::string> machines, std::string password, std::string separator);

  // The command connection after a PING test, re-made when it is gone or
  // broken. Requires cmdMu_.
  Result<redisContext*> connectedClient();

  // Called by the receiver thread through listener_.
  friend class ClientListener;
  void onChange(const std::string& pattern);
  void onSubscribed(Subscription* s, const std::string& pattern);
  void onEnd(Subscription* s, const Error& err);
  // Moves psc_ to retired_; asks its receiver to stop unless it stops by
  // itself after an unsubscribe. Requires watchMu_.
  void retire(bool wake);
  void reapRetired();  // joins receivers that have finished; requires watchMu_

  const std::vector<std::string> machines_;
  const std::string password_;
  const std::string separator_;
  const std::unique_ptr<ClientListener> listener_;

  std::mutex cmdMu_;
  Context client_;  // the command connection; guarded by cmdMu_

  std::mutex watchMu_;  // guards everything below
  std::condition_variable_any watchCv_;
  std::unique_ptr<Subscription> psc_;                   // the current subscription, if any
  std::vector<std::unique_ptr<Subscription>> retired_;  // stopping or stopped receivers
  std::map<std::string, uint64_t> lastChange_;          // pattern -> sequence of its latest change
                                                        // or confirmation
  uint64_t sequence_ = 1;                               // the first change is numbered 2
  uint64_t ends_ = 0;                                   // current subscriptions that ended
  Error endErr_;                                        // why the last one ended
  int waiters_ = 0;                                     // WatchPrefix calls waiting now
};

}  // namespace quillet::backends::redis
