// A loopback TCP relay that a test can cut: clients connect to port(), the
// relay forwards every byte to the target port on 127.0.0.1. Disabled, it
// drops every relayed connection and stops listening, so new connections are
// refused, as a network fault between a client and its server would; the
// server behind it keeps running. Enabled again, it listens on the same port.
//
// One relay thread, stopped and joined when the object goes away. The public
// members may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class TcpProxy {
 public:
  // Listens before it returns; throws std::runtime_error when it cannot.
  explicit TcpProxy(int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns once the relay thread has acted on it: after SetEnabled(false)
  // no relayed connection is left open and nothing listens on port().
  void SetEnabled(bool enabled);
  // The relayed connections open now.
  int connections() const { return connections_.load(); }

 private:
  void Run();
  void Poke();

  const int target_;
  int port_ = 0;
  int listenFd_ = -1;  // owned by the relay thread once it runs
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};

  std::mutex mu_;
  std::condition_variable applied_;
  bool enabled_ = true;           // guarded by mu_
  uint64_t requested_ = 0;        // guarded by mu_: SetEnabled calls so far
  uint64_t appliedRequests_ = 0;  // guarded by mu_: those the relay has acted on
  std::thread relay_;
};

}  // namespace testsupport
