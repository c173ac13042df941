#include "daemon/notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>

namespace quillet::daemon {
namespace {

void Send(const std::string& state) { (void)sd_notify(0, state.c_str()); }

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
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return nullptr;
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
