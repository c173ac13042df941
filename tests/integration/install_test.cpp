// How the daemon installs files, seen from outside: what it refuses to
// read or replace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "process.h"

namespace quillet_e2e {
namespace {

using testsupport::RunResult;

// A template or a destination that is a FIFO (or a link to one) is refused
// with an error naming it, by a one-time run and by the configuration
// check alike; neither waits on it.
TEST(Install, AFifoTemplateOrDestinationIsRefusedAtOnce) {
  DaemonDir d;
  d.Data("v.yaml", "v: 1\n");
  ASSERT_EQ(::mkfifo((d.templates() + "/fifo.tmpl").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(d.out("fifo.conf").c_str(), 0644), 0);
  d.Template("good.tmpl", "v={{getv \"/v\"}}\n");
  struct Case {
    const char* src;
    std::string dest;
    std::string named;  // the FIFO the error names
  } cases[] = {
      {"fifo.tmpl", d.out("a.conf"), d.templates() + "/fifo.tmpl"},
      {"good.tmpl", d.out("fifo.conf"), d.out("fifo.conf")},
  };
  for (const auto& c : cases) {
    d.Resource("r.toml", std::string("[template]\nsrc = \"") + c.src + "\"\ndest = \"" + c.dest +
                             "\"\nkeys = [\"/v\"]\n");
    const std::string want = c.named + " is not a regular file but a FIFO";
    RunResult once = d.Once();
    EXPECT_FALSE(once.timed_out) << c.src;
    EXPECT_EQ(once.exit_code, 1) << c.src << ": " << once.err;
    EXPECT_NE(once.err.find(want), std::string::npos) << c.src << ": " << once.err;

    RunResult check = testsupport::Run(d.Args({"-check-config"}), {}, std::chrono::seconds(30));
    EXPECT_FALSE(check.timed_out) << c.src;
    EXPECT_EQ(check.exit_code, 1) << c.src << ": " << check.out << check.err;
    EXPECT_NE((check.out + check.err).find(want), std::string::npos)
        << c.src << ": " << check.out << check.err;
  }
  struct stat st;
  ASSERT_EQ(::lstat(d.out("fifo.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(testsupport::FileExists(d.out("a.conf")));
}

}  // namespace
}  // namespace quillet_e2e
