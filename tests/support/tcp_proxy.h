// A loopback TCP relay for tests that need a network pause: clients connect
// to port(), the proxy forwards every byte to the target port. Pause drops
// every relayed connection and refuses new ones until Resume, as a network
// failure between a client and its server would.
//
// One relay thread, stopped and joined when the object goes away. Pause and
// Resume may be called from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class TcpProxy {
 public:
  explicit TcpProxy(int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Pause();
  void Resume();

 private:
  void Run();
  void Poke();

  const int target_;
  int port_;
  int wakeFd_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopping_{false};
  std::thread relay_;
};

}  // namespace testsupport
