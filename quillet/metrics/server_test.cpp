// The endpoints over raw sockets: routing, the HTTP/1.1 framing the server
// promises (keep-alive, closing, limits), and how it treats clients that
// misbehave (silent, half a request, resets) and Stop.
#include "metrics/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "process.h"

namespace quillet::metrics {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr int kNoAnswer = -1;

struct Answer {
  int status = kNoAnswer;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One loopback connection, spoken to in raw bytes.
class Conn {
 public:
  explicit Conn(const std::string& address) {
    const bool v6 = address.front() == '[';
    const size_t colon = address.rfind(':');
    const int port = std::stoi(address.substr(colon + 1));
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // False when the server no longer takes input (it may have closed).
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One answer: head, then Content-Length bytes of body unless no_body (an
  // answer to HEAD). status kNoAnswer when the connection ends first or
  // nothing comes within the time-out.
  Answer Read(bool no_body = false, milliseconds timeout = seconds(10)) {
    Answer a;
    const auto deadline = Clock::now() + timeout;
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return a;
    }
    const std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    size_t pos = head.find("\r\n");
    const std::string status_line = head.substr(0, pos);
    if (status_line.rfind("HTTP/1.1 ", 0) != 0 || status_line.size() < 12) return a;
    while (pos != std::string::npos) {
      const size_t next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next - pos - 2);
      pos = next;
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.headers[name] = colon == std::string::npos ? "" : line.substr(colon + 2);
    }
    const size_t length =
        std::stoul(a.Header("content-length").empty() ? "0" : a.Header("content-length"));
    if (!no_body) {
      while (in_.size() < length) {
        if (!Fill(deadline)) return a;
      }
      a.body = in_.substr(0, length);
      in_.erase(0, length);
    }
    a.status = std::stoi(status_line.substr(9, 3));
    return a;
  }

  // Whether the server closes the connection (with nothing more to read)
  // within the time-out.
  bool ClosedByServer(milliseconds timeout = seconds(10)) {
    const auto deadline = Clock::now() + timeout;
    while (Fill(deadline)) {
    }
    return closed_ && in_.empty();
  }
  // Whether the server closes the connection within the time-out, whatever
  // it wrote before.
  bool EndsWithin(milliseconds timeout) {
    in_.clear();
    const auto deadline = Clock::now() + timeout;
    while (Fill(deadline)) in_.clear();
    return closed_;
  }

 private:
  // Reads what comes; false at the end of the connection or the deadline.
  bool Fill(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    in_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string in_;
};

std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Start({"127.0.0.1", 0}, metrics_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  DaemonMetrics metrics_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, RoutesEveryRequest) {
  metrics_.resources.Set(7);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // "" : not checked
    bool closes;
  } cases[] = {
      {"metrics", Get("/metrics"), 200, "quillet_resources_loaded 7\n", false},
      {"metrics with a query", Get("/metrics?name[]=x&y"), 200, "quillet_resources_loaded 7",
       false},
      {"healthz", Get("/healthz"), 200, "ok\n", false},
      {"healthz with a query", Get("/healthz?verbose"), 200, "ok\n", false},
      {"post on metrics", "POST /metrics HTTP/1.1\r\n\r\n", 405, "", false},
      {"put on readyz", "PUT /readyz HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, "", false},
      {"delete on healthz", "DELETE /healthz HTTP/1.1\r\n\r\n", 405, "", false},
      {"options on metrics", "OPTIONS /metrics HTTP/1.1\r\n\r\n", 405, "", false},
      {"methods are case-sensitive", "get /healthz HTTP/1.1\r\n\r\n", 405, "", false},
      {"unknown path", Get("/nope"), 404, "", false},
      {"below an endpoint", Get("/metrics/x"), 404, "", false},
      {"endpoint as a prefix", Get("/metricsx"), 404, "", false},
      {"endpoint in the query", Get("/?/metrics"), 404, "", false},
      {"root", Get("/"), 404, "", false},
      {"post elsewhere", "POST /elsewhere HTTP/1.1\r\n\r\n", 404, "", false},
      {"bare LF line ends", "GET /healthz HTTP/1.1\nHost: x\n\n", 200, "ok\n", false},
      {"HTTP/1.0 closes", "GET /healthz HTTP/1.0\r\n\r\n", 200, "ok\n", true},
      {"Connection: close", Get("/healthz", "Connection: close\r\n"), 200, "ok\n", true},
      {"Connection: close among tokens", Get("/healthz", "connection: TE, Close\r\n"), 200, "ok\n",
       true},
      {"body on an endpoint", "POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 405, "",
       true},
      {"body elsewhere", "PUT /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 404, "", true},
      {"chunked body", "POST /readyz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 405,
       "", true},
      {"no version", "GET /metrics\r\n\r\n", 400, "", true},
      {"no target", "GET\r\n\r\n", 400, "", true},
      {"extra word", "GET /metrics HTTP/1.1 x\r\n\r\n", 400, "", true},
      {"double space", "GET  /metrics HTTP/1.1\r\n\r\n", 400, "", true},
      {"relative target", "GET metrics HTTP/1.1\r\n\r\n", 400, "", true},
      {"other protocol", "GET /metrics FTP/1.1\r\n\r\n", 400, "", true},
      {"HTTP/2.0", "GET /metrics HTTP/2.0\r\n\r\n", 400, "", true},
      {"empty request line", "\r\n\r\n", 400, "", true},
      {"garbage", "\x01\x02\xff\xfe\r\n\r\n", 400, "", true},
      {"NUL in the target", std::string("GET /met\0rics HTTP/1.1\r\n\r\n", 26), 400, "", true},
      {"header without colon", "GET /metrics HTTP/1.1\r\nHost\r\n\r\n", 400, "", true},
      {"space before colon", "GET /metrics HTTP/1.1\r\nHost : x\r\n\r\n", 400, "", true},
      {"folded header", "GET /metrics HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400, "", true},
      {"bad Content-Length", "GET /metrics HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "", true},
      {"two Content-Lengths", "POST /m HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       400, "", true},
      {"oversized head", Get("/metrics", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"), 431, "",
       true},
      {"oversized without an end", "GET /metrics HTTP/1.1\r\n" + std::string(70 * 1024, 'b'), 431,
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(server_->address());
    ASSERT_TRUE(conn.connected());
    conn.Send(c.request);
    const Answer a = conn.Read();
    ASSERT_EQ(a.status, c.status);
    if (!c.body.empty()) {
      EXPECT_NE(a.body.find(c.body), std::string::npos) << a.body;
    }
    EXPECT_EQ(a.Header("content-length"), std::to_string(a.body.size()));
    EXPECT_EQ(a.Header("allow"), c.status == 405 ? "GET, HEAD" : "");
    if (c.status == 200) {
      EXPECT_EQ(a.Header("content-type"), a.body.find("# TYPE") != std::string::npos
                                              ? "text/plain; version=0.0.4; charset=utf-8"
                                              : "text/plain; charset=utf-8");
    }
    EXPECT_EQ(a.Header("connection"), c.closes ? "close" : "");
    if (c.closes) {
      EXPECT_TRUE(conn.ClosedByServer());
    } else {
      // Kept open: a second request on it is answered.
      conn.Send(Get("/healthz"));
      EXPECT_EQ(conn.Read().status, 200);
    }
  }
}

TEST_F(ServerTest, ReadinessFollowsTheDaemon) {
  Enable();
  DaemonMetrics& d = *Daemon();
  struct Case {
    bool first_pass, backend_ok;
    int status;
    const char* body;
  } cases[] = {
      {false, true, 503, "not ready: the first pass is not over\n"},
      {true, false, 503, "not ready: backend unreachable: its last request failed\n"},
      {true, true, 200, "ready\n"},
  };
  for (const auto& c : cases) {
    d.first_pass = c.first_pass;
    d.backend_ok = c.backend_ok;
    Conn conn(server_->address());
    conn.Send(Get("/readyz"));
    const Answer a = conn.Read();
    EXPECT_EQ(a.status, c.status) << c.first_pass << c.backend_ok;
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Header("content-type"), "text/plain; charset=utf-8");
  }
  d.first_pass = false;
  d.backend_ok = false;
}

// HEAD: the GET's status and headers, Content-Length included, and no body,
// which the next answer on the connection shows.
TEST_F(ServerTest, HeadAnswersWithoutBody) {
  for (const char* path : {"/metrics", "/healthz", "/readyz", "/nope"}) {
    SCOPED_TRACE(path);
    Conn conn(server_->address());
    conn.Send(Get(path));
    const Answer get = conn.Read();
    conn.Send(std::string("HEAD ") + path + " HTTP/1.1\r\n\r\n");
    const Answer head = conn.Read(/*no_body=*/true);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.headers, get.headers);
    conn.Send(Get("/healthz"));
    const Answer next = conn.Read();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "ok\n");
  }
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Conn conn(server_->address());
  // Two requests in one write: two answers, in order.
  conn.Send(Get("/healthz") + Get("/nope"));
  EXPECT_EQ(conn.Read().status, 200);
  EXPECT_EQ(conn.Read().status, 404);
  conn.Send(Get("/metrics"));
  EXPECT_EQ(conn.Read().status, 200);
  conn.Send(Get("/healthz", "Connection: close\r\n"));
  const Answer last = conn.Read();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.Header("connection"), "close");
  EXPECT_TRUE(conn.ClosedByServer());

  // HTTP/1.0 keeps the connection only when asked to, and says so.
  Conn old(server_->address());
  old.Send("GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const Answer kept = old.Read();
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.Header("connection"), "keep-alive");
  old.Send("GET /healthz HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.Read().Header("connection"), "close");
  EXPECT_TRUE(old.ClosedByServer());
}

TEST_F(ServerTest, IdleConnectionsAreLetGo) {
  Conn conn(server_->address());
  conn.Send(Get("/healthz"));
  ASSERT_EQ(conn.Read().status, 200);
  EXPECT_TRUE(conn.ClosedByServer(seconds(10)));
}

// A client that sends nothing, or half a request, holds nothing: others are
// served at once, and both are dropped at the head time-out.
TEST_F(ServerTest, SilentAndHalfRequestsAreServedAroundAndDropped) {
  Conn silent(server_->address());
  {
    Conn other(server_->address());
    other.Send(Get("/healthz", "Connection: close\r\n"));
    EXPECT_EQ(other.Read(false, seconds(3)).status, 200);
  }
  Conn half(server_->address());
  half.Send("GET /healthz HTTP/1.1\r\nHost:");
  Conn late(server_->address());
  late.Send(Get("/healthz"));
  EXPECT_EQ(late.Read(false, seconds(3)).status, 200);
  EXPECT_TRUE(silent.ClosedByServer(seconds(20)));
  EXPECT_TRUE(half.ClosedByServer(seconds(20)));
}

// Many clients that hold connections open (connected and silent, or
// sending a request head a byte at a time) do not keep a probe waiting.
TEST_F(ServerTest, ProbesGetThroughIdleAndTricklingConnections) {
  // Room for the connections of both ends.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  const size_t idle_count = files.rlim_cur >= 2048 ? 300 : 100;

  std::vector<std::unique_ptr<Conn>> idle, trickling;
  for (size_t i = 0; i < idle_count; ++i) {
    idle.push_back(std::make_unique<Conn>(server_->address()));
    ASSERT_TRUE(idle.back()->connected());
  }
  for (int i = 0; i < 20; ++i) {
    trickling.push_back(std::make_unique<Conn>(server_->address()));
    ASSERT_TRUE(trickling.back()->connected());
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string head = Get("/metrics");
    for (size_t i = 0; i < head.size() && !done; ++i) {
      for (auto& c : trickling) c->Send(head.substr(i, 1));
      std::this_thread::sleep_for(milliseconds(500));
    }
  });
  // Within the head time-out, so that every connection is still open.
  for (int probe = 0; probe < 4; ++probe) {
    Conn conn(server_->address());
    ASSERT_TRUE(conn.connected());
    conn.Send(Get("/healthz", "Connection: close\r\n"));
    EXPECT_EQ(conn.Read(false, seconds(2)).status, 200) << "probe " << probe;
    std::this_thread::sleep_for(milliseconds(300));
  }
  done = true;
  trickle.join();
  // Every silent one is let go after the head time-out.
  for (auto& c : idle) EXPECT_TRUE(c->ClosedByServer(seconds(20)));
}

// Beyond the connection limit, a new connection closes the one that has
// been quiet for longest, and is served.
TEST(ServerLimitTest, TheQuietestConnectionMakesRoom) {
  DaemonMetrics metrics;
  Server::Limits limits;
  limits.max_connections = 4;
  auto s = Server::Start({"127.0.0.1", 0}, metrics, limits);
  ASSERT_TRUE(s.ok()) << s.error().message();
  const std::string address = (*s)->address();
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Conn>(address));
    ASSERT_TRUE(held.back()->connected());
    std::this_thread::sleep_for(milliseconds(50));
  }
  // The oldest speaks last, so the second one is the quietest.
  held[0]->Send("GET /hea");
  std::this_thread::sleep_for(milliseconds(100));
  Conn probe(address);
  probe.Send(Get("/healthz"));
  EXPECT_EQ(probe.Read(false, seconds(5)).status, 200);
  EXPECT_TRUE(held[1]->ClosedByServer(seconds(2)));
  held[0]->Send("lthz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(held[0]->Read(false, seconds(5)).status, 200);
  (*s)->Stop();
}

TEST_F(ServerTest, StopDropsIdleAndHalfReadConnectionsAtOnce) {
  Conn idle(server_->address());
  idle.Send(Get("/healthz"));
  ASSERT_EQ(idle.Read().status, 200);
  Conn half(server_->address());
  half.Send("GET /metr");
  Conn queued(server_->address());  // perhaps not even accepted yet
  ASSERT_TRUE(queued.connected());
  const std::string address = server_->address();

  const auto start = Clock::now();
  server_->Stop();
  // Well below the read time-out that a worker waiting on `half` would
  // otherwise sit out.
  EXPECT_LT(Clock::now() - start, seconds(3));
  EXPECT_TRUE(idle.ClosedByServer(seconds(1)));
  EXPECT_TRUE(half.ClosedByServer(seconds(1)));
  EXPECT_TRUE(queued.ClosedByServer(seconds(1)));
  Conn after(address);
  EXPECT_FALSE(after.connected());
  server_->Stop();  // again: nothing to do
}

// Clients that reset the connection while a long answer is being written
// (more than the socket buffers hold): the write fails and the server goes
// on.
TEST_F(ServerTest, ResetClientsAreSurvived) {
  for (int i = 0; i < 20000; ++i) {
    metrics_.renders.With({"resource-" + std::to_string(i) + ".toml", "updated"}).Inc();
  }
  for (int round = 0; round < 5; ++round) {
    Conn conn(server_->address());
    std::string many;
    for (int i = 0; i < 3; ++i) many += Get("/metrics");
    conn.Send(many);
    ASSERT_EQ(conn.Read().status, 200);  // the next answer is under way
    const linger reset{1, 0};
    ::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  Conn conn(server_->address());
  conn.Send(Get("/healthz"));
  EXPECT_EQ(conn.Read().status, 200);
}

// Requests with bytes changed at random get some answer or a close, and the
// server keeps serving.
TEST_F(ServerTest, MangledRequestsAreSurvived) {
  std::mt19937 rng(1234);
  const std::string valid =
      Get("/metrics?x=1", "Connection: keep-alive\r\nContent-Length: 0\r\n") + Get("/readyz");
  for (int i = 0; i < 200; ++i) {
    std::string req = valid;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < changes; ++k) req[rng() % req.size()] = static_cast<char>(rng() % 256);
    req.resize(rng() % (req.size() + 1));
    Conn conn(server_->address());
    ASSERT_TRUE(conn.connected());
    conn.Send(req);
    ::shutdown(conn.fd(), SHUT_WR);
    EXPECT_TRUE(conn.EndsWithin(seconds(10))) << i;
  }
  Conn conn(server_->address());
  conn.Send(Get("/healthz"));
  EXPECT_EQ(conn.Read().status, 200);
}

TEST(ServerBindTest, AddressesAndErrors) {
  DaemonMetrics metrics;
  struct Case {
    std::string host;
    std::string prefix;  // of address()
  } cases[] = {{"127.0.0.1", "127.0.0.1:"}, {"", "0.0.0.0:"}, {"localhost", "localhost:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto s = Server::Start({c.host, 0}, metrics);
    ASSERT_TRUE(s.ok()) << s.error().message();
    const std::string address = (*s)->address();
    ASSERT_EQ(address.rfind(c.prefix, 0), 0u) << address;
    const int port = std::stoi(address.substr(c.prefix.size()));
    EXPECT_GT(port, 0);
    Conn conn("127.0.0.1:" + std::to_string(port));
    conn.Send(Get("/healthz"));
    EXPECT_EQ(conn.Read().status, 200);
    (*s)->Stop();
  }

  // A port already taken.
  auto first = Server::Start({"127.0.0.1", 0}, metrics);
  ASSERT_TRUE(first.ok());
  const std::string port = (*first)->address().substr(std::string("127.0.0.1:").size());
  auto second = Server::Start({"127.0.0.1", std::stoi(port)}, metrics);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "cannot listen on 127.0.0.1:" + port + ": " + std::strerror(EADDRINUSE));
}

TEST(ServerBindTest, IPv6Loopback) {
  DaemonMetrics metrics;
  auto s = Server::Start({"::1", 0}, metrics);
  if (!s.ok()) GTEST_SKIP() << "no IPv6 loopback: " << s.error().message();
  const std::string address = (*s)->address();
  ASSERT_EQ(address.rfind("[::1]:", 0), 0u) << address;
  Conn conn(address);
  ASSERT_TRUE(conn.connected());
  conn.Send(Get("/healthz"));
  EXPECT_EQ(conn.Read().status, 200);
}

}  // namespace
}  // namespace quillet::metrics
