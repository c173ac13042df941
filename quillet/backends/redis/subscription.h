// The Redis backend's subscription connection: a connection in subscribe
// mode, read by one receiver thread that reports keyspace notifications of
// the listed write operations and the end of the subscription to a listener.
//
// Thread safety: Send and Wake may be called from any thread while the
// receiver runs; the receiver is the only reader of the connection and the
// only thread that closes it. The owner joins the receiver (Join) before it
// destroys the object.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backends/redis/connection.h"
#include "util/fd.h"
#include "util/result.h"

namespace quillet::backends::redis {

class Subscription;

class SubscriptionListener {
 public:
  virtual ~SubscriptionListener() = default;
  // A notification of a write operation arrived for pattern.
  virtual void OnSubscriptionChange(const std::string& pattern) = 0;
  // The server confirmed the subscription of pattern on s.
  virtual void OnSubscribed(Subscription* s, const std::string& pattern) = 0;
  // The subscription ended: after an unsubscribe left no pattern (err empty)
  // or on a connection or protocol error. No call follows.
  virtual void OnSubscriptionEnd(Subscription* s, const Error& err) = 0;
};

class Subscription {
 public:
  // Starts the receiver thread on an established connection.
  Subscription(Connection conn, SubscriptionListener* listener);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  int database() const { return database_; }

  // Writes one command (PSUBSCRIBE, PUNSUBSCRIBE) on the connection.
  Error Send(const std::vector<std::string_view>& args);
  // Asks the receiver to stop without reporting anything.
  void Wake();
  // True once the receiver thread has left its loop; Join is then immediate.
  bool finished() const { return finished_.load(); }
  void Join();

  // The patterns subscribed on this connection; kept by the owner.
  std::set<std::string> patterns;

 private:
  void Receive();
  // Handles one reply; false when the receiver must stop.
  bool Handle(const redisReply* r);
  void End(const Error& err);

  std::mutex writeMu_;  // guards context_ against Send while it is closed
  Context context_;
  const int database_;
  util::Fd wakeFd_;
  SubscriptionListener* const listener_;
  std::atomic<bool> finished_{false};
  std::thread receiver_;
};

}  // namespace quillet::backends::redis
