#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

namespace testsupport {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A socket listening on 127.0.0.1:port (0: any free port), or -1.
int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One relayed connection: the client's side and the server's side.
struct Link {
  int client;
  int server;
};

void CloseLink(const Link& l) {
  close(l.client);
  close(l.server);
}

// Moves what is readable on from to to; false when the connection is over.
bool Pump(int from, int to) {
  char buf[16384];
  ssize_t n = read(from, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int targetPort) : target_(targetPort) {
  listenFd_ = Listen(0);
  if (listenFd_ < 0) throw std::runtime_error("tcp proxy: cannot listen on 127.0.0.1");
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    close(listenFd_);
    throw std::runtime_error("tcp proxy: eventfd");
  }
  relay_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  stopping_ = true;
  Poke();
  relay_.join();
  close(wakeFd_);
}

void TcpProxy::Poke() {
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void TcpProxy::SetEnabled(bool enabled) {
  std::unique_lock lock(mu_);
  enabled_ = enabled;
  const uint64_t request = ++requested_;
  Poke();
  // Listening again may have to wait for the port; the relay keeps trying
  // after this gives up.
  applied_.wait_for(lock, std::chrono::seconds(10), [&] { return appliedRequests_ >= request; });
}

void TcpProxy::Run() {
  std::vector<Link> links;
  while (!stopping_) {
    bool enabled;
    uint64_t requested;
    {
      std::lock_guard lock(mu_);
      enabled = enabled_;
      requested = requested_;
    }
    if (!enabled) {
      if (listenFd_ >= 0) close(listenFd_);
      listenFd_ = -1;
      for (const Link& l : links) CloseLink(l);
      links.clear();
    } else if (listenFd_ < 0) {
      listenFd_ = Listen(port_);  // -1 while the port is taken: tried again below
    }
    connections_ = static_cast<int>(links.size());
    if (!enabled || listenFd_ >= 0) {
      std::lock_guard lock(mu_);
      appliedRequests_ = requested;
      applied_.notify_all();
    }

    std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const Link& l : links) {
      fds.push_back({l.client, POLLIN, 0});
      fds.push_back({l.server, POLLIN, 0});
    }
    const bool retrying = enabled && listenFd_ < 0;
    if (poll(fds.data(), fds.size(), retrying ? 50 : 1000) <= 0) continue;
    if (fds[0].revents != 0) {
      uint64_t n;
      (void)!read(wakeFd_, &n, sizeof n);
      continue;  // act on the new state first
    }
    const size_t polled = links.size();  // a link accepted below waits for the next poll
    if (listenFd_ >= 0 && fds[1].revents != 0) {
      int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target = Loopback(target_);
        if (server >= 0 &&
            connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
          links.push_back({client, server});
        } else {
          if (server >= 0) close(server);
          close(client);
        }
      }
    }
    std::vector<Link> kept;
    kept.reserve(links.size());
    for (size_t i = 0; i < links.size(); ++i) {
      bool alive = true;
      if (i < polled) {
        if (fds[2 + 2 * i].revents != 0) alive = Pump(links[i].client, links[i].server);
        if (alive && fds[3 + 2 * i].revents != 0) alive = Pump(links[i].server, links[i].client);
      }
      if (alive) {
        kept.push_back(links[i]);
      } else {
        CloseLink(links[i]);
      }
    }
    links = std::move(kept);
  }
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
  for (const Link& l : links) CloseLink(l);
}

}  // namespace testsupport
