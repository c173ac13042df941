// Realistic templates (nginx, HAProxy, Redis) rendered by the daemon must be
// byte-identical to Go's text/template given the same values. The expected
// files in golden/expected were produced by golden/regen (Go's own engine
// with the same functions over golden/data/values.json).
#include <gtest/gtest.h>

#include "process.h"

namespace {

TEST(Golden, DaemonOutputMatchesGoTextTemplate) {
  const std::string golden = std::string(QUILLET_SOURCE_DIR) + "/tests/integration/golden";
  testsupport::TempDir out;
  testsupport::RunOptions opts;
  opts.cwd = out.path();  // the resources' destinations are relative
  auto r = testsupport::Run(
      {testsupport::BinPath("quillet"), "-onetime", "-backend=file", "-file=" + golden + "/data",
       "-confdir=" + golden + "/conf", "-config-file=" + out.Join("none.toml")},
      opts, std::chrono::seconds(30));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* name : {"nginx.conf", "haproxy.cfg", "redis.conf"}) {
    const std::string want = testsupport::ReadFile(golden + "/expected/" + name);
    ASSERT_FALSE(want.empty()) << name;
    EXPECT_EQ(testsupport::ReadFile(out.Join(name)), want) << name;
  }
}

}  // namespace
