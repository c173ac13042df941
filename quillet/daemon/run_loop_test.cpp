#include "daemon/run_loop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

namespace quillet::daemon {
namespace {

// Signals that arrive before the loop takes them: a stop that is pending
// wins over a reload, whichever came first, and the loop ends without one.
TEST(TakeEvents, APendingStopWinsOverAReload) {
  const std::vector<std::vector<int>> orders = {
      {SIGTERM, SIGHUP}, {SIGHUP, SIGTERM}, {SIGINT, SIGHUP, SIGHUP}, {SIGHUP, SIGINT}};
  for (const auto& order : orders) {
    Channels channels;
    for (int sig : order) channels.DeliverSignal(sig);
    int reloads = 0;
    EXPECT_EQ(TakeEvents(
                  channels, [&] { ++reloads; }, [] {}),
              0);
    EXPECT_EQ(reloads, 0) << order.front() << " first";
  }
}

TEST(TakeEvents, AHangupReloadsAndTheLoopGoesOnUntilAStop) {
  Channels channels;
  channels.DeliverSignal(SIGHUP);
  int reloads = 0;
  int probes = 0;
  const int status = TakeEvents(
      channels,
      [&] {
        // Errors, a probe and a stop arrive while the reload runs: each is
        // taken, errors first.
        ++reloads;
        channels.DeliverSignal(SIGTERM);
        channels.SendProbe();
        channels.SendError(Error("a pass failed"), "/etc/quillet/conf.d/a.toml");
      },
      [&] { ++probes; });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(probes, 1);
}

}  // namespace
}  // namespace quillet::daemon
