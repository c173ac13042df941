// Start-up of the daemon as a process: options, configuration file, log
// level, version line, backend selection and their exit statuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "process.h"

namespace {

using testsupport::Run;
using testsupport::RunResult;
using testsupport::TempDir;

const std::regex kLogLine(
    R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2}) [^ ]* [^ ]+\[[0-9]+\]: (PANIC|FATAL|ERROR|WARNING|INFO|DEBUG|TRACE) .*$)");

class StartupTest : public ::testing::Test {
 protected:
  RunResult Quillet(std::vector<std::string> args, const std::string& toml = "",
                    std::vector<std::string> env = {}) {
    std::string config = dir.Join("quillet.toml");
    if (!toml.empty()) testsupport::WriteFile(config, toml);
    args.insert(args.begin(), "-config-file=" + config);
    args.insert(args.begin(), "-confdir=" + dir.Join("conf"));
    args.insert(args.begin(), testsupport::BinPath("quillet"));
    testsupport::RunOptions opts;
    opts.env = std::move(env);
    opts.unset_env = {"ETCDCTL_PEERS"};
    return testsupport::Run(args, opts, std::chrono::seconds(20));
  }

  // Every non-empty stderr line must have the daemon's layout.
  static void ExpectLogLayout(const std::string& err) {
    size_t start = 0;
    while (start < err.size()) {
      size_t end = err.find('\n', start);
      std::string line = err.substr(start, end - start);
      EXPECT_TRUE(std::regex_match(line, kLogLine)) << "bad line: " << line;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }

  TempDir dir;
};

TEST_F(StartupTest, VersionIgnoresMalformedConfigFile) {
  RunResult r = Quillet({"-version"}, "this is [not toml");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(^quillet [0-9]+\.[0-9]+\.[0-9]+ \(Git SHA: [0-9a-f]{7,}, .+\)\n$)")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(StartupTest, HelpAndBadOptions) {
  RunResult help = Quillet({"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.err.find("-backend string\n    \tbackend to use (default \"etcd\")"),
            std::string::npos);

  RunResult bad = Quillet({"--no-such-option"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -no-such-option\nUsage of ", 0), 0u)
      << bad.err;
  EXPECT_NE(bad.err.find("-watch\n    \tenable watch support"), std::string::npos);

  RunResult value = Quillet({"-interval=soon"});
  EXPECT_EQ(value.exit_code, 2);
  EXPECT_NE(value.err.find("invalid value \"soon\" for flag -interval"), std::string::npos);
}

TEST_F(StartupTest, InvalidLogLevelIsFatal) {
  RunResult r = Quillet({"-log-level", "verbose"});
  EXPECT_EQ(r.exit_code, 1);
  ExpectLogLayout(r.err);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(FATAL not a valid level: "verbose"\n$)")))
      << r.err;
}

TEST_F(StartupTest, ConfigFileBeatsCommandLine) {
  // The file says an unknown backend: if the command line won, the env
  // backend would start instead.
  RunResult r = Quillet({"-backend", "env", "-onetime"}, "backend = \"Etcd\"\n");
  EXPECT_EQ(r.exit_code, 1);
  ExpectLogLayout(r.err);
  EXPECT_NE(r.err.find("INFO Backend set to Etcd\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("INFO Starting quillet\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(FATAL Invalid backend\n$)"))) << r.err;
}

TEST_F(StartupTest, DebugLinesShowConfigLoading) {
  RunResult missing = Quillet({"-backend=Nope", "-log-level=debug"});
  EXPECT_EQ(missing.exit_code, 1);
  // Logged before the level is set from the options, so filtered out.
  EXPECT_EQ(missing.err.find("Skipping quillet config file."), std::string::npos);

  RunResult present = Quillet({"-backend=Nope"}, "log-level = \"debug\"\n");
  EXPECT_EQ(present.exit_code, 1);
  EXPECT_NE(present.err.find("INFO Backend source(s) set to \n"), std::string::npos) << present.err;
}

TEST_F(StartupTest, BrokenConfigFileIsFatal) {
  RunResult r = Quillet({}, "interval = \"x\"\n");
  EXPECT_EQ(r.exit_code, 1);
  ExpectLogLayout(r.err);
  EXPECT_NE(r.err.find("FATAL toml: line 1"), std::string::npos) << r.err;
}

TEST_F(StartupTest, WatchRefusedForBackendsThatCannotWatch) {
  for (const char* backend : {"ssm", "dynamodb"}) {
    RunResult r = Quillet({"-watch", std::string("-backend=") + backend, "-table=t"});
    EXPECT_EQ(r.exit_code, 1) << backend;
    EXPECT_NE(r.err.find(std::string("INFO Watch is not supported for backend ") + backend +
                         ". Exiting...\n"),
              std::string::npos)
        << r.err;
  }
  RunResult table = Quillet({"-backend=dynamodb", "-onetime"});
  EXPECT_EQ(table.exit_code, 1);
  EXPECT_NE(table.err.find("FATAL No DynamoDB table configured\n"), std::string::npos);
}

TEST_F(StartupTest, SignalsEndTheRunLoopWithStatusZero) {
  struct Case {
    int sig;
    const char* text;
  } cases[] = {{SIGTERM, "Captured terminated. Exiting..."},
               {SIGINT, "Captured interrupt. Exiting..."}};
  for (const auto& c : cases) {
    testsupport::MakeDirs(dir.Join("conf/conf.d"));
    testsupport::Subprocess q({testsupport::BinPath("quillet"), "-backend=env",
                               "-confdir=" + dir.Join("conf"),
                               "-config-file=" + dir.Join("none.toml"), "-interval=1"});
    ASSERT_TRUE(q.WaitForOutput("Starting quillet", std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    q.Signal(c.sig);
    EXPECT_EQ(q.Wait(std::chrono::seconds(10)), 0) << q.Stderr();
    EXPECT_NE(q.Stderr().find(std::string("INFO ") + c.text + "\n"), std::string::npos)
        << q.Stderr();
  }
}

}  // namespace
