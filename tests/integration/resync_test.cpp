// -resync with a backend whose watches block a thread each (the file
// backend): a destination edited by hand is put back within the period,
// one left alone is not reinstalled. (Over etcd's shared watch stream, with
// the metrics, see metrics_test.cpp.)
#include <signal.h>

#include "daemon_fixture.h"

namespace quillet_e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::ReadFile;

TEST_F(NameTest, ResyncRepairsAHandEditedDestinationOfAThreadWatch) {
  const std::string reloads = d.path("reloads");
  Resource("app.toml", "app.conf", "reload_cmd = \"echo r >> " + reloads + "\"\n");
  Resource("other.toml", "other.conf");
  testsupport::Subprocess q(d.Args({"-watch", "-resync=500ms", "-log-level=debug"}));
  ASSERT_TRUE(Rendered("app.conf")) << q.Stderr();
  ASSERT_TRUE(Rendered("other.conf")) << q.Stderr();
  ASSERT_TRUE(Eventually([&] { return ReadFile(reloads) == "r\n"; }, 10s)) << q.Stderr();

  testsupport::WriteFile(d.out("app.conf"), "name=edited\n");
  EXPECT_TRUE(Rendered("app.conf")) << q.Stderr();
  EXPECT_TRUE(
      q.WaitForOutput("of resource app.toml differs from its last rendering although no "
                      "key changed (content)",
                      10s))
      << q.Stderr();
  EXPECT_TRUE(Eventually([&] { return ReadFile(reloads) == "r\nr\n"; }, 10s)) << q.Stderr();
  // Resync passes over the untouched one find it in sync, again and again.
  EXPECT_TRUE(Eventually(
      [&] { return Count(q.Stderr(), "Target config " + d.out("other.conf") + " in sync") >= 3; },
      10s))
      << q.Stderr();
  EXPECT_EQ(Count(q.Stderr(), "of resource other.toml differs"), 0u);
  q.Signal(SIGTERM);
  EXPECT_EQ(q.Wait(10s), 0);
}

}  // namespace
}  // namespace quillet_e2e
