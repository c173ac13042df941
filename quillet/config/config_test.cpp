#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "log/log.h"
#include "process.h"
#include "util/duration.h"
#include "util/tomldecode.h"

namespace quillet::config {
namespace {

// Answers SRV look-ups from a table; never touches the network.
class FakeResolver : public net::Resolver {
 public:
  std::map<std::string, std::vector<net::SRVRecord>> srv;
  std::vector<std::string> asked;

  Result<std::vector<net::SRVRecord>> LookupSRV(const std::string& name) override {
    asked.push_back(name);
    auto it = srv.find(name);
    if (it == srv.end()) return Error("lookup " + name + ": no such host");
    return it->second;
  }
  Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    return Error("lookup " + host + ": no such host");
  }
};

// Parses args over the defaults, with the configuration file (if any) in a
// temp dir, and runs initConfig.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"QUILLET_CLIENT_CAKEYS", "QUILLET_CLIENT_CERT", "QUILLET_CLIENT_KEY",
                          "ETCDCTL_PEERS", "QUILLET_METRICS_ADDR"}) {
      unsetenv(v);
    }
  }

  Error Init(std::vector<std::string> args, const std::string& toml = "") {
    FlagSet flags("quillet");
    DefineFlags(&flags, &cfg);
    std::string path = dir.Join("quillet.toml");
    if (!toml.empty()) testsupport::WriteFile(path, toml);
    args.insert(args.begin(), "-config-file=" + path);
    EXPECT_EQ(flags.Parse(args), FlagSet::Outcome::kOk) << flags.error();
    return initConfig(&cfg, resolver);
  }

  testsupport::TempDir dir;
  FakeResolver resolver;
  Config cfg;
};

TEST_F(ConfigTest, DefaultsWithoutFile) {
  ASSERT_TRUE(Init({}).ok());
  EXPECT_EQ(cfg.Backend.Backend, "etcd");
  EXPECT_EQ(cfg.Backend.BackendNodes, std::vector<std::string>{"http://127.0.0.1:2379"});
  EXPECT_EQ(cfg.Interval, 600);
  EXPECT_EQ(cfg.Backend.Filter, "*");
  EXPECT_EQ(cfg.Template.ConfigDir, "/etc/quillet/conf.d");
  EXPECT_EQ(cfg.Template.TemplateDir, "/etc/quillet/templates");
}

TEST_F(ConfigTest, FileWinsOverCommandLine) {
  ASSERT_TRUE(
      Init({"-backend", "consul", "-node", "a", "-node", "b", "-interval", "5", "-prefix", "/cli"},
           "backend = \"etcd\"\nnodes = [\"x\", \"y\"]\nconfdir = \"/srv/q/\"\n")
          .ok());
  EXPECT_EQ(cfg.Backend.Backend, "etcd");
  EXPECT_EQ(cfg.Backend.BackendNodes, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(cfg.Interval, 5);  // not in the file: the command line decides
  EXPECT_EQ(cfg.Template.Prefix, "/cli");
  EXPECT_EQ(cfg.Template.ConfigDir, "/srv/q/conf.d");
}

TEST_F(ConfigTest, RepeatedNodeOptionKeepsOrder) {
  ASSERT_TRUE(Init({"-backend=consul", "-node", "a", "-node", "b"}).ok());
  EXPECT_EQ(cfg.Backend.BackendNodes, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ConfigTest, KeyMatching) {
  ASSERT_TRUE(Init({},
                   "BACKEND = \"redis\"\nkeepstagefile = true\nONETIME = true\n"
                   "Sync-Only = true\nclient_insecure = true\nunknown = 3\n"
                   "Role = \"r\"\nlog-level = \"debug\"\n")
                  .ok());
  EXPECT_EQ(cfg.Backend.Backend, "redis");
  EXPECT_TRUE(cfg.Template.KeepStageFile);
  EXPECT_TRUE(cfg.OneTime);
  EXPECT_TRUE(cfg.Template.SyncOnly);
  EXPECT_TRUE(cfg.Backend.ClientInsecure);
  EXPECT_FALSE(cfg.ClientInsecure);
  EXPECT_EQ(cfg.Backend.Role, "r");
  EXPECT_EQ(cfg.Backend.BackendNodes, std::vector<std::string>{"127.0.0.1:6379"});
}

// Unknown settings are still ignored, but each is warned about, naming the
// file; internal field names are never offered as the setting meant.
TEST_F(ConfigTest, UnknownSettingsAreWarnedAbout) {
  util::tomldecode::KeepWarnings warned;
  ASSERT_TRUE(Init({"-interval=7"},
                   "intervall = 5\nLog_Level = \"debug\"\nbackend = \"file\"\n"
                   "StoreClients = 1\nconfigfil = \"x\"\nprintversio = true\n"
                   "onetime = true\nconfigdir = \"/d\"\n")
                  .ok());
  EXPECT_EQ(cfg.Interval, 7);
  EXPECT_EQ(cfg.Backend.Backend, "file");
  EXPECT_TRUE(cfg.OneTime);
  const std::string file = dir.Join("quillet.toml");
  // In key order: toml++ keeps the keys of a table sorted.
  EXPECT_EQ(warned.warnings(),
            (std::vector<std::string>{
                file + ": unknown setting \"Log_Level\" (did you mean \"log-level\"?)",
                file + ": unknown setting \"StoreClients\"",
                file + ": unknown setting \"configfil\"",
                file + ": unknown setting \"intervall\" (did you mean \"interval\"?)",
                file + ": unknown setting \"printversio\"",
            }));
}

TEST_F(ConfigTest, DecodeErrors) {
  struct Case {
    const char* toml;
    const char* want;
  } cases[] = {
      {"interval = \"ten\"\n", "incompatible types"},
      {"nodes = \"a\"\n", "incompatible types"},
      {"backend = \n", "toml: line 1"},
      {"nodes = [1]\n", "incompatible types"},
  };
  for (const auto& c : cases) {
    Config fresh;
    cfg = fresh;
    Error err = Init({}, c.toml);
    ASSERT_FALSE(err.ok()) << c.toml;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
}

// The daemon's duration settings are texts with a unit, zero or more, in the
// file and on the command line alike; the message says what to write.
TEST_F(ConfigTest, DurationsNeedAUnitAndMayNotBeNegative) {
  const std::string again = "; write \"0s\" or more, such as \"30s\"";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string toml;
    std::string want;  // empty: loads
  } cases[] = {
      {"integer timeout",
       {},
       "\ncommand-timeout = 30\n",
       "toml: line 2 (last key \"command-timeout\"): a duration is a text with a unit, not the "
       "number 30; write \"30s\" for 30 seconds"},
      {"float timeout",
       {},
       "command-timeout = 1.5\n",
       "toml: line 1 (last key \"command-timeout\"): a duration is a text with a unit, not the "
       "number 1.5; write \"1.5s\" for 1.5 seconds"},
      {"negative integer timeout",
       {},
       "command-timeout = -5\n",
       "toml: line 1 (last key \"command-timeout\"): a duration is a text with a unit, not the "
       "number -5" +
           again},
      {"negative timeout",
       {},
       "command-timeout = \"-5s\"\n",
       "toml: line 1 (last key \"command-timeout\"): negative duration \"-5s\"" + again},
      {"timeout without a unit",
       {},
       "command-timeout = \"30\"\n",
       "toml: line 1 (last key \"command-timeout\"): time: missing unit in duration \"30\"; "
       "write \"30s\" for 30 seconds"},
      {"integer wait",
       {},
       "wait = 5\n",
       "toml: line 1 (last key \"wait\"): a duration is a text with a unit, not the number 5; "
       "write \"5s\" for 5 seconds"},
      {"negative wait",
       {},
       "wait = \"-1s:2s\"\n",
       "invalid wait \"-1s:2s\": negative duration \"-1s\"" + again},
      {"negative wait option",
       {"-wait=-1s"},
       "",
       "invalid wait \"-1s\": negative duration \"-1s\"" + again},
      {"no limit", {}, "command-timeout = \"0\"\nwait = \"0s\"\n", ""},
      {"texts", {}, "command-timeout = \"1m30s\"\nwait = \"1s:5s\"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg = Config();
    ::unlink(dir.Join("quillet.toml").c_str());
    Error err = Init(c.args, c.toml);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.message(), c.want);
    }
  }
  // The option takes the same texts.
  for (const char* value : {"-5s", "30"}) {
    Config fresh;
    FlagSet flags("quillet");
    DefineFlags(&flags, &fresh);
    EXPECT_EQ(flags.Parse({std::string("-command-timeout=") + value}), FlagSet::Outcome::kError);
    EXPECT_EQ(flags.error(), std::string("invalid value \"") + value +
                                 "\" for flag -command-timeout: " +
                                 util::ParseSettingDuration(value).error().message());
  }
}

TEST_F(ConfigTest, DefaultNodesPerBackend) {
  struct Case {
    const char* backend;
    std::vector<std::string> nodes;
  } cases[] = {
      {"consul", {"127.0.0.1:8500"}},
      {"redis", {"127.0.0.1:6379"}},
      {"vault", {"http://127.0.0.1:8200"}},
      {"zookeeper", {"127.0.0.1:2181"}},
      {"env", {}},
      {"file", {}},
  };
  for (const auto& c : cases) {
    Config fresh;
    cfg = fresh;
    ASSERT_TRUE(Init({std::string("-backend=") + c.backend}).ok());
    EXPECT_EQ(cfg.Backend.BackendNodes, c.nodes) << c.backend;
  }
}

TEST_F(ConfigTest, EtcdctlPeers) {
  setenv("ETCDCTL_PEERS", "http://a:1,http://b:2,", 1);
  ASSERT_TRUE(Init({}).ok());
  EXPECT_EQ(cfg.Backend.BackendNodes, (std::vector<std::string>{"http://a:1", "http://b:2", ""}));
  Config fresh;
  cfg = fresh;
  ASSERT_TRUE(Init({"-node=http://c:3"}).ok());
  EXPECT_EQ(cfg.Backend.BackendNodes, std::vector<std::string>{"http://c:3"});
}

TEST_F(ConfigTest, SrvRecords) {
  resolver.srv["_etcd._tcp.example.test."] = {{"one.example.test.", 2379, 0, 0},
                                              {"::1", 2380, 0, 0}};
  ASSERT_TRUE(Init({"-srv-domain=example.test", "-scheme=https", "-node=ignored"}).ok());
  EXPECT_EQ(resolver.asked, std::vector<std::string>{"_etcd._tcp.example.test."});
  EXPECT_EQ(cfg.Backend.BackendNodes,
            (std::vector<std::string>{"https://one.example.test:2379", "https://[::1]:2380"}));

  Config fresh;
  cfg = fresh;
  resolver.srv["_consul._tcp.example.test."] = {{"c.example.test.", 8500, 0, 0}};
  ASSERT_TRUE(Init({"-backend=consul", "-srv-domain=example.test"}).ok());
  EXPECT_EQ(cfg.Backend.BackendNodes, std::vector<std::string>{"c.example.test:8500"});

  Config fresh2;
  cfg = fresh2;
  resolver.asked.clear();
  ASSERT_TRUE(Init({"-backend=env", "-srv-domain=example.test"}).ok());
  EXPECT_TRUE(resolver.asked.empty());

  Config fresh3;
  cfg = fresh3;
  Error err = Init({"-srv-record=_missing._tcp.example.test."});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(),
            "Cannot get nodes from SRV records lookup _missing._tcp.example.test.: no such host");
}

TEST_F(ConfigTest, EnvironmentOverridesOnlyFillEmptySettings) {
  setenv("QUILLET_CLIENT_CERT", "/env/cert", 1);
  setenv("QUILLET_CLIENT_KEY", "/env/key", 1);
  setenv("QUILLET_CLIENT_CAKEYS", "", 1);
  ASSERT_TRUE(Init({"-client-cert=/cli/cert"}).ok());
  EXPECT_EQ(cfg.Backend.ClientCert, "/cli/cert");
  EXPECT_EQ(cfg.Backend.ClientKey, "/env/key");
  EXPECT_EQ(cfg.Backend.ClientCaKeys, "");
}

TEST_F(ConfigTest, MetricsAddressAndLogFormat) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string toml;
    const char* env;  // QUILLET_METRICS_ADDR, when set
    std::string addr, format, error;
  } cases[] = {
      {"defaults", {}, "", nullptr, "", "text", ""},
      {"command line",
       {"-metrics-addr=127.0.0.1:9100", "-log-format=json"},
       "",
       nullptr,
       "127.0.0.1:9100",
       "json",
       ""},
      {"file wins",
       {"-metrics-addr=127.0.0.1:1"},
       "metrics_addr = \"[::1]:9100\"\nlog-format = \"json\"\n",
       nullptr,
       "[::1]:9100",
       "json",
       ""},
      {"environment fills an empty setting", {}, "", "localhost:0", "localhost:0", "text", ""},
      {"environment loses to the command line",
       {"-metrics-addr=:9100"},
       "",
       "127.0.0.1:1",
       ":9100",
       "text",
       ""},
      {"no port",
       {"-metrics-addr=127.0.0.1"},
       "",
       nullptr,
       "",
       "",
       R"(invalid metrics address "127.0.0.1": missing port (HOST:PORT))"},
      {"bad port",
       {"-metrics-addr=127.0.0.1:99999"},
       "",
       nullptr,
       "",
       "",
       R"(invalid metrics address "127.0.0.1:99999": invalid port)"},
      {"names are not looked up",
       {"-metrics-addr=metrics.example:80"},
       "",
       nullptr,
       "",
       "",
       R"(invalid metrics address "metrics.example:80": host must be an IP address or localhost, not metrics.example)"},
      {"bad IPv6",
       {"-metrics-addr=[::zz]:80"},
       "",
       nullptr,
       "",
       "",
       R"(invalid metrics address "[::zz]:80": invalid IPv6 address ::zz)"},
      {"bad format",
       {"-log-format=JSON"},
       "",
       nullptr,
       "",
       "",
       R"(not a valid log format: "JSON" (text or json))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg = Config();
    ::unlink(dir.Join("quillet.toml").c_str());
    if (c.env) {
      setenv("QUILLET_METRICS_ADDR", c.env, 1);
    } else {
      unsetenv("QUILLET_METRICS_ADDR");
    }
    Error err = Init(c.args, c.toml);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(cfg.MetricsAddr, c.addr);
    EXPECT_EQ(cfg.LogFormat, c.format);
    EXPECT_EQ(log::CurrentFormat(), c.format == "json" ? log::Format::kJson : log::Format::kText);
  }
  unsetenv("QUILLET_METRICS_ADDR");
  log::SetFormat(log::Format::kText);
}

TEST_F(ConfigTest, DynamoDBNeedsTable) {
  Error err = Init({"-backend=dynamodb"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "No DynamoDB table configured");
}

// missing_key is a settings-file default for every resource; a value the
// engine has no option for is refused when the settings are loaded.
TEST_F(ConfigTest, MissingKeySetting) {
  ASSERT_TRUE(Init({}, "missing_key = \"error\"\n").ok());
  EXPECT_EQ(cfg.Template.MissingKey, "error");
  {
    util::tomldecode::KeepWarnings warned;
    ASSERT_TRUE(Init({}, "missing_keys = \"zero\"\n").ok());
    EXPECT_EQ(warned.warnings(),
              std::vector<std::string>{dir.Join("quillet.toml") +
                                       ": unknown setting \"missing_keys\" (did you mean "
                                       "\"missing_key\"?)"});
  }
  Error err = Init({}, "missing_key = \"strict\"\n");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(),
            "missing_key: \"strict\" is not one of \"default\", \"zero\", \"error\"");
}

// The secrets given as files, in the settings file or on the command line:
// the text without one trailing newline, each in its own setting; a file
// beside its value, or one that cannot be a secret, is refused without the
// secret in the message.
TEST_F(ConfigTest, SecretsFromFilesAndTheirSettings) {
  const std::string token = dir.Join("token"), password = dir.Join("password"),
                    secret_id = dir.Join("secret-id");
  testsupport::WriteFile(token, "TOKEN-a\r\n");
  testsupport::WriteFile(password, "pass word\n\n");
  testsupport::WriteFile(secret_id, "SECRET-a");
  for (const auto& p : {token, password, secret_id}) ::chmod(p.c_str(), 0600);
  ASSERT_TRUE(Init({"-auth-token-file=" + token},
                   "password_file = \"" + password + "\"\nsecret_id_file = \"" + secret_id +
                       "\"\npid_file = \"/run/q.pid\"\nresync = \"90s\"\n")
                  .ok());
  EXPECT_EQ(cfg.Backend.AuthToken, "TOKEN-a");
  EXPECT_EQ(cfg.Backend.Password, "pass word\n");  // one newline only
  EXPECT_EQ(cfg.Backend.SecretID, "SECRET-a");
  EXPECT_EQ(cfg.PidFile, "/run/q.pid");
  EXPECT_EQ(cfg.Template.Resync, std::chrono::seconds(90));

  testsupport::WriteFile(dir.Join("empty"), "\n");
  struct Case {
    std::vector<std::string> args;
    std::string toml;
    std::string want;
  } cases[] = {
      {{"-password-file=" + password, "-password=x"},
       "",
       "password-file and password are both given; give the secret one way"},
      {{"-auth-token-file=" + token},
       "auth_token = \"TOKEN-b\"\n",
       "auth-token-file and auth-token are both given; give the secret one way"},
      {{"-secret-id-file=" + dir.Join("empty")},
       "",
       "secret-id-file: " + dir.Join("empty") + " is empty"},
      {{"-secret-id-file=/dev/null"},
       "",
       "secret-id-file: /dev/null is not a regular file but a character device"},
      {{}, "resync = 5\n", "*"},
  };
  for (const auto& c : cases) {
    cfg = Config{};
    Error err = Init(c.args, c.toml);
    ASSERT_FALSE(err.ok()) << c.want;
    if (c.want != "*") EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.message().find("TOKEN-"), std::string::npos);
  }
}

TEST_F(ConfigTest, ReloadGroupTables) {
  ASSERT_TRUE(Init({},
                   "[reload_groups.web]\n"
                   "check_cmd = [\"nginx\", \"-t\", \"-c\", \"{{.dests}}\"]\n"
                   "reload_cmd = \"systemctl reload nginx\"\n"
                   "wait = \"2s\"\n"
                   "[reload_groups.db]\n")
                  .ok());
  ASSERT_EQ(cfg.Template.ReloadGroups.size(), 2u);
  const auto& web = cfg.Template.ReloadGroups.at("web");
  EXPECT_EQ(web.CheckCmd, "");
  EXPECT_EQ(web.CheckArgv, (std::vector<std::string>{"nginx", "-t", "-c", "{{.dests}}"}));
  EXPECT_EQ(web.ReloadCmd, "systemctl reload nginx");
  EXPECT_TRUE(web.ReloadArgv.empty());
  EXPECT_EQ(web.Wait, "2s");
  EXPECT_TRUE(cfg.Template.ReloadGroups.at("db").ReloadCmd.empty());
  {
    util::tomldecode::KeepWarnings warned;
    ASSERT_TRUE(Init({}, "[reload_groups.web]\nreload_cdm = \"x\"\n").ok());
    ASSERT_EQ(warned.warnings().size(), 1u);
    EXPECT_NE(
        warned.warnings()[0].find("unknown key \"reload_cdm\" in [reload_groups.web] (did you mean "
                                  "\"reload_cmd\"?)"),
        std::string::npos)
        << warned.warnings()[0];
  }
  struct Case {
    const char* toml;
    const char* want;
  } cases[] = {
      {"reload_groups = 1\n", "incompatible types"},
      {"[reload_groups]\nweb = \"x\"\n", "incompatible types"},
      {"[reload_groups.web]\nreload_cmd = []\n", "an empty list of words names no program"},
      {"[reload_groups.web]\nwait = 5\n", "write \"5s\""},
      {"[reload_groups.web]\nwait = \"-1s\"\n", "reload_groups.web.wait: negative duration"},
      {"[reload_groups.web]\ncheck_cmd = 3\n", "incompatible types"},
  };
  for (const auto& c : cases) {
    cfg = Config();
    Error err = Init({}, c.toml);
    ASSERT_FALSE(err.ok()) << c.toml;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
  }
}

TEST(VersionTest, Line) {
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      VersionLine(), R"(quillet [0-9]+\.[0-9]+\.[0-9]+ \(Git SHA: [0-9a-f]+, .+\))"))
      << VersionLine();
}

}  // namespace
}  // namespace quillet::config

namespace quillet::config {
namespace {

TEST_F(ConfigTest, TheExecTableAndOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* toml;
    std::vector<std::string> argv;  // the command as a list
    const char* command;            // or as a text
    std::chrono::nanoseconds killTimeout;
    bool forwardHup;
  };
  const Case cases[] = {
      {"options",
       {"-exec", "nginx -g 'daemon off;'", "-exec-kill-timeout=5s", "-exec-forward-hup"},
       "",
       {},
       "nginx -g 'daemon off;'",
       std::chrono::seconds(5),
       true},
      {"a list in the file",
       {},
       "[exec]\ncommand = [\"nginx\", \"-g\", \"daemon off;\"]\n",
       {"nginx", "-g", "daemon off;"},
       "",
       std::chrono::seconds(30),
       false},
      {"the file wins",
       {"-exec", "old", "-exec-forward-hup=true"},
       "[exec]\ncommand = [\"new\"]\nforward_hup = false\nkill_timeout = \"1m\"\n",
       {"new"},
       "",
       std::chrono::minutes(1),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg = Config();
    ASSERT_TRUE(Init(c.args, c.toml).ok());
    EXPECT_TRUE(cfg.Exec.enabled());
    EXPECT_EQ(cfg.Exec.Argv, c.argv);
    EXPECT_EQ(cfg.Exec.Command, c.command);
    EXPECT_EQ(cfg.Exec.KillTimeout, c.killTimeout);
    EXPECT_EQ(cfg.Exec.ForwardHup, c.forwardHup);
  }
  cfg = Config();
  ASSERT_TRUE(Init({}, "# nothing\n").ok());
  EXPECT_FALSE(cfg.Exec.enabled());
  cfg = Config();
  EXPECT_EQ(Init({"-exec=x", "-exec-kill-signal=TERMINATE"}).message(),
            "exec kill_signal: unknown signal \"TERMINATE\"");
}

TEST(ExecSignals, NamesAndNumbers) {
  struct Case {
    const char* text;
    int sig;
  };
  for (const Case& c : {Case{"SIGHUP", SIGHUP}, Case{"hup", SIGHUP}, Case{"SigUsr2", SIGUSR2},
                        Case{"15", SIGTERM}, Case{"WINCH", SIGWINCH}, Case{"SIGNOPE", 0},
                        Case{"0", 0}, Case{"999", 0}, Case{"", 0}, Case{"SIG", 0}}) {
    EXPECT_EQ(ParseSignalName(c.text), c.sig) << c.text;
  }
  EXPECT_EQ(SignalName(SIGQUIT), "SIGQUIT");
  EXPECT_EQ(ValidateExec(ExecConfig{.Argv = {"x"}, .ReloadSignal = "KILL"}, false).message(),
            "exec reload_signal: \"KILL\" cannot be a reload signal");
}

}  // namespace
}  // namespace quillet::config
