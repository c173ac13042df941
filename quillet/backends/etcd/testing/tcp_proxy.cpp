#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace etcdtest {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

struct Pair {
  int client = -1;
  int server = -1;
};

void ClosePair(Pair& p) {
  if (p.client >= 0) close(p.client);
  if (p.server >= 0) close(p.server);
  p.client = p.server = -1;
}

// Moves what is readable on from to to; false when the connection is over.
bool Pump(int from, int to) {
  char buf[16384];
  ssize_t n = read(from, buf, sizeof buf);
  if (n <= 0) return false;
  ssize_t off = 0;
  while (off < n) {
    ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(0);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("proxy: cannot listen");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("proxy: pipe");
  thread_ = std::thread(&TcpProxy::Loop, this);
}

TcpProxy::~TcpProxy() {
  stopping_ = true;
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void TcpProxy::SetEnabled(bool enabled) {
  enabled_ = enabled;
  (void)!write(wake_[1], "x", 1);
}

void TcpProxy::Loop() {
  std::vector<Pair> pairs;
  while (!stopping_) {
    if (!enabled_) {
      for (auto& p : pairs) ClosePair(p);
    }
    std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
    connections_ = static_cast<int>(pairs.size());

    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
    }
    const size_t polled = pairs.size();  // pairs accepted below wait for the next poll
    if (poll(fds.data(), fds.size(), 500) <= 0) continue;
    if (fds[0].revents) {
      char buf[64];
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) {
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        int s = enabled_ ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        sockaddr_in target = Loopback(target_port_);
        if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
          pairs.push_back({c, s});
        } else {
          if (s >= 0) close(s);
          close(c);
        }
      }
    }
    for (size_t i = 0; i < polled; ++i) {
      const pollfd& cf = fds[2 + 2 * i];
      const pollfd& sf = fds[3 + 2 * i];
      bool alive = true;
      if (cf.revents & (POLLIN | POLLHUP | POLLERR)) alive = Pump(pairs[i].client, pairs[i].server);
      if (alive && (sf.revents & (POLLIN | POLLHUP | POLLERR))) {
        alive = Pump(pairs[i].server, pairs[i].client);
      }
      if (!alive) ClosePair(pairs[i]);
    }
  }
  for (auto& p : pairs) ClosePair(p);
}

}  // namespace etcdtest
