// The exec mode: the daemon runs a child of the tests' own (exec_child.cpp),
// which logs its starts, what it read at start and the signals it takes,
// and can be told to exit, crash or ignore SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "process.h"

namespace quillet_e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Eventually;
using testsupport::ReadFile;
using testsupport::Subprocess;

class ExecTest : public NameTest {
 protected:
  // Writes a settings file whose [exec] table runs the child with
  // child_args (reading out/a.conf at start) and the extra keys; returns
  // the daemon's arguments with it and extra.
  std::vector<std::string> Exec(const std::string& child_args, const std::string& keys,
                                std::vector<std::string> extra = {"-watch"}) {
    std::string command = "[\"" + testsupport::BinPath("exec_child") + "\", \"" + log() +
                          "\", \"--read\", \"" + d.out("a.conf") + "\"";
    std::istringstream words(child_args);
    for (std::string w; words >> w;) command += ", \"" + w + "\"";
    testsupport::WriteFile(d.path("quillet.toml"), "[exec]\ncommand = " + command + "]\n" + keys);
    extra.push_back("-config-file=" + d.path("quillet.toml"));
    return d.Args(extra);
  }
  // The data lack the template's value: every pass fails.
  void NoValueYet() {
    d.Data("app.yaml", "other: 1\n");
    Resource("a.toml", "a.conf");
  }
  // SIGTERM ends the child, then the daemon with the child's status 0.
  static void Stop(Subprocess& q) {
    q.Signal(SIGTERM);
    EXPECT_EQ(q.Wait(seconds(15)), 0) << q.Stderr();
  }
  std::string log() const { return d.path("child.log"); }
  std::string Log() const { return ReadFile(log()); }
  bool Logged(const std::string& needle, size_t times = 1, seconds within = seconds(15)) const {
    return Eventually([&] { return Count(Log(), needle) >= times; }, within);
  }
};

TEST_F(ExecTest, StartsAfterTheFirstRenderAndSignalsOncePerBurst) {
  // Three resources change with every change of the data: one burst.
  for (const char* r : {"a", "b", "c"})
    Resource(std::string(r) + ".toml", std::string(r) + ".conf");
  Subprocess q(Exec("", ""));
  ASSERT_TRUE(Logged("start ")) << q.Stderr();
  // The child found its file complete at its start.
  EXPECT_NE(Log().find("file=name=shop|"), std::string::npos) << Log();
  d.Data("app.yaml", "app:\n  name: shop2\n");
  ASSERT_TRUE(Logged("reread file=name=shop2|")) << Log() << q.Stderr();
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ(Count(Log(), "signal SIGHUP"), 1u) << Log() << q.Stderr();
  EXPECT_EQ(Count(Log(), "start "), 1u) << Log();
  Stop(q);
  EXPECT_TRUE(Logged("exit 0")) << Log();
}

// A reload group's install is one change for the child: one signal, and
// one run of the group's reload command, for its three members.
TEST_F(ExecTest, AGroupInstallSignalsTheChildOnce) {
  for (const char* r : {"a", "b", "c"}) {
    Resource(std::string(r) + ".toml", std::string(r) + ".conf", "reload_group = \"web\"\n");
  }
  const std::string reloads = d.path("reloads");
  Subprocess q(Exec("", "[reload_groups.web]\nreload_cmd = \"echo x >> " + reloads + "\"\n"));
  ASSERT_TRUE(Logged("start ")) << q.Stderr();
  EXPECT_NE(Log().find("file=name=shop|"), std::string::npos) << Log();
  const size_t before = ReadFile(reloads).size();
  d.Data("app.yaml", "app:\n  name: shop2\n");
  ASSERT_TRUE(Logged("reread file=name=shop2|")) << Log() << q.Stderr();
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ(Count(Log(), "signal SIGHUP"), 1u) << Log() << q.Stderr();
  EXPECT_EQ(ReadFile(reloads).size() - before, 2u) << "one group reload";
  for (const char* r : {"a", "b", "c"}) EXPECT_TRUE(Rendered(std::string(r) + ".conf", "shop2"));
  Stop(q);
}

// How the child ends, and the daemon with it.
TEST_F(ExecTest, TheDaemonEndsWithTheChild) {
  struct Case {
    const char* name;
    const char* child;                // the child's options
    const char* keys;                 // more [exec] keys
    std::vector<int> signals;         // sent to the daemon once the child runs
    int status;                       // the daemon's exit status
    std::vector<const char*> logged;  // in the child's log
  };
  const Case cases[] = {
      {"exits 0", "--exit-after 300 0", "", {}, 0, {"exit 0"}},
      {"exits 3", "--exit-after 300 3", "", {}, 3, {"exit 3"}},
      {"killed by SIGKILL", "--kill-self-after 300", "", {}, 137, {"kill self"}},
      {"SIGTERM to the daemon", "", "", {SIGTERM}, 0, {"signal SIGTERM", "exit 0"}},
      {"ignores SIGTERM",
       "--ignore-term",
       "kill_timeout = \"1s\"\n",
       {SIGTERM},
       137,
       {"signal SIGTERM"}},
      {"kill_signal", "", "kill_signal = \"SIGINT\"\n", {SIGINT}, 0, {"signal SIGINT", "exit 0"}},
      {"forwarded signals",
       "",
       "",
       {SIGUSR1, SIGUSR2, SIGWINCH, SIGQUIT, SIGTERM},
       0,
       {"signal SIGUSR1", "signal SIGUSR2", "signal SIGWINCH", "signal SIGQUIT", "exit 0"}},
      {"hangup forwarded",
       "",
       "forward_hup = true\n",
       {SIGHUP, SIGTERM},
       0,
       {"signal SIGHUP", "exit 0"}},
  };
  Resource("a.toml", "a.conf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(log().c_str());
    Subprocess q(Exec(c.child, c.keys));
    ASSERT_TRUE(Logged("start ")) << q.Stderr();
    const auto began = std::chrono::steady_clock::now();
    for (int sig : c.signals) {
      q.Signal(sig);
      // Each forwarded signal arrives before the next is sent.
      if (sig != SIGTERM && sig != SIGINT) {
        Logged(std::string("signal SIG") + sigabbrev_np(sig), 1, seconds(10));
      }
    }
    EXPECT_EQ(q.Wait(seconds(20)), c.status) << q.Stderr() << Log();
    for (const char* l : c.logged)
      EXPECT_NE(Log().find(l), std::string::npos) << l << "\n" << Log();
    if (std::string(c.child) == "--ignore-term") {
      EXPECT_GE(std::chrono::steady_clock::now() - began, seconds(1));
      EXPECT_NE(q.Stderr().find("sending SIGKILL"), std::string::npos) << q.Stderr();
    }
    // One child all along: the daemon ended with it, never restarting it.
    EXPECT_EQ(Count(Log(), "start "), 1u) << Log();
  }
}

TEST_F(ExecTest, WithoutExecTheForwardedSignalsDoWhatTheyDid) {
  Resource("a.toml", "a.conf");
  Subprocess q(d.Args({"-watch"}));
  ASSERT_TRUE(Rendered("a.conf")) << q.Stderr();
  q.Signal(SIGWINCH);  // nothing
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(q.running());
  q.Signal(SIGUSR1);  // ends the process by the signal
  EXPECT_EQ(q.Wait(seconds(15)), -1) << q.Stderr();
  EXPECT_EQ(q.term_signal(), SIGUSR1);
}

TEST_F(ExecTest, AHangupReloadsTheDaemonOnly) {
  Resource("a.toml", "a.conf");
  Subprocess q(Exec("", ""));
  ASSERT_TRUE(Logged("start ")) << q.Stderr();
  q.Signal(SIGHUP);
  ASSERT_TRUE(q.WaitForOutput("Reloaded the configuration", seconds(10))) << q.Stderr();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(Count(Log(), "signal SIGHUP"), 0u) << Log();
  Stop(q);
}

TEST_F(ExecTest, RestartModeCoversAChangeDuringTheRestart) {
  Resource("a.toml", "a.conf");
  // The child takes a second to end, so the second change comes while it does.
  Subprocess q(Exec("--term-delay 1000", "on_change = \"restart\"\n"));
  ASSERT_TRUE(Logged("start ")) << q.Stderr();
  d.Data("app.yaml", "app:\n  name: shop2\n");
  ASSERT_TRUE(Logged("signal SIGTERM")) << Log() << q.Stderr();
  d.Data("app.yaml", "app:\n  name: shop3\n");
  ASSERT_TRUE(Logged("file=name=shop3|")) << Log() << q.Stderr();
  std::this_thread::sleep_for(seconds(1));
  // Every start comes after the previous child's end, and the last one
  // read the last value.
  const std::string log = Log();
  size_t starts = 0, exits = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("start ", 0) == 0) {
      EXPECT_EQ(starts, exits) << log;
      ++starts;
    }
    if (line == "exit 0") ++exits;
  }
  EXPECT_GE(starts, 2u) << log;
  EXPECT_LE(starts, 3u) << log;
  EXPECT_NE(log.substr(log.rfind("start ")).find("file=name=shop3|"), std::string::npos) << log;
  Stop(q);
}

TEST_F(ExecTest, OnExitRestartBacksOff) {
  Resource("a.toml", "a.conf");
  testsupport::RunOptions jitter_off;
  jitter_off.env = {"QUILLET_RETRY_JITTER=off"};
  Subprocess q(Exec("--exit-after 100 3", "on_exit = \"restart\"\n"), jitter_off);
  ASSERT_TRUE(Logged("start ", 3, seconds(20))) << Log() << q.Stderr();
  const std::string err = q.Stderr();
  const size_t first = err.find("in 1s\n"), second = err.find("in 2s\n");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_NE(second, std::string::npos) << err;
  EXPECT_LT(first, second) << err;
  EXPECT_NE(err.find("exited with status 3"), std::string::npos) << err;
  Stop(q);
}

TEST_F(ExecTest, AFailingFirstPassHoldsTheStartBack) {
  NoValueYet();
  Subprocess q(Exec("", ""));
  ASSERT_TRUE(q.WaitForOutput("exec: not starting", seconds(10))) << q.Stderr();
  EXPECT_NE(q.Stderr().find("a.toml"), std::string::npos) << q.Stderr();
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(Log(), "");
  d.Data("app.yaml", "app:\n  name: shop\n");
  ASSERT_TRUE(Logged("start ")) << q.Stderr();
  EXPECT_NE(Log().find("file=name=shop|"), std::string::npos) << Log();
  Stop(q);
}

TEST_F(ExecTest, StartTimeoutEndsTheDaemon) {
  NoValueYet();
  Subprocess q(Exec("", "start_timeout = \"1s\"\n"));
  EXPECT_EQ(q.Wait(seconds(20)), 1) << q.Stderr();
  EXPECT_NE(q.Stderr().find("not ready within start_timeout 1s"), std::string::npos) << q.Stderr();
  EXPECT_EQ(Log(), "");
}

TEST_F(ExecTest, TheCommandTextRunsThroughTheShell) {
  Resource("a.toml", "a.conf");
  Subprocess q(d.Args({"-interval=600", "-exec",
                       "exec " + testsupport::BinPath("exec_child") + " " + log() + " --read " +
                           d.out("a.conf") + " --exit-after 200 4"}));
  EXPECT_EQ(q.Wait(seconds(20)), 4) << q.Stderr();
  EXPECT_NE(Log().find("file=name=shop|"), std::string::npos) << Log();
}

TEST_F(ExecTest, CheckConfigValidatesTheExecTable) {
  struct Case {
    const char* keys;
    const char* problem;
  };
  const Case cases[] = {
      {"command = [\"x\"]\non_change = \"reload\"\n",
       "exec on_change: \"reload\" is not one of \"signal\", \"restart\", \"none\""},
      {"command = [\"x\"]\nreload_signal = \"SIGFOO\"\n",
       "exec reload_signal: unknown signal \"SIGFOO\""},
      {"command = [\"x\"]\non_exit = \"again\"\n", "exec on_exit: \"again\" is not one of"},
      {"command = 3\n", "incompatible types"},
      {"command = [\"x\"]\nkill_timeout = 30\n", "a duration is a text with a unit"},
      {"command = [\"x\"]\nkill_timout = \"1s\"\n", "did you mean \"kill_timeout\"?"},
  };
  Resource("a.toml", "a.conf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    testsupport::WriteFile(d.path("quillet.toml"), std::string("[exec]\n") + c.keys);
    auto r = testsupport::Run(d.Args({"-check-config", "-config-file=" + d.path("quillet.toml")}));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.problem), std::string::npos) << r.out << r.err;
  }
  testsupport::WriteFile(d.path("quillet.toml"), "[exec]\ncommand = [\"x\"]\n");
  auto ok = testsupport::Run(d.Args({"-check-config", "-config-file=" + d.path("quillet.toml")}));
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  auto once = testsupport::Run(d.Args({"-onetime", "-exec", "true"}));
  EXPECT_EQ(once.exit_code, 1) << once.err;
  EXPECT_NE(once.err.find("exec cannot be used with -onetime"), std::string::npos) << once.err;
}

TEST_F(ExecTest, AsProcessOneItReapsOrphansAndPassesOnTheStatus) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare";
  }
  Resource("a.toml", "a.conf");
  // LeakSanitizer cannot stop the threads of process 1 of a PID namespace
  // at exit and ends a sanitizer build with status 1 instead of the child's;
  // the plain build ignores the setting.
  std::vector<std::string> args = {"/usr/bin/env",     "ASAN_OPTIONS=detect_leaks=0",
                                   "/usr/bin/unshare", "--pid",
                                   "--fork",           "--kill-child"};
  for (const auto& a : Exec("--orphans 5 --exit-after 1500 3", "")) args.push_back(a);
  Subprocess q(args);
  ASSERT_TRUE(Logged("start ")) << q.Stderr();
  // The child is process 2 or later and the daemon process 1; the orphans
  // (gone after 100 ms) are the daemon's to reap.
  EXPECT_NE(Log().find("pid=1 "), 0u);
  const pid_t daemon = OnlyChild(q.pid());
  ASSERT_GT(daemon, 0);
  std::this_thread::sleep_for(milliseconds(700));
  EXPECT_EQ(ZombieChildren(daemon), std::vector<pid_t>{}) << q.Stderr();
  EXPECT_EQ(q.Wait(seconds(20)), 3) << q.Stderr();
}

}  // namespace
}  // namespace quillet_e2e
