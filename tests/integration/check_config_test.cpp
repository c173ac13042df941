// -check-config run on the real binary: good, misspelled and broken
// configurations, checked with the etcd backend pointed at a loopback port
// that records every connection, so the tests show that no backend is
// contacted and none is needed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "daemon_fixture.h"
#include "process.h"

namespace quillet_e2e {
namespace {

using testsupport::RunResult;

// A listening socket on 127.0.0.1 that nothing serves: a connection attempt
// would be queued there and seen by Contacted.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  bool Contacted() const {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

class CheckConfigTest : public ::testing::Test {
 protected:
  // quillet -check-config over dir, with the settings file written from
  // settings (none when empty) and the etcd backend at the listener.
  RunResult Check(const std::string& settings = "", std::vector<std::string> extra = {}) {
    if (!settings.empty()) testsupport::WriteFile(SettingsFile(), settings);
    std::vector<std::string> args = {testsupport::BinPath("quillet"),
                                     "-check-config",
                                     "-confdir=" + dir.confdir(),
                                     "-config-file=" + SettingsFile(),
                                     "-backend=etcd",
                                     "-node=http://127.0.0.1:" + std::to_string(backend.port())};
    args.insert(args.end(), extra.begin(), extra.end());
    return testsupport::Run(args, {}, std::chrono::seconds(30));
  }
  std::string SettingsFile() const { return dir.path("quillet.toml"); }
  std::string Resource(const std::string& name) const { return dir.conf_d() + "/" + name; }

  // A resource that checks clean; extra goes into its table.
  void GoodResource(const std::string& name, const std::string& extra = "") {
    dir.Resource(name, "[template]\nsrc = \"app.tmpl\"\ndest = \"" + dir.out(name + ".conf") +
                           "\"\nkeys = [\"/app\"]\n" + extra);
  }

  DaemonDir dir;
  Listener backend;
};

TEST_F(CheckConfigTest, GoodConfigurationPassesWithoutBackend) {
  dir.Template("app.tmpl",
               "{{range gets \"/app/*\"}}{{base .Key}}={{.Value}}\n{{end}}"
               "{{if exists \"/app/x\"}}{{getv \"/app/x\" | toUpper}}{{end}}\n");
  GoodResource("app.toml",
               "mode = \"0600\"\ncheck_cmd = \"test -s {{.src}}\"\nreload_cmd = \"true\"\n");
  GoodResource("other.toml", "owner = \"root\"\ngroup = \"root\"\nprefix = \"/p\"\n");
  RunResult r = Check("log-level = \"info\"\ninterval = 5\n");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "configuration OK: 2 template resources checked\n");
  EXPECT_EQ(Count(r.err, "WARNING"), 0u) << r.err;
  EXPECT_EQ(Count(r.err, "ERROR"), 0u) << r.err;
  EXPECT_FALSE(backend.Contacted());
  EXPECT_FALSE(testsupport::FileExists(dir.out("app.toml.conf")));  // nothing rendered
  EXPECT_EQ(dir.StagedFiles(), std::vector<std::string>{});
}

TEST_F(CheckConfigTest, MisspelledKeysFailTheCheck) {
  dir.Template("app.tmpl", "{{getv \"/app/x\"}}\n");
  GoodResource("app.toml", "mdoe = \"0600\"\nrelaod_cmd = \"true\"\n");
  RunResult r = Check("intervall = 5\nlog-level = \"info\"\n");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, SettingsFile() +
                       ": unknown setting \"intervall\" (did you mean \"interval\"?)\n" +
                       Resource("app.toml") +
                       ": unknown key \"mdoe\" in [template] (did you mean \"mode\"?)\n" +
                       Resource("app.toml") +
                       ": unknown key \"relaod_cmd\" in [template] (did you mean "
                       "\"reload_cmd\"?)\n"
                       "3 problems found in the configuration\n");
  // The same three are logged as warnings, as in any run.
  EXPECT_EQ(Count(r.err, " WARNING " + SettingsFile() + ": unknown setting \"intervall\""), 1u)
      << r.err;
  EXPECT_EQ(Count(r.err, " WARNING " + Resource("app.toml") + ": unknown key"), 2u) << r.err;
  EXPECT_FALSE(backend.Contacted());
}

TEST_F(CheckConfigTest, BrokenResourcesAreEachReported) {
  dir.Template("app.tmpl", "{{getv \"/app/x\"}}\n");
  dir.Template("bad.tmpl", "{{getv \"/app/x\"}\n");
  dir.Template("nofunc.tmpl", "{{frobnicate \"/app/x\"}}\n");
  GoodResource("a-good.toml");
  dir.Resource("b-syntax.toml", "[template\nsrc = \"app.tmpl\"\n");
  dir.Resource("c-parse.toml", "[template]\nsrc = \"bad.tmpl\"\ndest = \"" + dir.out("c") + "\"\n");
  dir.Resource("d-func.toml",
               "[template]\nsrc = \"nofunc.tmpl\"\ndest = \"" + dir.out("d") + "\"\n");
  dir.Resource("e-dest.toml",
               "[template]\nsrc = \"app.tmpl\"\ndest = \"" + dir.path("none/e.conf") + "\"\n");
  dir.Resource("f-owner.toml", "[template]\nsrc = \"app.tmpl\"\ndest = \"" + dir.out("f") +
                                   "\"\nowner = \"no-such-user-q\"\ngroup = \"no-such-group-q\"\n");
  dir.Resource("g-check.toml", "[template]\nsrc = \"app.tmpl\"\ndest = \"" + dir.out("g") +
                                   "\"\ncheck_cmd = \"test {{.src\"\n");
  dir.Resource("h-missing.toml",
               "[template]\nsrc = \"none.tmpl\"\ndest = \"" + dir.out("h") + "\"\n");
  RunResult r = Check();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  const std::string want_starts[] = {
      "Cannot process template resource " + Resource("b-syntax.toml") + " - toml: line 1",
      Resource("c-parse.toml") + ": Unable to process template " + dir.templates() + "/bad.tmpl, ",
      Resource("d-func.toml") + ": Unable to process template " + dir.templates() +
          "/nofunc.tmpl, template: nofunc.tmpl:1: function \"frobnicate\" not defined",
      Resource("e-dest.toml") + ": dest directory " + dir.path("none") + " does not exist",
      Resource("f-owner.toml") + ": Cannot find owner's UID - user: unknown user no-such-user-q",
      Resource("g-check.toml") + ": check_cmd: ",
      Resource("h-missing.toml") + ": Missing template: " + dir.templates() + "/none.tmpl",
      "7 problems found in the configuration",
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(want_starts[i], 0), 0u) << lines[i] << "\nwant: " << want_starts[i];
  }
  EXPECT_FALSE(backend.Contacted());
}

TEST_F(CheckConfigTest, StartUpProblemsAreReportedToo) {
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> extra;
    std::string want_out;  // the first line of standard output
  } cases[] = {
      {"malformed settings file", "interval = \n", {}, SettingsFile() + ": toml: line "},
      {"empty conf.d", "", {}, dir.conf_d() + ": no template resources found"},
      {"missing confdir",
       "",
       {"-confdir=" + dir.path("none")},
       "confdir '" + dir.path("none") + "' does not exist"},
      {"dynamodb without a table", "backend = \"dynamodb\"\n", {}, "No DynamoDB table configured"},
      {"integer command-timeout",
       "command-timeout = 30\n",
       {},
       SettingsFile() +
           ": toml: line 1 (last key \"command-timeout\"): a duration is a text with a unit, not "
           "the number 30; write \"30s\" for 30 seconds"},
      {"negative command-timeout",
       "command-timeout = \"-5s\"\n",
       {},
       SettingsFile() + ": toml: line 1 (last key \"command-timeout\"): negative duration "
                        "\"-5s\"; write \"0s\" or more, such as \"30s\""},
  };
  for (const auto& c : cases) {
    ::unlink(SettingsFile().c_str());
    RunResult r = Check(c.settings, c.extra);
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.out << r.err;
    EXPECT_EQ(r.out.rfind(c.want_out, 0), 0u) << c.name << ": " << r.out;
    EXPECT_NE(r.out.find("\n1 problem found in the configuration\n"), std::string::npos)
        << c.name << ": " << r.out;
  }
  EXPECT_FALSE(backend.Contacted());
}

// A resource's durations are checked as the daemon reads them: a bare
// number or a negative duration is a problem, with what to write instead.
TEST_F(CheckConfigTest, ResourceDurationsNeedAUnitAndMayNotBeNegative) {
  dir.Template("app.tmpl", "{{getv \"/app/x\"}}\n");
  GoodResource("a.toml", "command_timeout = 5\n");
  GoodResource("b.toml", "wait = \"-1s\"\n");
  GoodResource("c.toml", "command_timeout = \"5s\"\nwait = \"1s:3s\"\n");
  RunResult r = Check();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "Cannot process template resource " + Resource("a.toml") +
                       " - toml: line 5 (last key \"template.command_timeout\"): a duration is a "
                       "text with a unit, not the number 5; write \"5s\" for 5 seconds\n"
                       "Cannot process template resource " +
                       Resource("b.toml") +
                       " - invalid wait \"-1s\": negative duration \"-1s\"; write \"0s\" or "
                       "more, such as \"30s\"\n"
                       "2 problems found in the configuration\n");
}

// Two resources that write one file are a problem for the check; a run
// warns at load and renders both as before.
TEST_F(CheckConfigTest, SharedDestinationsAreAProblem) {
  dir.Data("app.yaml", "app:\n  x: one\n");
  dir.Template("app.tmpl", "{{getv \"/app/x\"}}\n");
  const std::string dest = dir.out("app.conf");
  dir.Resource("a.toml",
               "[template]\nsrc = \"app.tmpl\"\ndest = \"" + dest + "\"\nkeys = [\"/app\"]\n");
  dir.Resource("b.toml", "[template]\nsrc = \"app.tmpl\"\ndest = \"" + dir.out() +
                             "/./app.conf\"\nkeys = [\"/app\"]\n");
  GoodResource("c.toml");
  const std::string shared = Resource("b.toml") + ": dest " + dest + " is also the dest of " +
                             Resource("a.toml") + "; the two overwrite each other";
  RunResult r = Check();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, shared + "\n1 problem found in the configuration\n");

  r = dir.Once();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Count(r.err, " WARNING " + shared + "\n"), 1u) << r.err;
  EXPECT_EQ(testsupport::ReadFile(dest), "one\n");
  EXPECT_EQ(testsupport::ReadFile(dir.out("c.toml.conf")), "one\n");
}

// A name with a line feed cannot forge a line of the report.
TEST_F(CheckConfigTest, EachProblemIsOneLine) {
  dir.Template("app.tmpl", "{{getv \"/app/x\"}}\n");
  dir.Resource(
      "odd\n1 problem found in the configuration.toml",
      "[template]\nsrc = \"app.tmpl\"\ndest = \"" + dir.out("odd.conf") + "\"\nmdoe = \"0600\"\n");
  RunResult r = Check();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, dir.conf_d() +
                       "/odd\\n1 problem found in the configuration.toml: unknown key \"mdoe\" in "
                       "[template] (did you mean \"mode\"?)\n1 problem found in the "
                       "configuration\n");
}

TEST_F(CheckConfigTest, HelpListsTheFlag) {
  RunResult r = testsupport::Run({testsupport::BinPath("quillet"), "-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("  -check-config\n    \tcheck the configuration and every template "
                       "resource without contacting the backend"),
            std::string::npos)
      << r.err;
}

// Outside -check-config a misspelled key is only a warning: the run goes on
// as before, the key ignored.
TEST_F(CheckConfigTest, NormalRunWarnsAndIgnoresUnknownKeys) {
  dir.Data("app.yaml", "app:\n  x: secret\n");
  dir.Template("app.tmpl", "{{getv \"/app/x\"}}\n");
  GoodResource("app.toml", "mdoe = \"0600\"\n");
  RunResult r = dir.Once();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testsupport::ReadFile(dir.out("app.toml.conf")), "secret\n");
  EXPECT_EQ(Stat(dir.out("app.toml.conf")).perm, 0644u);
  EXPECT_EQ(Count(r.err, " WARNING " + Resource("app.toml") +
                             ": unknown key \"mdoe\" in [template] (did you mean \"mode\"?)\n"),
            1u)
      << r.err;
}

}  // namespace
}  // namespace quillet_e2e
