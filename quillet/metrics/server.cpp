#include "metrics/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>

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
constexpr int kBacklog = 128;
// Out of descriptors with no connection of ours to close: the pending
// connection stays in the backlog, and accepting pauses for this long
// instead of spinning on it.
constexpr milliseconds kAcceptPause{100};
// Events taken per wait; the rest come with the next wait.
constexpr int kEventsPerWait = 256;
// Connections accepted per readiness of the listening socket, so that a
// flood of new ones does not starve those already open.
constexpr int kAcceptsPerEvent = 64;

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
  // /readyz/NAME: the readiness of one named backend.
  const bool backend_path = req.path.rfind("/readyz/", 0) == 0;
  const bool known =
      req.path == "/metrics" || req.path == "/healthz" || req.path == "/readyz" || backend_path;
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
  if (backend_path) {
    bool named = false;
    const std::string why = BackendNotReadyReason(req.path.substr(8), &named);
    if (!named) return Plain(404, "no such backend\n");
    return why.empty() ? Plain(200, "ready\n") : Plain(503, "not ready: " + why + "\n");
  }
  const std::string why = NotReadyReason();
  if (!why.empty()) return Plain(503, "not ready: " + why + "\n");
  const std::vector<std::string> degraded = DegradedBackends();
  if (degraded.empty()) return Plain(200, "ready\n");
  std::string names;
  for (const auto& d : degraded) names += (names.empty() ? "" : ", ") + EscapeLabelValue(d);
  return Plain(200, "ready, degraded: backend unreachable: " + names + "\n");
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

namespace {

// One client connection and where its exchange stands.
struct Connection {
  enum class State {
    kReading,   // waiting for (the rest of) a request head
    kWriting,   // an answer is being sent
    kDraining,  // answered and half-closed; discarding what the client still sends
  };

  int fd = -1;
  State state = State::kReading;
  uint32_t events = 0;       // what epoll watches for
  bool closed = false;       // closed in this round of events; freed after it
  bool first = true;         // no request answered yet
  bool started = false;      // bytes of the next request have arrived
  std::string in;            // input read and not yet handled; at most kMaxHead + 1
  size_t scanned = 0;        // in[0, scanned) holds no end of head
  std::string out;           // the answer under way
  size_t sent = 0;           // of out
  bool close_after = false;  // close once out is sent
  bool drain_after = false;  // and drain before (unread input is left)
  size_t drained = 0;
  Clock::time_point deadline;
  std::list<Connection>::iterator self;  // in Loop::open_
};

}  // namespace

// The event loop. Every connection is in open_, ordered by when it last
// moved bytes (the quietest first), so that making room and finding the next
// deadline need no search by descriptor. Runs on the server's one thread.
class Server::Loop {
 public:
  Loop(DaemonMetrics& metrics, int epoll_fd, int listen_fd, int wake_fd, size_t max)
      : metrics_(metrics), epollFd_(epoll_fd), listenFd_(listen_fd), wakeFd_(wake_fd), max_(max) {}
  ~Loop() {
    for (Connection& c : open_) ::close(c.fd);
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(epollFd_);
  }

  // Registers the two descriptors; false (errno set) when epoll refuses.
  bool Init() { return Add(listenFd_, EPOLLIN, &listenTag_) && Add(wakeFd_, EPOLLIN, &wakeTag_); }

  // Until Stop is asked for and the last answer under way has ended.
  void Run() {
    epoll_event events[kEventsPerWait];
    for (;;) {
      Clock::time_point now = Clock::now();
      if (now >= earliest_) Expire(now);
      if (paused_ && now >= resume_) Resume();
      if (stopping_ && open_.empty()) return;
      Clock::time_point next = earliest_;
      if (paused_) next = std::min(next, resume_);
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        const auto ms = std::chrono::duration_cast<milliseconds>(next - now).count() + 1;
        timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
      }
      const int n = ::epoll_wait(epollFd_, events, kEventsPerWait, timeout);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &wakeTag_) {
          BeginStop();
        } else if (tag == &listenTag_) {
          Accept();
        } else {
          auto* c = static_cast<Connection*>(tag);
          if (!c->closed) OnReady(*c);
        }
      }
      closed_.clear();
    }
  }

 private:
  bool Add(int fd, uint32_t events, void* tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    return ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  void Watch(Connection& c, uint32_t events) {
    if (c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &c;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev) != 0) return Close(c);
    c.events = events;
  }

  void SetDeadline(Connection& c, milliseconds after) {
    c.deadline = Clock::now() + after;
    earliest_ = std::min(earliest_, c.deadline);
  }

  // c moved bytes: it is the least quiet now.
  void Touch(Connection& c) { open_.splice(open_.end(), open_, c.self); }

  // Closes at once; the memory goes after this round of events, which may
  // still name c.
  void Close(Connection& c) {
    if (c.closed) return;
    c.closed = true;
    ::close(c.fd);  // also takes it out of the epoll set
    closed_.splice(closed_.end(), open_, c.self);
  }

  // Closes the connections past their deadline and finds the next deadline.
  void Expire(Clock::time_point now) {
    earliest_ = Clock::time_point::max();
    for (auto it = open_.begin(); it != open_.end();) {
      Connection& c = *it++;
      if (c.deadline <= now) {
        Close(c);
      } else {
        earliest_ = std::min(earliest_, c.deadline);
      }
    }
  }

  void Accept() {
    for (int i = 0; i < kAcceptsPerEvent && !stopping_; ++i) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors (or memory): the quietest connection makes
          // room, or, with none of ours open, accepting waits a little.
          if (!open_.empty()) {
            Close(open_.front());
            continue;
          }
          Pause();
        }
        return;
      }
      if (open_.size() >= max_) Close(open_.front());
      Connection& c = open_.emplace_back();
      c.self = std::prev(open_.end());
      c.fd = fd;
      c.events = EPOLLIN;
      if (!Add(fd, EPOLLIN, &c)) {
        Close(c);
        continue;
      }
      SetDeadline(c, kReadTimeout);
    }
  }

  void Pause() {
    epoll_event ev{};
    ev.data.ptr = &listenTag_;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &ev);
    paused_ = true;
    resume_ = Clock::now() + kAcceptPause;
  }
  void Resume() {
    paused_ = false;
    if (stopping_) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &listenTag_;
    ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd_, &ev);
  }

  // No more connections; those between requests or in the middle of one go
  // at once, answers under way may end (within their write time-out).
  void BeginStop() {
    if (stopping_) return;
    stopping_ = true;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, wakeFd_, nullptr);  // it stays readable
    ::close(listenFd_);
    listenFd_ = -1;
    for (auto it = open_.begin(); it != open_.end();) {
      Connection& c = *it++;
      if (c.state == Connection::State::kWriting) {
        c.close_after = true;
        c.drain_after = false;
      } else {
        Close(c);
      }
    }
  }

  void OnReady(Connection& c) {
    switch (c.state) {
      case Connection::State::kReading:
        return Read(c);
      case Connection::State::kWriting:
        return Flush(c);
      case Connection::State::kDraining:
        return Drain(c);
    }
  }

  void Read(Connection& c) {
    char chunk[16 * 1024];
    const size_t room = std::min(sizeof chunk, kMaxHead + 1 - c.in.size());
    const ssize_t n = ::recv(c.fd, chunk, room, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return Close(c);
    if (!c.started) {
      // A request head must be whole within the read time-out of its
      // first byte; a fresh connection's began at the accept.
      c.started = true;
      if (!c.first) SetDeadline(c, kReadTimeout);
    }
    c.in.append(chunk, static_cast<size_t>(n));
    Touch(c);
    Handle(c);
  }

  // Answers every whole request head in c.in, in order, while the answers
  // go out at once.
  void Handle(Connection& c) {
    while (c.state == Connection::State::kReading && !c.closed) {
      const size_t end = HeadEnd(c.in, c.scanned);
      if (end == std::string::npos) {
        c.scanned = c.in.size() < 2 ? 0 : c.in.size() - 2;
        if (c.in.size() > kMaxHead) {
          Answer(c, Render(Plain(431, "request head too large\n"), false, true, false), true, true);
        }
        return;
      }
      Request req;
      if (!ParseHead(std::string_view(c.in).substr(0, end), req)) {
        Answer(c, Render(Plain(400, "bad request\n"), false, true, false), true, true);
        return;
      }
      const bool keep = req.http10 ? req.keep_alive && !req.close : !req.close;
      const bool close = !keep || req.has_body || stopping_;
      // The body (never read) or requests sent after this one.
      const bool drain = close && (req.has_body || c.in.size() > end);
      std::string answer =
          Render(Route(req, metrics_), req.method == "HEAD", close, req.http10 && !close);
      c.in.erase(0, end);
      c.scanned = 0;
      c.first = false;
      Answer(c, std::move(answer), close, drain);
    }
  }

  void Answer(Connection& c, std::string answer, bool close, bool drain) {
    c.state = Connection::State::kWriting;
    c.out = std::move(answer);
    c.sent = 0;
    c.close_after = close;
    c.drain_after = drain;
    SetDeadline(c, kWriteTimeout);
    Flush(c);
  }

  void Flush(Connection& c) {
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
        Touch(c);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Watch(c, EPOLLOUT);
      return Close(c);
    }
    c.out = std::string();
    if (c.close_after) {
      if (!c.drain_after) return Close(c);
      // Before closing with unread input, half-close and discard it for a
      // moment, so that the kernel does not answer it with a reset that
      // destroys the answer before the client read it.
      ::shutdown(c.fd, SHUT_WR);
      c.state = Connection::State::kDraining;
      SetDeadline(c, kDrainTimeout);
      return Watch(c, EPOLLIN);
    }
    c.state = Connection::State::kReading;
    // Between requests a kept-alive connection may stay idle for the idle
    // time-out; a next request already begun has the read time-out.
    c.started = !c.in.empty();
    SetDeadline(c, c.started ? kReadTimeout : kIdleTimeout);
    Watch(c, EPOLLIN);
  }

  void Drain(Connection& c) {
    char chunk[16 * 1024];
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return Close(c);
    c.drained += static_cast<size_t>(n);
    if (c.drained >= kDrainLimit) Close(c);
  }

  DaemonMetrics& metrics_;
  const int epollFd_;                                      // owned
  int listenFd_;                                           // owned; closed when stopping begins
  const int wakeFd_;                                       // the server's
  const size_t max_;                                       // connections open at once
  char listenTag_ = 0, wakeTag_ = 0;                       // epoll tags of the two descriptors
  std::list<Connection> open_;                             // the quietest first
  std::list<Connection> closed_;                           // closed in this round; freed after it
  Clock::time_point earliest_ = Clock::time_point::max();  // no deadline before it
  bool paused_ = false;                                    // accepting waits until resume_
  Clock::time_point resume_;
  bool stopping_ = false;
};

namespace {

// Half the soft limit of open files, at most kMaxConnections.
size_t DefaultMaxConnections() {
  rlimit files{};
  size_t max = Server::kMaxConnections;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    max = std::min<size_t>(max, static_cast<size_t>(files.rlim_cur / 2));
  }
  return std::max<size_t>(max, 1);
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(const ListenAddress& address, DaemonMetrics& metrics,
                                              Limits limits) {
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

  // Closed here on every failure; owned by the loop once it exists.
  int fds[3] = {-1, -1, -1};  // listening socket, eventfd, epoll
  auto give_up = [&](int err) {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    return fail(err);
  };
  fds[0] = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fds[0] < 0) return give_up(errno);
  const int on = 1;
  ::setsockopt(fds[0], SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (v6) {
    // "::" takes IPv4 clients too, whatever the system's default.
    const int off = 0;
    ::setsockopt(fds[0], IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fds[0], reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fds[0], kBacklog) != 0 ||
      ::getsockname(fds[0], reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return give_up(errno);
  }
  fds[1] = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fds[1] < 0) return give_up(errno);
  fds[2] = ::epoll_create1(EPOLL_CLOEXEC);
  if (fds[2] < 0) return give_up(errno);

  std::unique_ptr<Server> s(new Server());
  s->wakeFd_ = fds[1];
  const size_t max = limits.max_connections != 0 ? limits.max_connections : DefaultMaxConnections();
  s->loop_ = std::make_unique<Loop>(metrics, fds[2], fds[0], fds[1], max);
  if (!s->loop_->Init()) return fail(errno);  // the server closes them all

  const uint16_t port = v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&addr)->sin_port;
  s->bound_ = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(ntohs(port));
  s->thread_ = std::thread([loop = s->loop_.get()] { loop->Run(); });
  return s;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (wakeFd_ < 0) return;
  // Never read, so it stays readable until the loop takes it out of its set.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  loop_.reset();
  ::close(wakeFd_);
  wakeFd_ = -1;
}

}  // namespace quillet::metrics
