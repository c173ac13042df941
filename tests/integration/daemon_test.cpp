// The daemon end to end: template resources rendered from the file backend
// by the real binary, once, polling and watching, with the files written,
// the commands run, the log lines and the exit statuses.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "daemon_fixture.h"
#include "process.h"

namespace quillet_e2e {
namespace {

using std::chrono::seconds;
using testsupport::Eventually;
using testsupport::ReadFile;
using testsupport::Subprocess;

uid_t UidOf(const char* name) {
  struct passwd* pw = getpwnam(name);
  return pw ? pw->pw_uid : 0;
}
gid_t GidOf(const char* name) {
  struct group* gr = getgrnam(name);
  return gr ? gr->gr_gid : 0;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d.Data("app.yaml", "app:\n  name: shop\n  port: 8080\n  secret: s3cr3t-value\n");
    d.Template("app.tmpl", "name={{getv \"/app/name\"}}\nport={{getv \"/app/port\"}}\n");
  }

  // A resource for out/<name> with the given extra lines.
  void AppResource(const std::string& name, const std::string& extra = "") {
    d.Resource(name + ".toml", "[template]\nsrc = \"app.tmpl\"\ndest = \"" + d.out(name) +
                                   "\"\nkeys = [\"/app\"]\n" + extra);
  }

  std::string Commands() const { return ReadFile(d.path("commands")); }
  // check_cmd and reload_cmd lines that record what ran.
  std::string Recording() const {
    return "check_cmd = \"echo check {{.src}} >> " + d.path("commands") + "; cp {{.src}} " +
           d.path("checked") + "\"\nreload_cmd = \"echo reload >> " + d.path("commands") + "\"\n";
  }

  DaemonDir d;
};

TEST_F(DaemonTest, OneTimeRendersChecksInstallsAndReloads) {
  AppResource("app.conf",
              "owner = \"nobody\"\ngroup = \"daemon\"\nmode = \"0640\"\n" + Recording());
  auto r = d.Once();
  ASSERT_EQ(r.exit_code, 0) << r.err;

  EXPECT_EQ(ReadFile(d.out("app.conf")), "name=shop\nport=8080\n");
  FileStatus st = Stat(d.out("app.conf"));
  EXPECT_EQ(st.perm, 0640u);
  EXPECT_EQ(st.uid, UidOf("nobody"));
  EXPECT_EQ(st.gid, GidOf("daemon"));

  // The check ran on the staged file, beside the destination, before it moved.
  EXPECT_EQ(ReadFile(d.path("checked")), "name=shop\nport=8080\n");
  const std::string cmds = Commands();
  EXPECT_EQ(cmds.rfind("check " + d.out(".app.conf"), 0), 0u) << cmds;
  EXPECT_NE(cmds.find("\nreload\n"), std::string::npos) << cmds;
  EXPECT_TRUE(d.StagedFiles().empty());

  EXPECT_NE(r.err.find("INFO Target config " + d.out("app.conf") + " out of sync\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("INFO Target config " + d.out("app.conf") + " has been updated\n"),
            std::string::npos);

  // A second run finds it in sync: nothing runs, nothing is left behind.
  r = d.Once({"-log-level=debug"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("DEBUG Target config " + d.out("app.conf") + " in sync\n"),
            std::string::npos);
  EXPECT_EQ(Commands(), cmds);
  EXPECT_TRUE(d.StagedFiles().empty());
  // The debug lines name the keys but never their values.
  EXPECT_NE(r.err.find("/app/secret"), std::string::npos);
  EXPECT_EQ(r.err.find("s3cr3t-value"), std::string::npos);
}

TEST_F(DaemonTest, ModeOnlyChangeAndHandChangedMode) {
  AppResource("fixed.conf", "mode = \"0644\"\n" + Recording());
  AppResource("free.conf");
  ASSERT_EQ(d.Once().exit_code, 0);
  ASSERT_EQ(chmod(d.out("fixed.conf").c_str(), 0600), 0);
  ASSERT_EQ(chmod(d.out("free.conf").c_str(), 0604), 0);
  ASSERT_EQ(::truncate(d.path("commands").c_str(), 0), 0);

  auto r = d.Once();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The mode text wins over a hand change: one "has mode" line, then the
  // whole check, move and reload sequence.
  EXPECT_EQ(Stat(d.out("fixed.conf")).perm, 0644u);
  EXPECT_EQ(Count(r.err, "has mode"), 1u) << r.err;
  EXPECT_NE(
      r.err.find("INFO " + d.out("fixed.conf") + " has mode -rw------- should be -rw-r--r--\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(Count(Commands(), "check "), 1u);
  EXPECT_EQ(Count(Commands(), "reload"), 1u);
  // Without a mode text the destination's own mode is kept.
  EXPECT_EQ(Stat(d.out("free.conf")).perm, 0604u);
  EXPECT_EQ(r.err.find(d.out("free.conf") + " out of sync"), std::string::npos);
}

TEST_F(DaemonTest, ModeTextIsAGoNumber) {
  struct Case {
    const char* mode;
    mode_t want;
  } cases[] = {{"0600", 0600}, {"644", 01204 & 0777}, {"04755", 0755}, {"0x1ed", 0755}};
  for (const auto& c : cases) {
    AppResource("m.conf", std::string("mode = \"") + c.mode + "\"\n");
    auto r = d.Once();
    ASSERT_EQ(r.exit_code, 0) << c.mode << r.err;
    EXPECT_EQ(Stat(d.out("m.conf")).perm, c.want) << c.mode;
  }
  AppResource("m.conf", "mode = \"rw-r--r--\"\n");
  auto r = d.Once();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("FATAL strconv.ParseUint: parsing \"rw-r--r--\": invalid syntax\n"),
            std::string::npos)
      << r.err;
}

TEST_F(DaemonTest, NoopReportsButChangesNothing) {
  AppResource("app.conf", "mode = \"0600\"\n" + Recording());
  testsupport::WriteFile(d.out("app.conf"), "old\n", 0644);
  auto r = d.Once({"-noop"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(d.out("app.conf")), "old\n");
  EXPECT_EQ(Stat(d.out("app.conf")).perm, 0644u);
  EXPECT_EQ(Commands(), "");
  EXPECT_TRUE(d.StagedFiles().empty());
  const size_t mode_line = r.err.find("has mode -rw-r--r-- should be -rw-------");
  const size_t md5_line = r.err.find("has md5sum ");
  const size_t warning =
      r.err.find("WARNING Noop mode enabled. " + d.out("app.conf") + " will not be modified\n");
  ASSERT_NE(mode_line, std::string::npos) << r.err;
  ASSERT_NE(md5_line, std::string::npos) << r.err;
  ASSERT_NE(warning, std::string::npos) << r.err;
  EXPECT_LT(md5_line, warning);
}

TEST_F(DaemonTest, SyncOnlyInstallsWithoutCommands) {
  AppResource("app.conf", "check_cmd = \"false\"\nreload_cmd = \"false\"\n");
  auto r = d.Once({"-sync-only"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(d.out("app.conf")), "name=shop\nport=8080\n");
}

TEST_F(DaemonTest, FailingCheckLeavesTheDestinationAndOthersStillRender) {
  AppResource("a-bad.conf", "check_cmd = \"echo 'bad \\\"config\\\"'; exit 3\"\n");
  AppResource("b-good.conf");
  testsupport::WriteFile(d.out("a-bad.conf"), "old\n");
  auto r = d.Once();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadFile(d.out("a-bad.conf")), "old\n");
  EXPECT_EQ(ReadFile(d.out("b-good.conf")), "name=shop\nport=8080\n");
  EXPECT_TRUE(d.StagedFiles().empty());
  // The command's output as a quoted string, then the failure twice: once
  // for the resource, once as the run's fatal end.
  EXPECT_NE(r.err.find("ERROR \"bad \\\"config\\\"\\n\"\n"), std::string::npos) << r.err;
  const std::string failure =
      "Config check failed: check command \"echo 'bad \\\"config\\\"'; exit 3\" failed: exit "
      "status "
      "3\n";
  EXPECT_NE(r.err.find("ERROR " + failure), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("FATAL " + failure), std::string::npos);
}

TEST_F(DaemonTest, FailingReloadKeepsTheNewFile) {
  AppResource("app.conf", "reload_cmd = \"echo reload failed >&2; exit 4\"\n");
  auto r = d.Once();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadFile(d.out("app.conf")), "name=shop\nport=8080\n");
  EXPECT_NE(r.err.find("ERROR \"reload failed\\n\"\n"), std::string::npos) << r.err;
  EXPECT_NE(
      r.err.find("FATAL reload command \"echo reload failed >&2; exit 4\" failed: exit status 4\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("has been updated"), std::string::npos);
}

TEST_F(DaemonTest, FailingTemplateLeavesNothingBehind) {
  d.Template("missing.tmpl", "{{getv \"/app/nope\"}}\n");
  d.Resource("m.toml", "[template]\nsrc = \"missing.tmpl\"\ndest = \"" + d.out("m.conf") +
                           "\"\nkeys = [\"/app\"]\n");
  testsupport::WriteFile(d.out("m.conf"), "old\n");
  auto r = d.Once();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadFile(d.out("m.conf")), "old\n");
  EXPECT_TRUE(d.StagedFiles().empty());
  EXPECT_NE(r.err.find("key does not exist: /app/nope"), std::string::npos) << r.err;

  // A template that does not parse, and one that is missing.
  d.Template("missing.tmpl", "{{if}}\n");
  r = d.Once();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("FATAL Unable to process template " + d.templates() + "/missing.tmpl, "),
            std::string::npos)
      << r.err;
  ::unlink((d.templates() + "/missing.tmpl").c_str());
  r = d.Once();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("FATAL Missing template: " + d.templates() + "/missing.tmpl\n"),
            std::string::npos)
      << r.err;
}

TEST_F(DaemonTest, KeepStageFile) {
  AppResource("app.conf");
  ASSERT_EQ(d.Once().exit_code, 0);
  auto r = d.Once({"-keep-stage-file"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto staged = d.StagedFiles();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].rfind(".app.conf", 0), 0u);
  EXPECT_EQ(Stat(d.out(staged[0])).perm, 0644u);
  EXPECT_NE(r.err.find("INFO Keeping staged file: " + d.out(staged[0]) + "\n"), std::string::npos);
}

TEST_F(DaemonTest, LoadingProblems) {
  // No configuration directory at all: a warning, nothing to do, status 0.
  auto r = testsupport::Run({testsupport::BinPath("quillet"), "-onetime", "-backend=file",
                             "-confdir=" + d.path("nope"), "-config-file=" + d.path("none.toml"),
                             "-file=" + d.data()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("WARNING Cannot load template resources: confdir '" + d.path("nope") +
                       "' does not exist\n"),
            std::string::npos)
      << r.err;

  // conf.d missing below an existing configuration directory: fatal.
  ASSERT_EQ(::rename(d.conf_d().c_str(), d.path("moved").c_str()), 0);
  r = d.Once();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("FATAL "), std::string::npos);
  ASSERT_EQ(::rename(d.path("moved").c_str(), d.conf_d().c_str()), 0);

  // Empty conf.d: a warning and status 0.
  r = d.Once();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("WARNING Found no templates\n"), std::string::npos);

  // One undecodable resource among good ones: nothing is rendered.
  AppResource("a.conf");
  d.Resource("b.toml", "[template]\nsrc = [\n");
  AppResource("c.conf");
  r = d.Once();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("FATAL Cannot process template resource " + d.conf_d() + "/b.toml - "),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(testsupport::FileExists(d.out("a.conf")));
  EXPECT_FALSE(testsupport::FileExists(d.out("c.conf")));
}

TEST_F(DaemonTest, BadBackendDataIsAnErrorNotACrash) {
  AppResource("app.conf");
  struct Case {
    const char* file;
    const char* content;
    const char* want;
  } cases[] = {
      {"bad.yaml", "app: [unclosed\n", "bad.yaml: yaml: "},
      {"bad.json", "{\"app\": ", "bad.json: json: "},
      {"list.yaml", "- a\n- b\n", "cannot unmarshal !!seq"},
      {"notes.txt", "hello", "Invalid file extentsion. YAML or JSON only."},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(d.data() + "/" + c.file, c.content);
    auto r = d.Once();
    EXPECT_EQ(r.exit_code, 1) << c.file;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.file << ": " << r.err;
    ::unlink((d.data() + "/" + c.file).c_str());
  }
}

TEST_F(DaemonTest, EnvironmentBackend) {
  d.Template("env.tmpl", "host={{getv \"/db/host\"}} port={{getv \"/db/port\" \"5432\"}}\n");
  d.Resource("env.toml", "[template]\nsrc = \"env.tmpl\"\ndest = \"" + d.out("env.conf") +
                             "\"\nprefix = \"/qtest\"\nkeys = [\"/db\"]\n");
  testsupport::RunOptions opts;
  opts.env = {"QTEST_DB_HOST=db.local"};
  opts.unset_env = {"QTEST_DB_PORT"};
  auto r = testsupport::Run({testsupport::BinPath("quillet"), "-onetime", "-backend=env",
                             "-confdir=" + d.confdir(), "-config-file=" + d.path("none.toml")},
                            opts, seconds(30));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(d.out("env.conf")), "host=db.local port=5432\n");
}

TEST_F(DaemonTest, WatchingWithNoResourcesExitsAtOnce) {
  auto r = testsupport::Run(d.Args({"-watch"}), {}, seconds(20));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("WARNING Found no templates\n"), std::string::npos);
}

TEST_F(DaemonTest, WatchingRendersAtStartAndAfterEachChange) {
  AppResource("a.conf", Recording());
  d.Template("b.tmpl", "port={{getv \"/app/port\"}}\n");
  d.Resource("b.toml", "[template]\nsrc = \"b.tmpl\"\ndest = \"" + d.out("b.conf") +
                           "\"\nkeys = [\"/app/port\"]\n");
  Subprocess q(d.Args({"-watch"}));
  ASSERT_TRUE(Eventually([&] { return ReadFile(d.out("a.conf")) == "name=shop\nport=8080\n"; },
                         seconds(10)))
      << q.Stderr();
  ASSERT_TRUE(Eventually([&] { return ReadFile(d.out("b.conf")) == "port=8080\n"; }, seconds(10)));

  // A change is noticed by a watch set up after the last render; keep
  // writing new values until one of them shows.
  int n = 0;
  bool seen = Eventually(
      [&] {
        ++n;
        d.Data("app.yaml", "app:\n  name: shop" + std::to_string(n) + "\n  port: 9090\n");
        return Eventually(
            [&] {
              return ReadFile(d.out("a.conf")).rfind("name=shop" + std::to_string(n), 0) == 0;
            },
            std::chrono::milliseconds(500));
      },
      seconds(15));
  EXPECT_TRUE(seen) << q.Stderr();
  EXPECT_TRUE(Eventually([&] { return ReadFile(d.out("b.conf")) == "port=9090\n"; }, seconds(10)));
  // The reload runs just after the file is moved into place.
  EXPECT_TRUE(Eventually([&] { return Count(Commands(), "reload") >= 2; }, seconds(10)));

  q.Signal(SIGINT);
  EXPECT_EQ(q.Wait(seconds(10)), 0);
  EXPECT_NE(q.Stderr().find("INFO Captured interrupt. Exiting...\n"), std::string::npos);
}

// A pass that fails while watching is tried again without waiting for a
// change of the data: here the destination's directory appears only after
// the first pass failed, and the data never changes.
TEST_F(DaemonTest, WatchingRetriesAFailedPassWithoutAChange) {
  d.Resource("late.toml", "[template]\nsrc = \"app.tmpl\"\ndest = \"" + d.out("late/app.conf") +
                              "\"\nkeys = [\"/app\"]\n");
  Subprocess q(d.Args({"-watch"}));
  ASSERT_TRUE(q.WaitForOutput("ERROR ", seconds(10))) << q.Stderr();
  testsupport::MakeDirs(d.out("late"));
  EXPECT_TRUE(Eventually(
      [&] { return ReadFile(d.out("late/app.conf")) == "name=shop\nport=8080\n"; }, seconds(15)))
      << q.Stderr();
  q.Signal(SIGTERM);
  EXPECT_EQ(q.Wait(seconds(10)), 0);
}

TEST_F(DaemonTest, WatchingRetriesAFailingBackendEveryTwoSeconds) {
  AppResource("app.conf");
  Subprocess q({testsupport::BinPath("quillet"), "-confdir=" + d.confdir(),
                "-config-file=" + d.path("none.toml"), "-backend=file",
                "-file=" + d.path("no-such-dir/data.yaml"), "-watch"});
  // The first render fails (no data), then every watch attempt fails: the
  // directory the file would appear in does not exist either.
  ASSERT_TRUE(Eventually([&] { return Count(q.Stderr(), "ERROR ") >= 3; }, seconds(10)))
      << q.Stderr();
  EXPECT_TRUE(q.running());
  EXPECT_EQ(q.Stderr().find("FATAL"), std::string::npos);
  q.Signal(SIGTERM);
  EXPECT_EQ(q.Wait(seconds(10)), 0);
  EXPECT_NE(q.Stderr().find("INFO Captured terminated. Exiting...\n"), std::string::npos);
}

TEST_F(DaemonTest, PollingReloadsResourcesAndDataOnEveryPass) {
  Subprocess q(d.Args({"-interval=1"}));
  // Resources added while polling are picked up on the next pass.
  ASSERT_TRUE(q.WaitForOutput("WARNING Found no templates", seconds(10)));
  AppResource("app.conf");
  ASSERT_TRUE(Eventually([&] { return ReadFile(d.out("app.conf")) == "name=shop\nport=8080\n"; },
                         seconds(10)))
      << q.Stderr();
  d.Data("app.yaml", "app:\n  name: polled\n  port: 1\n");
  EXPECT_TRUE(Eventually([&] { return ReadFile(d.out("app.conf")) == "name=polled\nport=1\n"; },
                         seconds(10)));
  // A failing pass is logged and the polling goes on.
  d.Template("app.tmpl", "{{getv \"/nope\"}}");
  EXPECT_TRUE(q.WaitForOutput("ERROR template: ", seconds(10))) << q.Stderr();
  EXPECT_TRUE(q.running());
  q.Signal(SIGTERM);
  EXPECT_EQ(q.Wait(seconds(10)), 0);
  EXPECT_NE(q.Stderr().find("INFO Captured terminated. Exiting...\n"), std::string::npos);

  // A resource that stops decoding on a later pass ends the daemon.
  d.Resource("broken.toml", "[template\n");
  Subprocess broken(d.Args({"-interval=0"}));
  EXPECT_EQ(broken.Wait(seconds(10)), 1);
  EXPECT_NE(broken.Stderr().find("FATAL Cannot process template resource "), std::string::npos);
}

TEST_F(DaemonTest, PollingWithoutAConfigurationDirectoryWarnsOnEveryPass) {
  Subprocess q({testsupport::BinPath("quillet"), "-interval=1", "-backend=file",
                "-file=" + d.data(), "-confdir=" + d.path("nope"),
                "-config-file=" + d.path("none.toml")});
  const std::string warning =
      "WARNING Cannot load template resources: confdir '" + d.path("nope") + "' does not exist\n";
  EXPECT_TRUE(Eventually([&] { return Count(q.Stderr(), warning) >= 2; }, seconds(10)))
      << q.Stderr();
  EXPECT_TRUE(q.running());
  EXPECT_EQ(q.Stderr().find("ERROR"), std::string::npos);
}

TEST_F(DaemonTest, MountedDestinationIsWrittenInPlace) {
  AppResource("app.conf");
  testsupport::WriteFile(d.out("app.conf"), "old\n");
  testsupport::WriteFile(d.path("backing"), "old\n");
  if (::mount(d.path("backing").c_str(), d.out("app.conf").c_str(), nullptr, MS_BIND, nullptr) !=
      0) {
    GTEST_SKIP() << "bind mounts are not available here";
  }
  auto r = d.Once({"-log-level=debug"});
  ::umount(d.out("app.conf").c_str());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("DEBUG Rename failed - target is likely a mount. Trying to write instead\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(d.path("backing")), "name=shop\nport=8080\n");
  EXPECT_TRUE(d.StagedFiles().empty());
}

}  // namespace
}  // namespace quillet_e2e
