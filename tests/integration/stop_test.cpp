// A stop (SIGINT, SIGTERM) while the daemon is still starting, or while
// -check-config runs: taken at once, whatever start-up is waiting for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "process.h"

namespace quillet_e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Subprocess;

class StopTest : public NameTest {
 protected:
  StopTest() { Resource("a.toml", "a.conf"); }

  // Sends sig once the daemon has shown the line waiting (or after a short
  // while when waiting is empty), then waits for its end.
  struct Ending {
    int exit_code;
    int term_signal;
    std::chrono::steady_clock::duration took;  // from the signal to the end
    std::string err;
  };
  Ending StopWhile(const std::vector<std::string>& args, const std::string& waiting, int sig) {
    Subprocess q(args);
    if (waiting.empty()) {
      testsupport::Eventually([] { return false; }, milliseconds(300));
    } else {
      EXPECT_TRUE(q.WaitForOutput(waiting, seconds(10))) << q.Stderr();
    }
    const auto sent = std::chrono::steady_clock::now();
    q.Signal(sig);
    const int code = q.Wait(seconds(20));
    return {code, q.term_signal(), std::chrono::steady_clock::now() - sent, q.Stderr()};
  }

  // A settings file that never ends: a FIFO with no writer.
  std::string EndlessSettings() const {
    const std::string fifo = d.path("settings.toml");
    ::mkfifo(fifo.c_str(), 0600);
    return fifo;
  }
};

// The etcd client connects for about 5 s to a port that refuses; the
// settings file blocks for good. A stop in either is a stop: status 0.
TEST_F(StopTest, AStopDuringStartUpEndsTheDaemonAtOnceWithStatusZero) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  struct Case {
    std::vector<std::string> args;
    std::string waiting;
  };
  const std::vector<Case> cases = {
      {{testsupport::BinPath("quillet"), "-confdir=" + d.confdir(),
        "-config-file=" + d.path("none.toml"), "-backend=etcd", "-node=" + refused, "-watch"},
       "Backend source(s) set to"},
      {{testsupport::BinPath("quillet"), "-confdir=" + d.confdir(),
        "-config-file=" + d.path("none.toml"), "-backend=etcd", "-node=" + refused,
        "-interval=600"},
       "Backend source(s) set to"},
      {d.Args({"-watch", "-config-file=" + EndlessSettings()}), ""},
  };
  for (const Case& c : cases) {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(c.args.back() + " " + std::to_string(sig));
      Ending e = StopWhile(c.args, c.waiting, sig);
      EXPECT_EQ(e.exit_code, 0) << e.err;
      EXPECT_LT(e.took, seconds(3)) << e.err;
      EXPECT_NE(e.err.find(sig == SIGTERM ? "INFO Captured terminated. Exiting..."
                                          : "INFO Captured interrupt. Exiting..."),
                std::string::npos)
          << e.err;
      EXPECT_EQ(e.err.find("FATAL"), std::string::npos) << e.err;
      EXPECT_TRUE(d.StagedFiles().empty());
    }
  }
}

// -check-config and a one-time run end as the signal ends them: an
// interrupted check must not read as a configuration found good.
TEST_F(StopTest, AStopEndsACheckOrAOneTimeRunAsTheSignalDoes) {
  const std::string settings = EndlessSettings();
  for (const char* mode : {"-check-config", "-onetime"}) {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(mode) + " " + std::to_string(sig));
      Ending e = StopWhile(d.Args({mode, "-config-file=" + settings}), "", sig);
      EXPECT_EQ(e.term_signal, sig) << e.err;
      EXPECT_LT(e.took, seconds(3)) << e.err;
    }
  }
}

}  // namespace
}  // namespace quillet_e2e
