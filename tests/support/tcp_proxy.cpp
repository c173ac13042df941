#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace testsupport {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TcpProxy::TcpProxy(int targetPort) : target_(targetPort), port_(FreePort()) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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

void TcpProxy::Pause() {
  paused_ = true;
  Poke();
}

void TcpProxy::Resume() {
  paused_ = false;
  Poke();
}

void TcpProxy::Run() {
  int listenFd = -1;
  std::vector<std::pair<int, int>> links;  // client side, server side
  auto dropAll = [&] {
    for (auto [a, b] : links) {
      close(a);
      close(b);
    }
    links.clear();
  };
  while (!stopping_) {
    if (paused_ && listenFd >= 0) {
      close(listenFd);
      listenFd = -1;
      dropAll();
    }
    if (!paused_ && listenFd < 0) listenFd = Listen(port_);

    std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0}, {listenFd, POLLIN, 0}};
    for (auto [a, b] : links) {
      fds.push_back({a, POLLIN, 0});
      fds.push_back({b, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), listenFd < 0 ? 50 : 1000) < 0) continue;
    if (fds[0].revents != 0) {
      uint64_t n;
      (void)!read(wakeFd_, &n, sizeof n);
      continue;
    }
    if (listenFd >= 0 && fds[1].revents != 0) {
      int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = Loopback(target_);
        if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          links.emplace_back(client, server);
        } else {
          close(server);
          close(client);
        }
      }
      continue;
    }
    std::vector<std::pair<int, int>> kept;
    for (size_t i = 0; i < links.size(); ++i) {
      auto [a, b] = links[i];
      bool ok = true;
      for (int side = 0; side < 2 && ok; ++side) {
        if (fds[2 + 2 * i + side].revents == 0) continue;
        int from = side == 0 ? a : b, to = side == 0 ? b : a;
        char buf[16384];
        ssize_t n = read(from, buf, sizeof buf);
        ok = n > 0 && write(to, buf, static_cast<size_t>(n)) == n;
      }
      if (ok) {
        kept.emplace_back(a, b);
      } else {
        close(a);
        close(b);
      }
    }
    links = std::move(kept);
  }
  if (listenFd >= 0) close(listenFd);
  dropAll();
}

}  // namespace testsupport
