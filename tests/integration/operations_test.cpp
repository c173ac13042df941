// The daemon in operation, as a service manager or a container runs it:
// SIGHUP reloads, command time-outs, commands that leave children behind,
// and the daemon as process 1 of a PID namespace.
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

using OperationsTest = NameTest;

TEST_F(OperationsTest, HangupReloadsTheResourcesInEveryMode) {
  for (const char* mode : {"-interval=600", "-watch"}) {
    Resource("a.toml", "a.conf");
    Subprocess q(d.Args({mode}));
    ASSERT_TRUE(Rendered("a.conf")) << q.Stderr();
    Resource("b.toml", "b.conf");
    q.Signal(SIGHUP);
    EXPECT_TRUE(Rendered("b.conf")) << mode << "\n" << q.Stderr();
    EXPECT_NE(q.Stderr().find("INFO Captured hangup. Reloading...\n"), std::string::npos);
    if (std::string(mode) == "-watch") {
      // The reloaded resources watch as before.
      d.Data("app.yaml", "app:\n  name: shop2\n");
      EXPECT_TRUE(Rendered("a.conf", "shop2") && Rendered("b.conf", "shop2")) << q.Stderr();
      d.Data("app.yaml", "app:\n  name: shop\n");
    }
    q.Signal(SIGTERM);
    EXPECT_EQ(q.Wait(seconds(10)), 0) << q.Stderr();
    ::unlink((d.conf_d() + "/b.toml").c_str());
    ::unlink(d.out("a.conf").c_str());
    ::unlink(d.out("b.conf").c_str());
  }
}

TEST_F(OperationsTest, AReloadThatFailsKeepsTheRunningConfiguration) {
  Resource("a.toml", "a.conf");
  Subprocess q(d.Args({"-watch"}));
  ASSERT_TRUE(Rendered("a.conf")) << q.Stderr();
  d.Resource("broken.toml", "[template\nsrc = ");
  q.Signal(SIGHUP);
  ASSERT_TRUE(
      q.WaitForOutput("ERROR Reload failed, keeping the running configuration: "
                      "Cannot process template resource",
                      seconds(10)))
      << q.Stderr();
  // The old resources still watch and render.
  d.Data("app.yaml", "app:\n  name: shop3\n");
  EXPECT_TRUE(Rendered("a.conf", "shop3")) << q.Stderr();
  EXPECT_TRUE(q.running());
  q.Signal(SIGTERM);
  EXPECT_EQ(q.Wait(seconds(10)), 0) << q.Stderr();
}

TEST_F(OperationsTest, HangupIsIgnoredByAOneTimeRun) {
  Resource("a.toml", "a.conf", "check_cmd = \"touch " + d.path("checking") + "; sleep 0.5\"\n");
  Subprocess q(d.Args({"-onetime"}));
  // Signalled while the run is under way (its signals are set up by then).
  ASSERT_TRUE(Eventually([&] { return testsupport::FileExists(d.path("checking")); }, seconds(10)))
      << q.Stderr();
  q.Signal(SIGHUP);
  EXPECT_EQ(q.Wait(seconds(10)), 0) << q.Stderr();
  EXPECT_EQ(ReadFile(d.out("a.conf")), "name=shop\n");
}

TEST_F(OperationsTest, AHungCommandTimesOutAndOthersStillRender) {
  Resource("a.toml", "a.conf", "reload_cmd = \"sleep 1000\"\n");
  Resource("b.toml", "b.conf", "reload_cmd = \"sleep 1000\"\ncommand_timeout = \"500ms\"\n");
  Resource("c.toml", "c.conf");
  for (const char* mode : {"-interval=600", "-watch"}) {
    Subprocess q(d.Args({mode, "-command-timeout=1s"}));
    EXPECT_TRUE(Rendered("c.conf")) << q.Stderr();
    EXPECT_TRUE(q.WaitForOutput("timed out after 1s", seconds(10))) << mode << "\n" << q.Stderr();
    EXPECT_TRUE(q.WaitForOutput("timed out after 500ms", seconds(10))) << q.Stderr();
    // The files were installed before their reloads hung.
    EXPECT_EQ(ReadFile(d.out("a.conf")), "name=shop\n");
    q.Signal(SIGTERM);
    EXPECT_EQ(q.Wait(seconds(10)), 0) << q.Stderr();
    for (const char* f : {"a.conf", "b.conf", "c.conf"}) ::unlink(d.out(f).c_str());
  }
}

TEST_F(OperationsTest, ACommandLeavingABackgroundChildDoesNotHoldUpTheRun) {
  Resource("a.toml", "a.conf", "reload_cmd = \"sleep 6 &\"\n");
  const auto start = std::chrono::steady_clock::now();
  auto r = d.Once();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(4));
}

TEST_F(OperationsTest, ErrorsFromAResourceNameItsFile) {
  Resource("a.toml", "a.conf", "check_cmd = \"exit 3\"\n");
  for (const char* mode : {"-interval=600", "-watch"}) {
    Subprocess q(d.Args({mode}));
    EXPECT_TRUE(q.WaitForOutput(
        "ERROR Config check failed: check command \"exit 3\" failed: exit status 3\n", seconds(10)))
        << q.Stderr();
    // The line after it names the resource.
    EXPECT_TRUE(Eventually(
        [&] {
          const std::string err = q.Stderr();
          const size_t at = err.find(
              "ERROR Config check failed: check command \"exit 3\" failed: exit status 3\n");
          const size_t next = err.find('\n', at) + 1;
          const std::string line = err.substr(next, err.find('\n', next) - next);
          return line.find("]: ERROR in template resource " + d.conf_d() + "/a.toml") !=
                 std::string::npos;
        },
        seconds(10)))
        << mode << "\n"
        << q.Stderr();
    q.Signal(SIGTERM);
    EXPECT_EQ(q.Wait(seconds(10)), 0) << q.Stderr();
  }
}

TEST_F(OperationsTest, WhilePollingAWaitInstallsOnceTheDataSettles) {
  Resource("a.toml", "a.conf", "reload_cmd = \"echo r >> " + d.path("reloads") + "\"\n");
  Subprocess q(d.Args({"-interval=0", "-wait=300ms:5s"}));
  ASSERT_TRUE(Rendered("a.conf")) << q.Stderr();
  ASSERT_TRUE(Eventually([&] { return ReadFile(d.path("reloads")) == "r\n"; }, seconds(5)));
  for (int i = 1; i <= 10; ++i) {
    d.Data("app.yaml", "app:\n  name: v" + std::to_string(i) + "\n");
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(Rendered("a.conf", "v10")) << q.Stderr();
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(ReadFile(d.path("reloads")), "r\nr\n") << q.Stderr();
  q.Signal(SIGTERM);
  EXPECT_EQ(q.Wait(seconds(10)), 0) << q.Stderr();
}

TEST_F(OperationsTest, AWaitThatIsNotADurationIsRefused) {
  auto r = d.Once({"-wait=5"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("FATAL invalid wait \"5\": time: missing unit in duration \"5\""),
            std::string::npos)
      << r.err;
  Resource("a.toml", "a.conf", "wait = \"2s:1s\"\n");
  r = d.Once();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("invalid wait \"2s:1s\": MAX is less than MIN"), std::string::npos) << r.err;
}

TEST_F(OperationsTest, AsProcessOneItReapsOrphans) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare";
  }
  // Each reload leaves an orphan that ends a moment later.
  Resource("a.toml", "a.conf", "reload_cmd = \"(sleep 0.2 &) ; true\"\n");
  d.Template("name.tmpl", "name={{getv \"/app/name\"}} {{datetime}}\n");
  std::vector<std::string> args = {"/usr/bin/unshare", "--pid", "--fork", "--kill-child"};
  for (const auto& a : d.Args({"-interval=1"})) args.push_back(a);
  Subprocess q(args);
  ASSERT_TRUE(q.WaitForOutput("has been updated", seconds(10))) << q.Stderr();
  // The daemon is unshare's only child, process 1 of its namespace.
  const pid_t daemon = OnlyChild(q.pid());
  ASSERT_GT(daemon, 0);
  // Several passes, several orphans: none stays a zombie.
  ASSERT_TRUE(Eventually([&] { return Count(q.Stderr(), "has been updated") >= 2; }, seconds(15)))
      << q.Stderr();
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(ZombieChildren(daemon), std::vector<pid_t>{}) << q.Stderr();
  q.Signal(SIGTERM);
  q.Wait(seconds(10));
}

}  // namespace
}  // namespace quillet_e2e
