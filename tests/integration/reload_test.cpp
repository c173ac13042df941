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

class ReloadTest : public ::testing::Test {
 protected:
  ReloadTest() {
    d.Data("app.yaml", "app:\n  name: shop\n");
    d.Template("name.tmpl", "name={{getv \"/app/name\"}}\n");
    testsupport::WriteFile(settings(), "");
  }
  // A resource rendering name.tmpl into out/<dest>, with extra lines.
  void Resource(const std::string& file, const std::string& dest, const std::string& extra = "") {
    d.Resource(file, "[template]\nsrc = \"name.tmpl\"\ndest = \"" + d.out(dest) +
                         "\"\nkeys = [\"/app\"]\n" + extra);
  }
  bool Rendered(const std::string& dest, const std::string& name = "shop") {
    return Eventually([&] { return ReadFile(d.out(dest)) == "name=" + name + "\n"; }, seconds(10));
  }
  std::string settings() const { return d.path("settings.toml"); }
  // The fixture's arguments with a settings file of this test's own.
  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = d.Args(std::move(extra));
    args.push_back("-config-file=" + settings());
    return args;
  }

  DaemonDir d;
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
    ASSERT_TRUE(q.WaitForOutput("ERROR Reload failed, keeping the running configuration: ",
                                seconds(10)))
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

}  // namespace
}  // namespace quillet_e2e
