// How the daemon installs files, seen from outside: what it refuses to
// read or replace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>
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

// One traced system call: its name, the path it concerns (opened, written,
// flushed, or renamed from) and, for a rename, the path renamed to.
struct Call {
  std::string name, path, to;
};

// The calls of an strace log (strace -f -qq -e trace=openat,write,fsync,rename)
// on files, each write and fsync given the path its descriptor was opened
// with.
std::vector<Call> ParseTrace(const std::string& log) {
  std::vector<Call> calls;
  std::map<std::string, std::string> fds;  // "pid fd" -> path
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string pid;
    words >> pid;
    std::string rest;
    std::getline(words, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    const size_t paren = rest.find('(');
    if (paren == std::string::npos || rest.find("<unfinished") != std::string::npos) continue;
    const std::string name = rest.substr(0, paren);
    auto quoted = [&](size_t from) {
      const size_t a = rest.find('"', from);
      const size_t b = a == std::string::npos ? a : rest.find('"', a + 1);
      return b == std::string::npos ? std::string() : rest.substr(a + 1, b - a - 1);
    };
    const size_t eq = rest.rfind(" = ");
    const std::string result = eq == std::string::npos ? "" : rest.substr(eq + 3);
    if (name == "openat") {
      if (result.empty() || result[0] == '-') continue;
      const std::string fd = result.substr(0, result.find(' '));
      // Processes share no descriptors, but threads do: all in one process.
      fds[fd] = quoted(paren);
      calls.push_back({"open", fds[fd], ""});
    } else if (name == "write" || name == "fsync") {
      const std::string fd = rest.substr(paren + 1, rest.find_first_of(",)", paren) - paren - 1);
      if (fds.count(fd) != 0) calls.push_back({name, fds[fd], ""});
    } else if (name == "rename") {
      const std::string from = quoted(paren);
      calls.push_back({name, from, quoted(rest.find(from) + from.size() + 1)});
    }
  }
  return calls;
}

// A durable install in order: the staged file written, flushed, renamed
// over the destination, and then the directory flushed.
TEST(Install, TheSystemCallsOfADurableInstallComeInOrder) {
  if (!testsupport::FileExists("/usr/bin/strace"))
    GTEST_SKIP() << "no strace (scripts/install-deps)";
  DaemonDir d;
  d.Data("v.yaml", "v: 1\n");
  d.Template("app.tmpl", "v={{getv \"/v\"}}\n");
  d.Resource("app.toml", "[template]\nsrc = \"app.tmpl\"\ndest = \"" + d.out("app.conf") +
                             "\"\nkeys = [\"/v\"]\n");
  const std::string log = d.path("trace");
  std::vector<std::string> args = {
      "/usr/bin/strace", "-f", "-qq", "-o", log, "-e", "trace=openat,write,fsync,rename"};
  for (const auto& a : d.Args({"-onetime"})) args.push_back(a);
  RunResult r = testsupport::Run(args, {}, std::chrono::seconds(60));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(testsupport::ReadFile(d.out("app.conf")), "v=1\n");

  const std::vector<Call> calls = ParseTrace(testsupport::ReadFile(log));
  const std::string staged_prefix = d.out(".app.conf");
  std::vector<std::string> order;  // the steps that concern the install
  for (const Call& c : calls) {
    const bool staged = c.path.rfind(staged_prefix, 0) == 0;
    if (c.name == "write" && staged) order.push_back("write staged");
    if (c.name == "fsync" && staged) order.push_back("fsync staged");
    if (c.name == "rename" && staged && c.to == d.out("app.conf")) order.push_back("rename");
    if (c.name == "fsync" && c.path == d.out()) order.push_back("fsync directory");
  }
  // Consecutive writes are one step.
  order.erase(std::unique(order.begin(), order.end()), order.end());
  EXPECT_EQ(order,
            (std::vector<std::string>{"write staged", "fsync staged", "rename", "fsync directory"}))
      << testsupport::ReadFile(log).substr(0, 4000);
}

// -check-config knows the keys of the guards and backups: it checks their
// values and suggests them for misspelled keys; good values pass.
TEST(Install, CheckConfigKnowsTheGuardsAndBackups) {
  DaemonDir d;
  d.Template("app.tmpl", "x\n");
  struct Case {
    const char* keys;
    const char* want;  // part of the output; "" for a clean check
  } cases[] = {
      {"allow_empty = false\nmax_shrink = \"25%\"\nmin_keys = 3\nbackup = 2\n"
       "rollback_on_reload_failure = true\ndurable = false\n",
       ""},
      {"max_shrink = \"50\"\n", "max_shrink \"50\": want a percentage from \"0%\" to \"100%\""},
      {"backup = -1\n", "backup -1: want 0 to 100"},
      {"min_key = 1\n", "unknown key \"min_key\" in [template] (did you mean \"min_keys\"?)"},
      {"allow_empty = \"no\"\n", "allow_empty"},
  };
  for (const auto& c : cases) {
    d.Resource("r.toml", "[template]\nsrc = \"app.tmpl\"\ndest = \"" + d.out("r.conf") +
                             "\"\nkeys = [\"/v\"]\n" + c.keys);
    RunResult r = testsupport::Run(d.Args({"-check-config"}), {}, std::chrono::seconds(30));
    if (*c.want == '\0') {
      EXPECT_EQ(r.exit_code, 0) << c.keys << r.out << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 1) << c.keys << r.out << r.err;
      EXPECT_NE((r.out + r.err).find(c.want), std::string::npos) << c.keys << r.out << r.err;
    }
  }
}

// A reload command that failed runs again on the daemon's next passes,
// with no change in the data, until it succeeds: polling (every pass loads
// the resources afresh) and watching (the retry after a failed pass).
TEST(Install, AFailedReloadRunsAgainWithoutAChange) {
  for (const char* mode : {"-interval=1", "-watch"}) {
    DaemonDir d;
    d.Data("v.yaml", "v: 1\n");
    d.Template("app.tmpl", "v={{getv \"/v\"}}\n");
    const std::string works = d.path("works"), reloaded = d.path("reloaded");
    d.Resource("app.toml", "[template]\nsrc = \"app.tmpl\"\ndest = \"" + d.out("app.conf") +
                               "\"\nkeys = [\"/v\"]\nreload_cmd = \"test -e " + works +
                               " && touch " + reloaded + "\"\n");
    testsupport::Subprocess q(d.Args({mode}));
    ASSERT_TRUE(q.WaitForOutput("exit status 1", std::chrono::seconds(10))) << mode << q.Stderr();
    EXPECT_EQ(testsupport::ReadFile(d.out("app.conf")), "v=1\n");
    testsupport::WriteFile(works, "");
    EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::FileExists(reloaded); },
                                        std::chrono::seconds(20)))
        << mode << ": " << q.Stderr();
    EXPECT_NE(q.Stderr().find("its last reload failed: reloading again"), std::string::npos)
        << q.Stderr();
    q.Signal(SIGTERM);
    EXPECT_EQ(q.Wait(std::chrono::seconds(10)), 0) << q.Stderr();
  }
}

}  // namespace
}  // namespace quillet_e2e
