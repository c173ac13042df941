#include "daemon/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace quillet::daemon {
namespace {

// Counts the WATCHDOG=1 datagrams arriving at a socket for a while.
class Manager {
 public:
  Manager() : path_(dir_.Join("notify")) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Manager() { ::close(fd_); }
  const std::string& path() const { return path_; }

  int PingsWithin(std::chrono::milliseconds span) {
    int pings = 0;
    const auto end = std::chrono::steady_clock::now() + span;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return pings;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)) == "WATCHDOG=1") ++pings;
    }
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// The pinger pings while its probes are answered, and stops when the loop
// stops answering (stuck) or when the probe itself blocks.
TEST(WatchdogTest, PingsOnlyWhileTheLoopAnswers) {
  Manager manager;
  setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  setenv("WATCHDOG_USEC", "100000", 1);
  unsetenv("WATCHDOG_PID");
  // The pinger lives on with the process, and so does what its probe uses.
  static std::atomic<bool> answering{true};
  static std::atomic<bool> blocked{false};
  static std::atomic<Watchdog*> w{nullptr};
  // The loop answers a probe right away, the way the run loop takes it
  // from its channel, unless it is "stuck".
  w.store(Watchdog::StartIfEnabled([] {
    while (blocked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (Watchdog* self = w.load(); answering.load() && self != nullptr) self->Answered();
  }));
  ASSERT_NE(w.load(), nullptr);
  EXPECT_EQ(w.load()->period(), std::chrono::microseconds(50000));
  EXPECT_GE(manager.PingsWithin(std::chrono::milliseconds(500)), 5);

  answering = false;  // the loop is stuck: at most the ping already earned
  manager.PingsWithin(std::chrono::milliseconds(120));
  EXPECT_EQ(manager.PingsWithin(std::chrono::milliseconds(400)), 0);

  answering = true;
  EXPECT_GE(manager.PingsWithin(std::chrono::milliseconds(400)), 3);

  blocked = true;  // the probe cannot even be posted
  manager.PingsWithin(std::chrono::milliseconds(120));
  EXPECT_EQ(manager.PingsWithin(std::chrono::milliseconds(400)), 0);
  blocked = false;
  EXPECT_GE(manager.PingsWithin(std::chrono::milliseconds(400)), 3);
  answering = false;  // the pinger lives on with the process: leave it quiet
  unsetenv("NOTIFY_SOCKET");
}

// Datagrams reach a socket named by a path and one in the abstract
// namespace ("@name"); a status line is cut at its first newline.
TEST(NotifyTest, SendsToPathAndAbstractSockets) {
  testsupport::TempDir dir;
  const std::string abstract = "@quillet-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {dir.Join("notify"), abstract}) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++len;
    }
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << name;
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    NotifyReady("Watching etcd\nsecond line");
    NotifyReloading();
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.emplace_back(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"READY=1\nSTATUS=Watching etcd",
                                             "RELOADING=1\nSTATUS=Reloading the configuration"}))
        << name;
    ::close(fd);
  }
  // Nothing to send to, or nowhere usable: nothing happens.
  for (const char* name : {"relative/notify", "@", "/nonexistent/notify"}) {
    setenv("NOTIFY_SOCKET", name, 1);
    NotifyStatus("ignored");
  }
  unsetenv("NOTIFY_SOCKET");
  NotifyStopping();
}

// Whether the manager asked for pings, decided as libsystemd decides it.
TEST(WatchdogTest, OffUnlessAskedForThisProcess) {
  struct Case {
    const char* usec;
    std::string pid;
  } cases[] = {{nullptr, ""},
               {"100000", "1"},
               {"0", ""},
               {"junk", ""},
               {"", ""},
               {"-5", ""},
               {"100000x", ""},
               {"100000", "0"},
               {"100000", "junk"},
               {"100000", "-1"},
               {"100000", std::to_string(::getpid()) + "0"}};
  setenv("NOTIFY_SOCKET", "/nonexistent/notify", 1);
  for (const auto& c : cases) {
    if (c.usec) {
      setenv("WATCHDOG_USEC", c.usec, 1);
    } else {
      unsetenv("WATCHDOG_USEC");
    }
    if (c.pid.empty()) {
      unsetenv("WATCHDOG_PID");
    } else {
      setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    }
    EXPECT_EQ(Watchdog::StartIfEnabled([] {}), nullptr) << (c.usec ? c.usec : "unset") << c.pid;
    uint64_t usec = 0;
    EXPECT_LE(sd_watchdog_enabled(0, &usec), 0) << "libsystemd disagrees: " << c.pid;
  }
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace quillet::daemon
