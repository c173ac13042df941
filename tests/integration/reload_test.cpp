// Reloads (SIGHUP) that must not lose the running configuration or stall
// the daemon: a new configuration without resources, a reload while a
// resource's reload command hangs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "daemon_fixture.h"
#include "process.h"

namespace quillet_e2e {
namespace {

using std::chrono::seconds;
using testsupport::Eventually;
using testsupport::ReadFile;
using testsupport::Subprocess;

class ReloadTest : public NameTest {
 protected:
  ReloadTest() { testsupport::WriteFile(settings(), ""); }
  std::string settings() const { return d.path("settings.toml"); }
  // The fixture's arguments with a settings file of this test's own.
  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = d.Args(std::move(extra));
    args.push_back("-config-file=" + settings());
    return args;
  }
};

TEST_F(ReloadTest, ANewConfigurationWithoutResourcesIsRefused) {
  Resource("a.toml", "a.conf");
  for (const char* mode : {"-interval=1", "-watch"}) {
    SCOPED_TRACE(mode);
    testsupport::WriteFile(settings(), "");
    Subprocess q(Args({mode}));
    ASSERT_TRUE(Rendered("a.conf")) << q.Stderr();
    // A typo in confdir: a directory that does not exist has no resources.
    testsupport::WriteFile(settings(), "confdir = \"" + d.path("conf-typo") + "\"\n");
    q.Signal(SIGHUP);
    ASSERT_TRUE(
        q.WaitForOutput("ERROR Reload failed, keeping the running configuration: ", seconds(10)))
        << q.Stderr();
    EXPECT_NE(q.Stderr().find("no template resources"), std::string::npos) << q.Stderr();
    // The running resources go on rendering.
    d.Data("app.yaml", "app:\n  name: shop2\n");
    EXPECT_TRUE(Rendered("a.conf", "shop2")) << q.Stderr();
    EXPECT_TRUE(q.running());
    q.Signal(SIGTERM);
    EXPECT_EQ(q.Wait(seconds(10)), 0) << q.Stderr();
    d.Data("app.yaml", "app:\n  name: shop\n");
  }
}

// z's reload command hangs (for good with command_timeout "0", else for
// its time-out). A reload still completes at once, the other resources go
// on rendering, and z's next pass, once its pass under way has ended, is
// the new configuration's.
TEST_F(ReloadTest, AHungReloadCommandDoesNotStallAReload) {
  d.Template("new.tmpl", "new={{getv \"/app/name\"}}\n");
  const std::string hung = d.path("hung");
  for (const char* timeout : {"0", "3s"}) {
    for (const char* mode : {"-interval=1", "-watch"}) {
      SCOPED_TRACE(std::string(mode) + " command_timeout " + timeout);
      Resource("a.toml", "a.conf");
      const std::string hang = "reload_cmd = \"touch " + hung + "; exec sleep 1000\"\n" +
                               "command_timeout = \"" + timeout + "\"\n";
      Resource("z.toml", "z.conf", hang);
      Subprocess q(Args({mode}));
      ASSERT_TRUE(Eventually([&] { return testsupport::FileExists(hung); }, seconds(10)))
          << q.Stderr();
      ASSERT_TRUE(Rendered("a.conf")) << q.Stderr();

      Resource("b.toml", "b.conf");
      d.Resource("z.toml", "[template]\nsrc = \"new.tmpl\"\ndest = \"" + d.out("z.conf") +
                               "\"\nkeys = [\"/app\"]\n" + hang);
      const auto sent = std::chrono::steady_clock::now();
      q.Signal(SIGHUP);
      ASSERT_TRUE(q.WaitForOutput("INFO Reloaded the configuration", seconds(10))) << q.Stderr();
      EXPECT_LT(std::chrono::steady_clock::now() - sent, seconds(3)) << q.Stderr();
      EXPECT_TRUE(Rendered("b.conf")) << q.Stderr();
      // The resources not under way render as the data changes.
      d.Data("app.yaml", "app:\n  name: shop2\n");
      EXPECT_TRUE(Rendered("a.conf", "shop2")) << q.Stderr();
      EXPECT_TRUE(Rendered("b.conf", "shop2")) << q.Stderr();
      if (std::string(timeout) != "0") {
        EXPECT_TRUE(
            Eventually([&] { return ReadFile(d.out("z.conf")) == "new=shop2\n"; }, seconds(15)))
            << q.Stderr();
      } else {
        EXPECT_EQ(ReadFile(d.out("z.conf")), "name=shop\n");
      }
      q.Signal(SIGTERM);
      EXPECT_EQ(q.Wait(seconds(15)), 0) << q.Stderr();
      d.Data("app.yaml", "app:\n  name: shop\n");
      for (const char* f : {"a.conf", "b.conf", "z.conf"}) ::unlink(d.out(f).c_str());
      ::unlink((d.conf_d() + "/b.toml").c_str());
      ::unlink(hung.c_str());
    }
  }
}

}  // namespace
}  // namespace quillet_e2e
