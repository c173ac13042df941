#include "backends/vault/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "log/log.h"
#include "process.h"
#include "vault_double.h"

namespace quillet::backends::vault {
namespace {

using namespace std::chrono_literals;
using testdoubles::VaultDouble;

Params EmptyParams() {
  return {{"app-id", ""},   {"user-id", ""},  {"role-id", ""}, {"secret-id", ""},
          {"username", ""}, {"password", ""}, {"token", ""},   {"cert", ""},
          {"key", ""},      {"caCert", ""},   {"path", ""}};
}

Params With(std::initializer_list<std::pair<const std::string, std::string>> set) {
  Params p = EmptyParams();
  for (const auto& [k, v] : set) p[k] = v;
  return p;
}

// Unsets VAULT_TOKEN for the test (or sets it) and restores it afterwards.
class ScopedVaultToken {
 public:
  explicit ScopedVaultToken(const char* value = nullptr) {
    if (const char* old = std::getenv("VAULT_TOKEN")) old_ = old;
    if (value) {
      setenv("VAULT_TOKEN", value, 1);
    } else {
      unsetenv("VAULT_TOKEN");
    }
  }
  ~ScopedVaultToken() {
    if (old_.empty()) {
      unsetenv("VAULT_TOKEN");
    } else {
      setenv("VAULT_TOKEN", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

// Redirects standard error, where the logger writes, into a file.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_.Join("stderr")) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  // What was written so far, still capturing.
  std::string Peek() {
    fflush(stderr);
    return testsupport::ReadFile(path_);
  }
  std::string Restore() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
    return testsupport::ReadFile(path_);
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

class VaultClientTest : public ::testing::Test {
 protected:
  VaultClientTest() {
    vault_.EnableAppRole("approle", "role-1", "secret-1");
    vault_.MountKV("secret", 1);
    vault_.MountKV("kv", 2);
  }
  std::unique_ptr<Client> Login() {
    auto client =
        New(vault_.url(), "app-role", With({{"role-id", "role-1"}, {"secret-id", "secret-1"}}));
    EXPECT_TRUE(client.ok()) << client.error().message();
    return client.ok() ? std::move(*client) : nullptr;
  }

  ScopedVaultToken noEnvToken_;
  VaultDouble vault_;
};

TEST_F(VaultClientTest, EveryAuthMethodLogsInAtItsMountPath) {
  testsupport::TempDir dir;
  std::string jwtFile = dir.Join("token");
  testsupport::WriteFile(jwtFile, "eyJ.jwt.sig");
  vault_.EnableAppRole("custom-approle", "role-2", "secret-2");
  vault_.EnableAppId("app-id", "app-1", "user-1");
  vault_.EnableGithub("github", "gh-token");
  vault_.EnableUserpass("userpass", "alice", "pw");
  vault_.EnableKubernetes("kubernetes", "eyJ.jwt.sig", "k8s-role");
  vault_.AddToken("root-token");

  struct Case {
    const char* authType;
    Params params;
    std::string loginRequest;  // method and path of the request that logs in
  };
  const Case cases[] = {
      {"app-role", With({{"role-id", "role-1"}, {"secret-id", "secret-1"}}),
       "PUT /v1/auth/approle/login"},
      {"app-role",
       With({{"role-id", "role-2"}, {"secret-id", "secret-2"}, {"path", "custom-approle"}}),
       "PUT /v1/auth/custom-approle/login"},
      {"app-id", With({{"app-id", "app-1"}, {"user-id", "user-1"}}), "PUT /v1/auth/app-id/login"},
      {"github", With({{"token", "gh-token"}}), "PUT /v1/auth/github/login"},
      {"userpass", With({{"username", "alice"}, {"password", "pw"}}),
       "PUT /v1/auth/userpass/login/alice"},
      {"kubernetes", With({{"role-id", "k8s-role"}}), "PUT /v1/auth/kubernetes/login"},
      {"token", With({{"token", "root-token"}}), "GET /v1/auth/token/lookup-self"},
  };
  Settings settings;
  settings.kubernetesTokenFile = jwtFile;
  vault_.PutSecret("secret", "app", R"({"value":"v"})");
  for (const auto& c : cases) {
    size_t before = vault_.Requests().size();
    auto client = New(vault_.url(), c.authType, c.params, settings);
    ASSERT_TRUE(client.ok()) << c.authType << ": " << client.error().message();
    // The login comes first, apart from the token lookups of the renewers
    // (the previous client's may still reach the server).
    auto requests = vault_.Requests();
    std::string first;
    for (size_t i = before; i < requests.size() && first.empty(); ++i) {
      std::string sent = requests[i].method + " " + requests[i].path;
      if (sent != "GET /v1/auth/token/lookup-self" || sent == c.loginRequest) first = sent;
    }
    EXPECT_EQ(first, c.loginRequest) << c.authType;
    // The token it holds now opens the secrets.
    auto values = (*client)->GetValues({"/secret/app"});
    ASSERT_TRUE(values.ok()) << c.authType << ": " << values.error().message();
    EXPECT_EQ(values->at("/secret/app"), "v") << c.authType;
  }
  // The bodies carry the fields Vault expects.
  for (const auto& r : vault_.Requests()) {
    if (r.path == "/v1/auth/kubernetes/login") {
      EXPECT_EQ(r.body, R"({"jwt":"eyJ.jwt.sig","role":"k8s-role"})");
    }
    if (r.path == "/v1/auth/userpass/login/alice") {
      EXPECT_EQ(r.body, R"({"password":"pw"})");
    }
  }
}

TEST_F(VaultClientTest, StartUpFailures) {
  testsupport::TempDir dir;
  Settings noJwt;
  noJwt.kubernetesTokenFile = dir.Join("absent");
  struct Case {
    const char* name;
    std::string authType;
    Params params;
    std::string want;
  };
  const Case cases[] = {
      {"no auth type", "", EmptyParams(),
       "you have to set the auth type when using the vault backend"},
      {"app-role without role-id", "app-role", With({{"secret-id", "s"}}),
       "role-id is missing from configuration"},
      {"app-role without secret-id", "app-role", With({{"role-id", "role-1"}}),
       "secret-id is missing from configuration"},
      {"app-id without user-id", "app-id", With({{"app-id", "a"}}),
       "user-id is missing from configuration"},
      {"github without token", "github", EmptyParams(), "token is missing from configuration"},
      {"token without token", "token", EmptyParams(), "token is missing from configuration"},
      {"userpass without password", "userpass", With({{"username", "alice"}}),
       "password is missing from configuration"},
      {"kubernetes without its token file", "kubernetes", With({{"role-id", "r"}}),
       "open " + noJwt.kubernetesTokenFile + ": no such file or directory"},
      {"unknown auth type", "bogus", EmptyParams(), "Unable to authenticate"},
  };
  for (const auto& c : cases) {
    auto client = New(vault_.url(), c.authType, c.params, noJwt);
    ASSERT_FALSE(client.ok()) << c.name;
    EXPECT_EQ(client.error().message(), c.want) << c.name;
  }

  // A refused login fails with Vault's answer; so does an unknown token.
  auto refused = New(vault_.url(), "app-role", With({{"role-id", "role-1"}, {"secret-id", "bad"}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("Code: 400"), std::string::npos);
  EXPECT_NE(refused.error().message().find("invalid credentials"), std::string::npos);
  auto badToken = New(vault_.url(), "token", With({{"token", "nope"}}));
  ASSERT_FALSE(badToken.ok());
  EXPECT_NE(badToken.error().message().find("permission denied"), std::string::npos);
  // A method that is not mounted there.
  auto unmounted = New(vault_.url(), "userpass", With({{"username", "a"}, {"password", "b"}}));
  ASSERT_FALSE(unmounted.ok());
  EXPECT_NE(unmounted.error().message().find("Code: 404"), std::string::npos);
}

TEST_F(VaultClientTest, TokenFromTheEnvironmentNeedsNoLoginAnswer) {
  vault_.AddToken("env-token");
  vault_.PutSecret("secret", "app", R"({"value":"v"})");
  ScopedVaultToken env("env-token");
  auto client = New(vault_.url(), "bogus", EmptyParams());
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto values = (*client)->GetValues({"/secret/app"});
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(vault_.Requests().back().token, "env-token");
}

TEST_F(VaultClientTest, SecretsBecomeJsonTextAndFlattenedStrings) {
  vault_.PutSecret("secret", "app/db", R"({"user":"alice","port":5432})");
  vault_.PutSecret("secret", "app/single", R"({"value":"only me"})");
  vault_.PutSecret("secret", "app/number", R"({"value":12.50})");
  vault_.PutSecret(
      "secret", "app/deep/nested",
      R"({"z":{"b":"x<y>&z","a":{"c":"deepest"}},"big":123456789012345678901234567890,"f":1.10,"t":true})");
  vault_.PutSecret("secret", "elsewhere", R"({"value":"not requested"})");
  auto client = Login();

  auto values = client->GetValues({"/secret/app"});
  ASSERT_TRUE(values.ok()) << values.error().message();
  ValueMap want = {
      {"/secret/app/db", R"({"port":5432,"user":"alice"})"},
      {"/secret/app/db/user", "alice"},
      {"/secret/app/single", "only me"},
      {"/secret/app/number", R"({"value":12.50})"},
      {"/secret/app/deep/nested",
       R"({"big":123456789012345678901234567890,"f":1.10,"t":true,"z":{"a":{"c":"deepest"},"b":"x\u003cy\u003e\u0026z"}})"},
      {"/secret/app/deep/nested/z/a/c", "deepest"},
      {"/secret/app/deep/nested/z/b", "x<y>&z"},
  };
  EXPECT_EQ(*values, want);

  // A key with a trailing "/" is walked and stored without it.
  auto slash = client->GetValues({"/secret/app/db/"});
  ASSERT_TRUE(slash.ok());
  EXPECT_EQ(slash->count("/secret/app/db"), 1u);
  EXPECT_EQ(slash->count("/secret/app/db/"), 0u);
}

TEST_F(VaultClientTest, KeyValueVersion2Answers) {
  vault_.PutSecret("kv", "app/db", R"({"password":"pw","n":7})");
  // A version 2 answer whose metadata has no numeric version.
  vault_.SetRaw("GET", "/v1/kv/data/odd", 200,
                R"({"data":{"data":{"a":"b"},"metadata":{"version":"3"}}})");
  vault_.SetRaw("GET", "/v1/kv/data/deleted", 200,
                R"({"data":{"data":null,"metadata":{"version":2}}})");
  auto client = Login();
  auto values = client->GetValues({"/kv/data/app/db", "/kv/data/odd", "/kv/data/deleted"});
  ASSERT_TRUE(values.ok()) << values.error().message();
  ValueMap want = {
      {"/kv/data/app/db", R"({"n":7,"password":"pw"})"},
      {"/kv/data/app/db/password", "pw"},
  };
  EXPECT_EQ(*values, want);
}

TEST_F(VaultClientTest, OddListAndReadAnswers) {
  vault_.PutSecret("secret", "mixed/ok", R"({"value":"fine"})");
  vault_.SetRaw("LIST", "/v1/secret/mixed", 200, R"({"data":{"keys":["ok",7,"gone"]}})");
  vault_.SetRaw("LIST", "/v1/secret/notalist", 200, R"({"data":{"keys":"ok"}})");
  vault_.SetRaw("LIST", "/v1/secret/broken", 500, R"({"errors":["internal"]})");
  vault_.SetRaw("GET", "/v1/secret/broken", 200, R"({"data":{"value":"read anyway"}})");
  auto client = Login();

  // Non-string keys are skipped; a failed list still reads the path itself.
  auto values = client->GetValues({"/secret/mixed", "/secret/notalist", "/secret/broken"});
  ASSERT_TRUE(values.ok()) << values.error().message();
  ValueMap want = {{"/secret/mixed/ok", "fine"}, {"/secret/broken", "read anyway"}};
  EXPECT_EQ(*values, want);

  // A failed read ends the call with its error and no values.
  vault_.SetRaw("GET", "/v1/secret/mixed/ok", 500, R"({"errors":["boom"]})");
  auto failed = client->GetValues({"/secret/mixed"});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("boom"), std::string::npos);

  vault_.SetRaw("GET", "/v1/secret/mixed/ok", 200, "not json");
  EXPECT_FALSE(client->GetValues({"/secret/mixed/ok"}).ok());
}

// A name in a LIST answer or a field name is one path segment: whatever the
// server names, every request and every key stays below the requested path.
TEST_F(VaultClientTest, NamesFromTheServerNeverLeaveTheRequestedPath) {
  vault_.MountKV("sys", 1);
  vault_.PutSecret("sys", "policy", R"({"value":"root policy"})");
  vault_.PutSecret("secret", "app/ok", R"({"value":"fine"})");
  vault_.PutSecret("secret", "app/db",
                   R"({"user":"u","../../../sys/x":"out","a/b":"slash","..":"up","":"empty"})");
  vault_.SetRaw(
      "LIST", "/v1/secret/app", 200,
      R"({"data":{"keys":["../../sys/","/../../sys/","..","../",".","","a//","ok","db"]}})");
  auto client = Login();
  StderrCapture capture;
  auto values = client->GetValues({"/secret/app"});
  std::string logged = capture.Restore();
  ASSERT_TRUE(values.ok()) << values.error().message();

  for (const auto& [key, value] : *values) {
    EXPECT_EQ(key.rfind("/secret/app", 0), 0u) << key;
  }
  EXPECT_EQ(values->at("/secret/app/ok"), "fine");
  EXPECT_EQ(values->at("/secret/app/db/user"), "u");
  EXPECT_EQ(values->count("/secret/app/db/a/b"), 0u);
  for (const VaultDouble::Request& r : vault_.Requests()) {
    if (r.path.rfind("/v1/auth/", 0) == 0) continue;
    EXPECT_TRUE(r.path == "/v1/secret/app" || r.path.rfind("/v1/secret/app/", 0) == 0)
        << r.method << " " << r.path;
  }
  EXPECT_NE(logged.find(R"(skipping "../../sys/" under '/secret/app')"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find(R"(skipping "../../../sys/x" under '/secret/app/db')"), std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("out"), std::string::npos) << "a value was logged:\n" << logged;
}

// Folders that list folders without end fail the read with an error naming
// the limit, after a bounded number of requests.
TEST_F(VaultClientTest, AnEndlessSecretTreeFailsTheReadAtALimit) {
  std::vector<std::string> wide;
  for (char c = 'a'; c <= 'j'; ++c) wide.push_back(std::string(1, c) + "/");
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    WalkLimits limits;
    const char* error;
  };
  const Case cases[] = {
      {"deep", {"x/"}, {20, 100000, 1 << 26}, "more than 20 folder levels"},
      {"wide", wide, {256, 200, 1 << 26}, "more than 200 paths"},
      {"long names",
       {std::string(200, 'n') + "/"},
       {256, 100000, 10000},
       "paths of more than 10000 bytes in all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vault_.ListWithoutEnd("secret", c.keys, 400);
    Settings settings;
    settings.walk = c.limits;
    auto client = New(vault_.url(), "app-role",
                      With({{"role-id", "role-1"}, {"secret-id", "secret-1"}}), settings);
    ASSERT_TRUE(client.ok()) << client.error().message();
    size_t before = vault_.Requests().size();
    auto values = (*client)->GetValues({"/secret/loop"});
    ASSERT_FALSE(values.ok());
    EXPECT_NE(values.error().message().find(c.error), std::string::npos)
        << values.error().message();
    EXPECT_NE(values.error().message().find("/secret/loop"), std::string::npos);
    EXPECT_LE(vault_.Requests().size() - before, 250u);
  }
}

TEST_F(VaultClientTest, SecretsAndCredentialsNeverReachTheLog) {
  vault_.EnableUserpass("userpass", "alice", "PASSWORD-never-logged");
  vault_.PutSecret("secret", "app/db",
                   R"({"user":"USER-never-logged","n":1,"nested":{"k":"NESTED-never-logged"}})");
  vault_.PutSecret("secret", "app/one", R"({"value":"VALUE-never-logged"})");
  int level = log::CurrentLevel();
  log::SetLevel("debug");
  StderrCapture capture;
  auto client = New(vault_.url(), "userpass",
                    With({{"username", "alice"}, {"password", "PASSWORD-never-logged"}}));
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto values = (*client)->GetValues({"/secret/app"});
  std::string logged = capture.Restore();
  log::SetLevel(log::LevelName(level));
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(values->at("/secret/app/one"), "VALUE-never-logged");

  EXPECT_NE(logged.find("getting /secret/app/db from vault"), std::string::npos) << logged;
  EXPECT_NE(logged.find("type of '/secret/app/db/n' is not supported (number)"), std::string::npos);
  EXPECT_EQ(logged.find("never-logged"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("hvs."), std::string::npos) << "a token was logged:\n" << logged;
}

TEST_F(VaultClientTest, WatchPrefixOnlyReturnsOnStop) {
  auto client = Login();
  std::stop_source stop;
  std::atomic<bool> returned{false};
  Result<uint64_t> result = Error("not run");
  std::thread watcher([&] {
    result = client->WatchPrefix("/secret", {"/secret/app"}, 5, stop.get_token());
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned);
  stop.request_stop();
  watcher.join();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 0u);
}

// Token lifecycle: the double's clock runs five times faster than real
// time (a TTL of 3 s lasts 600 ms) and the client is told so, so that the
// same renewals and logins as in production happen within seconds.
constexpr auto kSecond = 200ms;

Settings FastRenewal() {
  Settings settings;
  settings.renewal.second = kSecond;
  settings.renewal.retryFirst = 50ms;
  settings.renewal.retryMax = 400ms;
  return settings;
}

class VaultTokenTest : public ::testing::Test {
 protected:
  static VaultDouble::Options FastClock() {
    VaultDouble::Options options;
    options.second = kSecond;
    return options;
  }
  VaultTokenTest() : vault_(FastClock()) {
    vault_.EnableAppRole("approle", "role-1", "secret-1");
    vault_.MountKV("secret", 1);
    vault_.PutSecret("secret", "app", R"({"value":"v"})");
  }
  Result<std::unique_ptr<Client>> LogIn() {
    return New(vault_.url(), "app-role", With({{"role-id", "role-1"}, {"secret-id", "secret-1"}}),
               FastRenewal());
  }
  Result<std::unique_ptr<Client>> GiveToken(const std::string& token) {
    return New(vault_.url(), "token", With({{"token", token}}), FastRenewal());
  }
  // Restores the log level at the end.
  struct DebugLog {
    int level = log::CurrentLevel();
    DebugLog() { log::SetLevel("debug"); }
    ~DebugLog() { log::SetLevel(log::LevelName(level)); }
  };

  ScopedVaultToken noEnvToken_;
  VaultDouble vault_;
};

// Reads through many TTLs keep working: renewals keep a renewable token
// alive (no second login); a token that is not renewable, or that reaches
// its maximum TTL, is replaced by a login before it runs out. The cases run
// side by side, each against a Vault of its own: 30 s of the double's clock,
// about 6 s of real time, a duration worth the lifecycle it covers.
TEST_F(VaultTokenTest, TokensOutliveTheirTtl) {
  struct Case {
    const char* name;
    VaultDouble::TokenOptions tokens;
    int span;  // seconds of the double's clock spent reading
    int minLogins, maxLogins;
    int minRenewals, maxRenewals;
  };
  const Case cases[] = {
      // Renewed at two thirds of its TTL (2 s, or less when the lookup
      // already counts 2 s left): 15 to 23 renewals in 30 s, one login.
      {"renewable, TTL 3s", {3, true, 0}, 30, 1, 1, 10, 30},
      // Replaced every 1.3 to 2 s.
      {"not renewable, TTL 3s", {3, false, 0}, 10, 4, 12, 0, 0},
      // Renewed once, when the maximum of 4 s caps the renewal, then
      // replaced.
      {"renewable, TTL 3s, maximum 4s", {3, true, 4}, 10, 4, 12, 3, 12},
  };
  struct Run {
    std::unique_ptr<VaultDouble> vault;
    std::unique_ptr<Client> client;
    int reads = 0, failures = 0;
    int logins = 0, renewals = 0;  // at the end of the span
    std::string firstFailure;
    std::thread loop;
    ~Run() {
      if (loop.joinable()) loop.join();
    }
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (const Case& c : cases) {
    auto run = std::make_unique<Run>();
    run->vault = std::make_unique<VaultDouble>(FastClock());
    run->vault->EnableAppRole("approle", "role-1", "secret-1");
    run->vault->MountKV("secret", 1);
    run->vault->PutSecret("secret", "app", R"({"value":"v"})");
    run->vault->SetLoginTokens(c.tokens);
    auto client = New(run->vault->url(), "app-role",
                      With({{"role-id", "role-1"}, {"secret-id", "secret-1"}}), FastRenewal());
    ASSERT_TRUE(client.ok()) << c.name << ": " << client.error().message();
    run->client = std::move(*client);
    run->loop = std::thread([r = run.get(), span = kSecond * c.span] {
      auto end = std::chrono::steady_clock::now() + span;
      while (std::chrono::steady_clock::now() < end) {
        auto values = r->client->GetValues({"/secret/app"});
        ++r->reads;
        if (!values.ok() || values->count("/secret/app") == 0) {
          if (r->failures++ == 0) {
            r->firstFailure = values.ok() ? "missing" : values.error().message();
          }
        }
        std::this_thread::sleep_for(kSecond / 4);
      }
      r->logins = r->vault->Logins();
      r->renewals = r->vault->Renewals();
    });
    runs.push_back(std::move(run));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    Run& run = *runs[i];
    run.loop.join();
    SCOPED_TRACE(c.name);
    EXPECT_GE(run.reads, c.span * 2);
    EXPECT_EQ(run.failures, 0) << run.firstFailure;
    EXPECT_GE(run.logins, c.minLogins);
    EXPECT_LE(run.logins, c.maxLogins);
    EXPECT_GE(run.renewals, c.minRenewals);
    EXPECT_LE(run.renewals, c.maxRenewals);
    // The renewer's thread ends at once, even with a renewal pending.
    auto before = std::chrono::steady_clock::now();
    run.client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
  }
}

// A read or list refused with 403 logs in once, however many calls were
// refused at the same time, and is retried; a refusal that a login cannot
// cure (a token given directly, a path its policy denies) stands.
TEST_F(VaultTokenTest, ARefusedReadLogsInOnceAndIsRetried) {
  DebugLog debug;
  StderrCapture capture;
  auto client = LogIn();
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE((*client)->GetValues({"/secret/app"}).ok());
  ASSERT_EQ(vault_.Logins(), 1);

  vault_.RevokeAllTokens();
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  // A few at once (the double's listen queue is short).
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      auto values = (*client)->GetValues({"/secret/app"});
      if (values.ok() && values->count("/secret/app") == 1) ++good;
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(vault_.Logins(), 2);

  // The token is valid but the path is forbidden: no login helps.
  vault_.SetRaw("GET", "/v1/secret/denied", 403, R"({"errors":["permission denied"]})");
  auto denied = (*client)->GetValues({"/secret/denied"});
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().message().find("Code: 403"), std::string::npos);
  EXPECT_EQ(vault_.Logins(), 2);

  // A token given directly cannot be replaced: the refusal stands.
  vault_.AddToken("direct-token-never-logged");
  auto direct = GiveToken("direct-token-never-logged");
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  ASSERT_TRUE((*direct)->GetValues({"/secret/app"}).ok());
  vault_.RevokeAllTokens();
  auto refused = (*direct)->GetValues({"/secret/app"});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("permission denied"), std::string::npos);
  EXPECT_EQ(vault_.Logins(), 2);

  // A failed login is reported with the refusal.
  vault_.RevokeAllTokens();
  vault_.EnableAppRole("approle", "role-1", "another-secret");
  auto failed = (*client)->GetValues({"/secret/app"});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("logging in to Vault again failed"), std::string::npos)
      << failed.error().message();
  EXPECT_NE(failed.error().message().find("invalid credentials"), std::string::npos);

  std::string logged = capture.Restore();
  EXPECT_NE(logged.find("logged in to Vault again"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("hvs."), std::string::npos) << "a token was logged:\n" << logged;
  EXPECT_EQ(logged.find("direct-token"), std::string::npos) << "a token was logged:\n" << logged;
  for (const std::string& message :
       {denied.error().message(), refused.error().message(), failed.error().message()}) {
    EXPECT_EQ(message.find("hvs."), std::string::npos) << message;
    EXPECT_EQ(message.find("direct-token"), std::string::npos) << message;
  }
}

// A token given directly cannot log in again: before it runs out, an error
// says so, without the token.
TEST_F(VaultTokenTest, ATokenGivenDirectlyWarnsBeforeItRunsOut) {
  struct Case {
    const char* name;
    VaultDouble::TokenOptions token;
    const char* logged;
  };
  const Case cases[] = {
      {"renewable up to a maximum of 4s", {3, true, 4}, "reaches its maximum TTL in "},
      {"not renewable", {3, false, 0}, "is not renewable and expires in "},
  };
  DebugLog debug;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = std::string("s.direct-") + (c.token.renewable ? "r" : "n");
    vault_.AddToken(token, c.token);
    StderrCapture capture;
    auto client = GiveToken(token);
    ASSERT_TRUE(client.ok()) << client.error().message();
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return capture.Peek().find(c.logged) != std::string::npos; }, kSecond * 10));
    // Said while the token still works.
    EXPECT_TRUE((*client)->GetValues({"/secret/app"}).ok());
    client->reset();
    std::string logged = capture.Restore();
    EXPECT_NE(logged.find("ERROR"), std::string::npos) << logged;
    EXPECT_NE(logged.find("cannot be replaced"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(token), std::string::npos) << "the token was logged:\n" << logged;
    EXPECT_EQ(vault_.Logins(), 0);
  }
}

TEST(VaultTlsTest, CertLoginAndTlsFiles) {
  ScopedVaultToken noEnvToken;
  testsupport::TempDir dir;
  testdoubles::TestPki pki(dir.path());
  ASSERT_TRUE(pki.ok);
  VaultDouble::Options options;
  options.tlsCert = pki.serverCert;
  options.tlsKey = pki.serverKey;
  options.clientCa = pki.caCert;
  VaultDouble vault(options);
  vault.EnableCert("cert");
  vault.MountKV("secret", 1);
  vault.PutSecret("secret", "app", R"({"value":"over tls"})");

  auto params = With({{"cert", pki.clientCert}, {"key", pki.clientKey}, {"caCert", pki.caCert}});
  auto client = New(vault.url(), "cert", params);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ(vault.Requests().front().path, "/v1/auth/cert/login");
  auto values = (*client)->GetValues({"/secret/app"});
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(values->at("/secret/app"), "over tls");

  auto mismatch =
      New(vault.url(), "cert",
          With({{"cert", pki.clientCert}, {"key", pki.serverKey}, {"caCert", pki.caCert}}));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "tls: private key does not match public key");
}

}  // namespace
}  // namespace quillet::backends::vault
