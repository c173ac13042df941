#include "metrics/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace quillet::metrics {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kTextType[] = "text/plain; charset=utf-8";

// A request's head (request line and headers) must arrive whole within
// kReadTimeout of its first byte (or of the accept); between requests a
// kept-alive connection may stay idle for kIdleTimeout. An answer must be
// taken by the client within kWriteTimeout.
constexpr milliseconds kReadTimeout{5000};
constexpr milliseconds kIdleTimeout{1000};
constexpr milliseconds kWriteTimeout{5000};
// Before closing a connection with unread input (a body, an oversized head)
// the input is drained for a moment, so that the kernel does not answer it
// with a reset that would destroy our answer before the client read it.
constexpr milliseconds kDrainTimeout{500};
constexpr size_t kDrainLimit = 256 * 1024;

constexpr size_t kMaxHead = 64 * 1024;
// Accepted connections waiting for a worker; more are closed at once.
constexpr size_t kMaxQueued = 8;
constexpr int kBacklog = 16;

struct Response {
  int status = 200;
  const char* content_type = kTextType;
  std::string body;
  bool allow = false;  // an Allow header (405)
};

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
  }
  return "Error";
}

Response Plain(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// tchar of RFC 9110: the characters of methods and header names.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value holds the token (any case).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (EqualsIgnoreCase(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The end of the head (just past its empty line) in buf, or npos. Lines end
// in CRLF or, leniently, a bare LF.
size_t HeadEnd(std::string_view buf, size_t from) {
  for (size_t i = buf.find('\n', from); i != std::string_view::npos; i = buf.find('\n', i + 1)) {
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

struct Request {
  std::string_view method;
  std::string_view path;  // without the query
  bool http10 = false;
  bool close = false;       // Connection: close
  bool keep_alive = false;  // Connection: keep-alive
  bool has_body = false;    // a non-zero Content-Length, or a Transfer-Encoding
};

// Parses a whole head (as HeadEnd delimits it). False when malformed.
bool ParseHead(std::string_view head, Request& req) {
  bool first = true;
  bool seen_length = false;
  std::string_view length;
  while (!head.empty()) {
    const size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      // METHOD SP request-target SP HTTP/1.x
      const size_t sp1 = line.find(' ');
      if (sp1 == std::string_view::npos) return false;
      const size_t sp2 = line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return false;
      }
      req.method = line.substr(0, sp1);
      const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string_view version = line.substr(sp2 + 1);
      if (!IsToken(req.method)) return false;
      if (target.empty() || target.front() != '/') return false;
      for (char c : target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
      }
      if (version == "HTTP/1.0") {
        req.http10 = true;
      } else if (version != "HTTP/1.1") {
        return false;
      }
      req.path = target.substr(0, target.find('?'));
      continue;
    }
    if (line.empty()) break;  // the end of the head
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    if (EqualsIgnoreCase(name, "Connection")) {
      req.close = req.close || HasToken(value, "close");
      req.keep_alive = req.keep_alive || HasToken(value, "keep-alive");
    } else if (EqualsIgnoreCase(name, "Content-Length")) {
      if (value.empty() || value.size() > 18) return false;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
      }
      if (seen_length && value != length) return false;
      seen_length = true;
      length = value;
      if (value.find_first_not_of('0') != std::string_view::npos) req.has_body = true;
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      req.has_body = true;
    }
  }
  return !first;
}

Response Route(const Request& req, DaemonMetrics& metrics) {
  const bool known = req.path == "/metrics" || req.path == "/healthz" || req.path == "/readyz";
  if (!known) return Plain(404, "not found\n");
  if (req.method != "GET" && req.method != "HEAD") {
    Response r = Plain(405, "method not allowed\n");
    r.allow = true;
    return r;
  }
  if (req.path == "/metrics") {
    Response r = Plain(200, metrics.registry.Write());
    r.content_type = kMetricsType;
    return r;
  }
  if (req.path == "/healthz") return Plain(200, "ok\n");
  return Ready() ? Plain(200, "ready\n") : Plain(503, "not ready\n");
}

// The whole answer, head and (unless HEAD) body, ready for one write.
std::string Render(const Response& r, bool head_only, bool close, bool keep_alive_header) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  out += "Content-Type: ";
  out += r.content_type;
  out += "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (r.allow) out += "Allow: GET, HEAD\r\n";
  if (close) {
    out += "Connection: close\r\n";
  } else if (keep_alive_header) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head_only) out += r.body;
  return out;
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left + 1);
}

// Writes all of data before the deadline. Not interrupted by Stop: an
// answer under way is let end.
bool WriteAll(int fd, std::string_view data) {
  const auto deadline = Clock::now() + kWriteTimeout;
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int wait = RemainingMs(deadline);
      if (wait == 0) return false;
      if (::poll(&p, 1, wait) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

enum class Wait { kReady, kTimeout, kStop };

// Waits until fd is readable, the deadline passes, or Stop begins.
Wait WaitReadable(int fd, int wake_fd, Clock::time_point deadline) {
  for (;;) {
    const int wait = RemainingMs(deadline);
    if (wait == 0) return Wait::kTimeout;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(p, 2, wait);
    if (n < 0 && errno != EINTR) return Wait::kTimeout;
    if (n <= 0) continue;
    if (p[1].revents != 0) return Wait::kStop;
    if (p[0].revents != 0) return Wait::kReady;
  }
}

// Before closing a connection whose input was not all read: half-closes it
// and discards what still comes, for a bounded while.
void Drain(int fd, int wake_fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + kDrainTimeout;
  char chunk[4096];
  size_t total = 0;
  while (total < kDrainLimit && WaitReadable(fd, wake_fd, deadline) == Wait::kReady) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    if (n > 0) total += static_cast<size_t>(n);
  }
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("missing port (HOST:PORT)");
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return Error("invalid port");
  int port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return Error("invalid port");
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return Error("invalid port");
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return Error("invalid host " + host);
    host = host.substr(1, host.size() - 2);
    in6_addr a6;
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return Error("invalid IPv6 address " + host);
  } else if (!host.empty() && host != "localhost") {
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) {
      return Error("host must be an IP address or localhost, not " + host);
    }
  }
  return ListenAddress{host, port};
}

Result<std::unique_ptr<Server>> Server::Start(const ListenAddress& address,
                                              DaemonMetrics& metrics) {
  const std::string host = address.host.empty() ? "0.0.0.0" : address.host;
  auto fail = [&](int err) {
    return Error("cannot listen on " + host + ":" + std::to_string(address.port) + ": " +
                 std::strerror(err));
  };
  if (address.port < 0 || address.port > 65535) return fail(EINVAL);

  sockaddr_storage addr{};
  socklen_t len = 0;
  const std::string literal = host == "localhost" ? "127.0.0.1" : host;
  const bool v6 = literal.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(address.port));
    if (inet_pton(AF_INET6, literal.c_str(), &a->sin6_addr) != 1) return fail(EINVAL);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(address.port));
    if (inet_pton(AF_INET, literal.c_str(), &a->sin_addr) != 1) return fail(EINVAL);
    len = sizeof *a;
  }

  std::unique_ptr<Server> s(new Server(metrics));
  s->listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->listen_fd_ < 0) return fail(errno);
  const int on = 1;
  ::setsockopt(s->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (v6) {
    // "::" takes IPv4 clients too, whatever the system's default.
    const int off = 0;
    ::setsockopt(s->listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(s->listen_fd_, kBacklog) != 0 ||
      ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(errno);  // the destructor closes the socket
  }
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd_ < 0) return fail(errno);

  const uint16_t port = v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&addr)->sin_port;
  s->bound_ = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(ntohs(port));
  s->listener_ = std::thread([p = s.get()] { p->Listen(); });
  for (std::thread& w : s->workers_) w = std::thread([p = s.get()] { p->Work(); });
  return s;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Never read, so it stays readable: every poll that includes it returns.
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  if (listener_.joinable()) listener_.join();
  for (std::thread& w : workers_) {
    if (w.joinable()) w.join();
  }
  for (int fd : queue_) ::close(fd);
  queue_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

bool Server::stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

void Server::Listen() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors (or memory): the pending connection stays in
      // the backlog, so wait a little instead of spinning on it.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd w{wake_fd_, POLLIN, 0};
        if (::poll(&w, 1, 100) > 0) return;
      }
      continue;
    }
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.size() < kMaxQueued) {
        queue_.push_back(fd);
        queued = true;
      }
    }
    if (queued) {
      cv_.notify_one();
    } else {
      ::close(fd);
    }
  }
}

void Server::Work() {
  for (;;) {
    int fd;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      fd = queue_.front();
      queue_.pop_front();
    }
    Serve(fd);
    ::close(fd);
  }
}

void Server::Serve(int fd) {
  std::string buf;  // input read and not yet handled; at most kMaxHead + 1
  bool first = true;
  for (;;) {
    // Read until the head is whole. A fresh connection has the read
    // time-out for its first request; a kept-alive one the idle time-out
    // until the next request begins.
    auto deadline = Clock::now() + (first || !buf.empty() ? kReadTimeout : kIdleTimeout);
    bool started = !buf.empty();
    size_t end = HeadEnd(buf, 0);
    while (end == std::string::npos) {
      if (buf.size() > kMaxHead) {
        WriteAll(fd, Render(Plain(431, "request head too large\n"), false, true, false));
        Drain(fd, wake_fd_);
        return;
      }
      if (WaitReadable(fd, wake_fd_, deadline) != Wait::kReady) return;
      const size_t old = buf.size();
      buf.resize(kMaxHead + 1);
      const ssize_t n = ::recv(fd, buf.data() + old, buf.size() - old, 0);
      buf.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return;
      }
      if (!started) {
        started = true;
        deadline = Clock::now() + kReadTimeout;
      }
      end = HeadEnd(buf, old < 2 ? 0 : old - 2);
    }
    first = false;

    Request req;
    if (!ParseHead(std::string_view(buf).substr(0, end), req)) {
      WriteAll(fd, Render(Plain(400, "bad request\n"), false, true, false));
      Drain(fd, wake_fd_);
      return;
    }
    const bool keep = req.http10 ? req.keep_alive && !req.close : !req.close;
    const bool close = !keep || req.has_body;
    const Response res = Route(req, metrics_);
    if (!WriteAll(fd, Render(res, req.method == "HEAD", close, req.http10 && !close))) return;
    if (close) {
      // The body (never read) or requests sent after this one.
      if (req.has_body || buf.size() > end) Drain(fd, wake_fd_);
      return;
    }
    buf.erase(0, end);
    if (stopping()) return;
  }
}

}  // namespace quillet::metrics
