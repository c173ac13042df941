// A loopback TCP proxy that a test can cut: while disabled it closes every
// proxied connection and refuses new ones, as a network fault would, while
// the server behind it keeps running. Runs one thread of its own; the
// public members are thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace etcdtest {

class TcpProxy {
 public:
  explicit TcpProxy(int target_port);  // listens on 127.0.0.1:port()
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  void SetEnabled(bool enabled);
  int connections() const { return connections_.load(); }  // open client connections

 private:
  void Loop();

  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> enabled_{true};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace etcdtest
