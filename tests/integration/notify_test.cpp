// The daemon under a service manager: the sd_notify messages it sends to
// NOTIFY_SOCKET (readiness after the first pass, reloads, watchdog pings,
// stopping), read from a real datagram socket as systemd would.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon_fixture.h"
#include "process.h"

namespace quillet_e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Eventually;
using testsupport::ReadFile;
using testsupport::Subprocess;

// The manager's end: an AF_UNIX datagram socket whose messages are split
// into their assignments ("READY=1", "STATUS=..."), in arrival order.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_.Join("notify.sock")) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind";
  }
  ~NotifySocket() { ::close(fd_); }

  const std::string& path() const { return path_; }

  // Reads what has arrived within wait.
  void Drain(milliseconds wait = milliseconds(0)) {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string msg(buf, static_cast<size_t>(n));
      size_t start = 0;
      while (start <= msg.size()) {
        size_t end = msg.find('\n', start);
        if (end == std::string::npos) end = msg.size();
        if (end > start) seen_.push_back(msg.substr(start, end - start));
        start = end + 1;
      }
      wait = milliseconds(0);
    }
  }

  // Waits for an assignment after index from; its index, or -1.
  int WaitFor(const std::string& assignment, size_t from, milliseconds timeout) {
    int found = -1;
    Eventually(
        [&] {
          Drain(milliseconds(20));
          for (size_t i = from; i < seen_.size(); ++i) {
            if (seen_[i] == assignment) return (found = static_cast<int>(i)) >= 0;
          }
          return false;
        },
        timeout);
    return found;
  }

  size_t Count(const std::string& assignment) const {
    size_t n = 0;
    for (const auto& s : seen_) n += s == assignment;
    return n;
  }
  size_t size() const { return seen_.size(); }
  std::string All() const {
    std::string out;
    for (const auto& s : seen_) out += s + "|";
    return out;
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> seen_;
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d.Data("app.yaml", "app:\n  name: shop\n");
    d.Template("app.tmpl", "name={{getv \"/app/name\"}}\n");
  }
  // A resource whose check command takes a while, so that readiness
  // visibly waits for the pass.
  void SlowResource(const std::string& name) {
    d.Resource(name + ".toml", "[template]\nsrc = \"app.tmpl\"\ndest = \"" + d.out(name) +
                                   "\"\nkeys = [\"/app\"]\ncheck_cmd = \"sleep 0.5\"\n");
  }
  testsupport::RunOptions Env(std::vector<std::string> more = {}) const {
    testsupport::RunOptions opts;
    opts.env = {"NOTIFY_SOCKET=" + sock.path()};
    opts.env.insert(opts.env.end(), more.begin(), more.end());
    opts.unset_env = {"WATCHDOG_USEC", "WATCHDOG_PID"};
    return opts;
  }

  DaemonDir d;
  NotifySocket sock;
};

TEST_F(NotifyTest, ReadyAfterTheFirstPassInEveryMode) {
  struct Case {
    const char* name;
    std::vector<std::string> mode;
  } cases[] = {{"polling", {"-interval=600"}}, {"watching", {"-watch"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonDir dir;
    dir.Data("app.yaml", "app:\n  name: shop\n");
    dir.Template("app.tmpl", "name={{getv \"/app/name\"}}\n");
    for (const char* r : {"a.conf", "b.conf"}) {
      dir.Resource(std::string(r) + ".toml",
                   "[template]\nsrc = \"app.tmpl\"\ndest = \"" + dir.out(r) +
                       "\"\nkeys = [\"/app\"]\ncheck_cmd = \"sleep 0.5\"\n");
    }
    NotifySocket s;
    testsupport::RunOptions opts;
    opts.env = {"NOTIFY_SOCKET=" + s.path()};
    opts.unset_env = {"WATCHDOG_USEC", "WATCHDOG_PID"};
    Subprocess q(dir.Args(c.mode), opts);
    const int ready = s.WaitFor("READY=1", 0, seconds(15));
    ASSERT_GE(ready, 0) << q.Stderr() << s.All();
    // Every resource was rendered before the daemon said so.
    EXPECT_EQ(ReadFile(dir.out("a.conf")), "name=shop\n");
    EXPECT_EQ(ReadFile(dir.out("b.conf")), "name=shop\n");
    EXPECT_EQ(s.Count("WATCHDOG=1"), 0u) << "no watchdog was asked for";
    q.Signal(SIGTERM);
    EXPECT_EQ(q.Wait(seconds(10)), 0);
    EXPECT_GT(s.WaitFor("STOPPING=1", static_cast<size_t>(ready), seconds(2)), ready) << s.All();
  }

  // A one-time run is ready once it has rendered, then stops.
  SlowResource("once.conf");
  auto r = testsupport::Run(d.Args({"-onetime"}), Env(), seconds(30));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const int ready = sock.WaitFor("READY=1", 0, seconds(1));
  EXPECT_GE(ready, 0) << sock.All();
  EXPECT_GT(sock.WaitFor("STOPPING=1", static_cast<size_t>(ready), seconds(1)), ready);
}

TEST_F(NotifyTest, WithAnExecChildReadyOnceItHasStarted) {
  SlowResource("a.conf");
  const std::string log = d.path("child.log");
  Subprocess q(
      d.Args({"-watch", "-exec", "exec " + testsupport::BinPath("exec_child") + " " + log}), Env());
  const int ready = sock.WaitFor("READY=1", 0, seconds(15));
  ASSERT_GE(ready, 0) << q.Stderr() << sock.All();
  // The child had been started when the daemon said so.
  EXPECT_NE(q.Stderr().find("exec: started"), std::string::npos) << q.Stderr();
  EXPECT_TRUE(Eventually([&] { return ReadFile(log).find("start pid=") != std::string::npos; },
                         seconds(5)));
  EXPECT_EQ(sock.Count("READY=1"), 1u) << sock.All();
  q.Signal(SIGTERM);
  EXPECT_EQ(q.Wait(seconds(10)), 0) << q.Stderr();
}

TEST_F(NotifyTest, ReloadsWatchdogAndStop) {
  SlowResource("app.conf");
  Subprocess q(d.Args({"-interval=600"}), Env({"WATCHDOG_USEC=400000"}));
  const int ready = sock.WaitFor("READY=1", 0, seconds(15));
  ASSERT_GE(ready, 0) << q.Stderr() << sock.All();

  // Pings every 200 ms while the loop runs.
  ASSERT_TRUE(Eventually(
      [&] {
        sock.Drain();
        return sock.Count("WATCHDOG=1") >= 4;
      },
      seconds(5)))
      << sock.All();

  // A reload that works: RELOADING=1, then READY=1.
  q.Signal(SIGHUP);
  int reloading = sock.WaitFor("RELOADING=1", static_cast<size_t>(ready) + 1, seconds(10));
  ASSERT_GE(reloading, 0) << sock.All();
  int again = sock.WaitFor("READY=1", static_cast<size_t>(reloading), seconds(10));
  EXPECT_GT(again, reloading) << sock.All();
  EXPECT_TRUE(q.WaitForOutput("INFO Reloaded the configuration", seconds(5)));

  // A reload that fails keeps the old configuration and is ready again.
  testsupport::WriteFile(d.path("none.toml"), "[broken\n");
  q.Signal(SIGHUP);
  reloading = sock.WaitFor("RELOADING=1", static_cast<size_t>(again) + 1, seconds(10));
  ASSERT_GE(reloading, 0) << sock.All();
  again = sock.WaitFor("READY=1", static_cast<size_t>(reloading), seconds(10));
  EXPECT_GT(again, reloading) << sock.All();
  EXPECT_TRUE(q.WaitForOutput("Reload failed, keeping the running configuration", seconds(5)));

  // Still pinging after the reloads.
  const size_t pings = sock.Count("WATCHDOG=1");
  EXPECT_TRUE(Eventually(
      [&] {
        sock.Drain();
        return sock.Count("WATCHDOG=1") >= pings + 2;
      },
      seconds(5)));

  q.Signal(SIGTERM);
  EXPECT_EQ(q.Wait(seconds(10)), 0);
  EXPECT_GT(sock.WaitFor("STOPPING=1", static_cast<size_t>(again), seconds(2)), again)
      << sock.All();
}

TEST_F(NotifyTest, WatchdogForAnotherProcessIsNotOurs) {
  SlowResource("app.conf");
  Subprocess q(d.Args({"-interval=600"}), Env({"WATCHDOG_USEC=200000", "WATCHDOG_PID=1"}));
  ASSERT_GE(sock.WaitFor("READY=1", 0, seconds(15)), 0) << q.Stderr();
  sock.Drain(milliseconds(600));
  EXPECT_EQ(sock.Count("WATCHDOG=1"), 0u) << sock.All();
}

}  // namespace
}  // namespace quillet_e2e
