#include "daemon/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "util/fd.h"

namespace quillet::daemon {
namespace {

// One datagram to the socket in NOTIFY_SOCKET, as sd_notify(3) sends it:
// a path, or an abstract name written with a leading "@". Best effort, like
// sd_notify: without a usable socket nothing is sent and nothing fails.
// (Written here rather than taken from libsystemd, whose six libraries cost
// more at every start than the daemon's own start-up does.)
void Send(const std::string& state) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr) return;
  const size_t len = std::strlen(socket_name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (len < 2 || len >= sizeof addr.sun_path || (socket_name[0] != '/' && socket_name[0] != '@')) {
    return;
  }
  std::memcpy(addr.sun_path, socket_name, len);
  socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  if (socket_name[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract: the name is exactly len bytes
  } else {
    ++addr_len;  // a path counts its terminating NUL
  }
  util::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), addr_len);
  } while (sent < 0 && errno == EINTR);
}

// Whether the manager wants watchdog pings from this process, and how
// often at least (sd_watchdog_enabled(3)): WATCHDOG_USEC a positive number
// of microseconds, and WATCHDOG_PID, when set, this process.
bool WatchdogWanted(uint64_t* usec) {
  const char* text = std::getenv("WATCHDOG_USEC");
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0) return false;
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr) {
    if (*pid < '1' || *pid > '9') return false;
    errno = 0;
    const long long n = std::strtoll(pid, &end, 10);
    if (errno != 0 || *end != '\0' || n != static_cast<long long>(::getpid())) return false;
  }
  *usec = value;
  return true;
}

// A status line is one line: anything from a newline on is dropped, since
// the protocol separates assignments by newlines.
std::string StatusLine(std::string_view status) {
  return "STATUS=" + std::string(status.substr(0, status.find('\n')));
}

}  // namespace

void NotifyReady(std::string_view status) {
  Send(status.empty() ? "READY=1" : "READY=1\n" + StatusLine(status));
}

void NotifyReloading() { Send("RELOADING=1\nSTATUS=Reloading the configuration"); }

void NotifyStopping() { Send("STOPPING=1\nSTATUS=Stopping"); }

void NotifyStatus(std::string_view status) { Send(StatusLine(status)); }

Watchdog* Watchdog::StartIfEnabled(std::function<void()> probe) {
  uint64_t usec = 0;
  if (!WatchdogWanted(&usec)) return nullptr;
  const auto period = std::chrono::microseconds(std::max<uint64_t>(usec / 2, 1));
  auto* w = new Watchdog(std::move(probe), period);  // never destroyed: see the header
  std::thread([w] { w->Run(); }).detach();
  return w;
}

void Watchdog::Answered() { answered_.store(true); }

void Watchdog::Run() {
  while (true) {
    probe_();  // blocks while the loop does not read: no ping follows then
    std::this_thread::sleep_for(period_);
    if (answered_.exchange(false)) Send("WATCHDOG=1");
  }
}

}  // namespace quillet::daemon
