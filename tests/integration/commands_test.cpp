// Check and reload commands as the daemon runs them: what a failure logs,
// how much of a command's output it keeps, commands as lists of words, and
// what is left of a command's process group when it is stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "daemon_fixture.h"
#include "process.h"
#include "util/gofmt.h"

namespace quillet_e2e {
namespace {

using std::chrono::seconds;
using testsupport::Eventually;
using testsupport::IsAlive;
using testsupport::ReadFile;
using testsupport::Subprocess;

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    d.Template("app.tmpl", "port={{getv \"/app/port\"}}\n");
    d.Data("app.yaml", "app:\n  port: 8080\n");
  }
  // A resource rendering app.tmpl to out/<name>.conf, with extra lines.
  void AppResource(const std::string& name, const std::string& extra) {
    d.Resource(name + ".toml", "[template]\nsrc = \"app.tmpl\"\ndest = \"" + d.out(name + ".conf") +
                                   "\"\nkeys = [\"/app\"]\n" + extra);
  }
  DaemonDir d;
};

// "1\n2\n...\nn\n", as seq(1) writes it.
std::string Seq(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\n";
  return out;
}

TEST_F(CommandsTest, OnlyTheLastOutputOfACommandIsLogged) {
  AppResource("app", "check_cmd = \"seq 1 100000; exit 3\"\n");
  auto r = d.Once();
  EXPECT_EQ(r.exit_code, 1);
  const std::string all = Seq(100000);
  const size_t kept = 64 * 1024;
  const std::string line = "ERROR " + quillet::util::Quote(all.substr(all.size() - kept)) + " (" +
                           std::to_string(all.size() - kept) + " bytes dropped)\n";
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err.substr(0, 2000);
  EXPECT_LT(r.err.size(), 2 * kept + 4096);

  // A successful command's output, at debug level, is cut the same way.
  AppResource("app", "reload_cmd = \"seq 1 100000\"\n");
  r = d.Once({"-log-level=debug"});
  EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("DEBUG " + line.substr(6)), std::string::npos) << r.err.substr(0, 2000);
}

TEST_F(CommandsTest, FailuresNameTheCommand) {
  AppResource("a", "check_cmd = \"echo bad; exit 3\"\n");
  AppResource("b", "reload_cmd = \"echo down >&2; exit 4\"\n");
  AppResource("c", "reload_cmd = [\"sh\", \"-c\", \"exit 5\", \"a b\"]\n");
  AppResource("d", "reload_cmd = [\"quillet-no-such-program\", \"-t\"]\n");
  auto r = d.Once();
  EXPECT_EQ(r.exit_code, 1);
  for (const char* line : {
           "ERROR \"bad\\n\"\n",
           "ERROR Config check failed: check command \"echo bad; exit 3\" failed: exit status 3\n",
           "ERROR \"down\\n\"\n",
           "ERROR reload command \"echo down >&2; exit 4\" failed: exit status 4\n",
           "ERROR reload command [\"sh\", \"-c\", \"exit 5\", \"a b\"] failed: exit status 5\n",
           "ERROR reload command [\"quillet-no-such-program\", \"-t\"] failed: exec: "
           "\"quillet-no-such-program\": executable file not found in $PATH\n",
       }) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
}

TEST_F(CommandsTest, ListsOfWordsRunWithoutAShell) {
  // The check sees the staged file through {{.src}} in a word of its own;
  // the reload gets its words as they are, none of them read by a shell.
  const std::string args = d.path("args"), checked = d.path("checked");
  AppResource("app", "check_cmd = [\"cp\", \"{{.src}}\", \"" + checked +
                         "\"]\nreload_cmd = [\"sh\", \"-c\", \"printf '[%s]' \\\"$@\\\" > " + args +
                         "\", \"sh\", \"a b\", \"\", \"$HOME\", \"'q'\", \"{{.src}}\"]\n");
  auto r = d.Once();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(checked), "port=8080\n");
  EXPECT_EQ(ReadFile(args), "[a b][][$HOME]['q'][{{.src}}]");
  EXPECT_EQ(ReadFile(d.out("app.conf")), "port=8080\n");
}

TEST_F(CommandsTest, ListsOfWordsThatCannotWork) {
  struct Case {
    const char* value;
    const char* error;
  } cases[] = {
      {"check_cmd = []", "template.check_cmd: an empty list of words names no program"},
      {"reload_cmd = []", "template.reload_cmd: an empty list of words names no program"},
      {"reload_cmd = [\"echo\", 1]",
       "incompatible types: TOML value has type integer; destination has type string"},
  };
  for (const auto& c : cases) {
    AppResource("app", std::string(c.value) + "\n");
    auto r = d.Once();
    EXPECT_EQ(r.exit_code, 1) << c.value;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.value << "\n" << r.err;
  }
  // A word that does not parse is a problem for -check-config.
  AppResource("app", "check_cmd = [\"test\", \"-s\", \"{{.src\"]\n");
  auto r = testsupport::Run(d.Args({"-check-config"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE((r.out + r.err).find("check_cmd: template: checkcmd:1: unclosed action"),
            std::string::npos)
      << r.out << r.err;
}

// The pid a command wrote to path, or 0.
pid_t PidIn(const std::string& path) {
  pid_t pid = 0;
  return std::sscanf(ReadFile(path).c_str(), "%d", &pid) == 1 ? pid : 0;
}

TEST_F(CommandsTest, NoPartOfAStoppedCommandOutlivesIt) {
  // The reload's shell ends at the first SIGTERM; its child ignores SIGTERM
  // and needs the SIGKILL, whether the time-out or the daemon's end sent the
  // SIGTERM.
  const std::string pids = d.path("pid");
  const std::string reload =
      "reload_cmd = \"(trap '' TERM; exec sleep 60) & echo $! > " + pids + "; wait\"\n";
  for (const bool timeOut : {true, false}) {
    ::unlink(pids.c_str());
    ::unlink(d.out("app.conf").c_str());
    AppResource("app", reload + (timeOut ? "command_timeout = \"300ms\"\n" : ""));
    Subprocess q(d.Args({timeOut ? "-onetime" : "-interval=600"}));
    ASSERT_TRUE(Eventually([&] { return PidIn(pids) > 0; }, seconds(20))) << q.Stderr();
    const pid_t child = PidIn(pids);
    if (!timeOut) q.Signal(SIGTERM);
    q.Wait(seconds(20));
    const bool ended = Eventually([&] { return !IsAlive(child); }, seconds(3));
    if (!ended) ::kill(child, SIGKILL);
    EXPECT_TRUE(ended) << (timeOut ? "time-out" : "daemon's end") << "\n" << q.Stderr();
  }
}

TEST_F(CommandsTest, TheDaemonsEndGivesAWholeGroupItsGrace) {
  // The shell ends at the SIGTERM at once; what it started takes two
  // seconds to end cleanly, within the five the group has.
  const std::string pids = d.path("pid"), done = d.path("done");
  AppResource("app", "reload_cmd = \"(trap 'sleep 2; echo clean > " + done +
                         "; exit 0' TERM; sleep 60 & wait) & echo $! > " + pids + "; wait\"\n");
  Subprocess q(d.Args({"-interval=600"}));
  ASSERT_TRUE(Eventually([&] { return PidIn(pids) > 0; }, seconds(20))) << q.Stderr();
  const pid_t child = PidIn(pids);
  q.Signal(SIGTERM);
  EXPECT_EQ(q.Wait(seconds(20)), 0) << q.Stderr();
  EXPECT_EQ(ReadFile(done), "clean\n");
  if (IsAlive(child)) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace quillet_e2e
