// The daemon end to end over the HTTP backends: the real quillet binary
// against the in-process Consul, Vault and Rancher metadata doubles, with
// the files it writes, its exit status and its log lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "consul_double.h"
#include "process.h"
#include "rancher_double.h"
#include "vault_double.h"

namespace quillet_e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;

// A configuration directory with one template resource rendering the keys
// into out/result.
class HttpDaemon {
 public:
  HttpDaemon(const std::string& keys, const std::string& tmpl) {
    testsupport::MakeDirs(root_.Join("conf/conf.d"));
    testsupport::MakeDirs(root_.Join("conf/templates"));
    testsupport::MakeDirs(root_.Join("out"));
    testsupport::WriteFile(root_.Join("conf/templates/result.tmpl"), tmpl);
    testsupport::WriteFile(
        root_.Join("conf/conf.d/result.toml"),
        "[template]\nsrc = \"result.tmpl\"\ndest = \"" + result() + "\"\nkeys = [" + keys + "]\n");
  }
  std::string result() const { return root_.Join("out/result"); }
  std::vector<std::string> Args(std::vector<std::string> backend) const {
    std::vector<std::string> args = {testsupport::BinPath("quillet"),
                                     "-confdir=" + root_.Join("conf"),
                                     "-config-file=" + root_.Join("none.toml")};
    args.insert(args.end(), backend.begin(), backend.end());
    return args;
  }
  testsupport::RunResult Once(std::vector<std::string> backend,
                              std::vector<std::string> env = {}) const {
    auto args = Args(std::move(backend));
    args.push_back("-onetime");
    testsupport::RunOptions options;
    options.env = std::move(env);
    options.unset_env = {"VAULT_TOKEN", "CONSUL_HTTP_TOKEN", "CONSUL_HTTP_ADDR"};
    return testsupport::Run(args, options, 30s);
  }

 private:
  testsupport::TempDir root_;
};

TEST(HttpBackendsDaemonTest, ConsulOnceAndWatch) {
  testdoubles::ConsulDouble consul;
  consul.Put("app/name", "shop");
  consul.Put("app/port", "8080");
  HttpDaemon d("\"/app\"", "name={{getv \"/app/name\"}} port={{getv \"/app/port\"}}\n");
  const std::vector<std::string> backend = {"-backend=consul", "-node=" + consul.hostPort()};

  auto once = d.Once(backend);
  ASSERT_EQ(once.exit_code, 0) << once.err;
  EXPECT_EQ(ReadFile(d.result()), "name=shop port=8080\n");

  // Watching: rendered at start, then again after a change under the prefix.
  auto args = d.Args(backend);
  args.push_back("-watch");
  testsupport::RunOptions options;
  options.unset_env = {"CONSUL_HTTP_TOKEN", "CONSUL_HTTP_ADDR"};
  testsupport::Subprocess daemon(args, options);
  ASSERT_TRUE(testsupport::Eventually([&] { return consul.Waiting() >= 1; }, 10s))
      << daemon.Stderr();
  consul.Put("app/port", "9090");
  ASSERT_TRUE(
      testsupport::Eventually([&] { return ReadFile(d.result()) == "name=shop port=9090\n"; }, 10s))
      << daemon.Stderr();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(10s), 0) << daemon.Stderr();
}

// The daemon stopped while its watch threads are busy with a Consul agent
// that answers every blocking query at once: it must end cleanly every
// time, whatever those threads are doing.
TEST(HttpBackendsDaemonTest, StoppedWhileWatchingAnInstantConsulItExitsCleanly) {
  testdoubles::ConsulDouble consul;
  consul.Put("app/name", "shop");
  consul.AnswerBlockingAtOnce(testdoubles::ConsulDouble::Instant::kSameIndex);
  HttpDaemon d("\"/app\"", "name={{getv \"/app/name\"}}\n");
  auto args = d.Args({"-backend=consul", "-node=" + consul.hostPort(), "-watch"});
  testsupport::RunOptions options;
  options.unset_env = {"CONSUL_HTTP_TOKEN", "CONSUL_HTTP_ADDR"};
  constexpr int kRuns = 20;
  for (int run = 0; run < kRuns; ++run) {
    testsupport::Subprocess daemon(args, options);
    ASSERT_TRUE(testsupport::Eventually([&] { return ReadFile(d.result()) == "name=shop\n"; }, 10s))
        << daemon.Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(run * 5 % 50));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(10s), 0) << "run " << run << ": signal " << daemon.term_signal() << "\n"
                                   << daemon.Stderr().substr(0, 2000);
    ::unlink(d.result().c_str());
  }
}

TEST(HttpBackendsDaemonTest, ConsulAgentThatFailsStopsTheOneTimeRun) {
  testdoubles::ConsulDouble consul;
  consul.FailWith(500);
  HttpDaemon d("\"/app\"", "x\n");
  auto r = d.Once({"-backend=consul", "-node=" + consul.hostPort()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Unexpected response code: 500"), std::string::npos) << r.err;
}

TEST(HttpBackendsDaemonTest, VaultSecretsRenderAndNeverReachTheLog) {
  testdoubles::VaultDouble vault;
  vault.EnableAppRole("approle", "role-7", "SECRETID-never-logged");
  vault.MountKV("secret", 1);
  vault.PutSecret("secret", "app/db",
                  R"({"user":"alice","password":"PASSWORD-never-logged","port":5432})");
  HttpDaemon d(
      "\"/secret/app\"",
      "user={{getv \"/secret/app/db/user\"}} password={{getv \"/secret/app/db/password\"}}\n"
      "json={{getv \"/secret/app/db\"}}\n");
  auto r = d.Once({"-backend=vault", "-node=" + vault.url(), "-auth-type=app-role",
                   "-role-id=role-7", "-secret-id=SECRETID-never-logged", "-log-level=debug"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(d.result()),
            "user=alice password=PASSWORD-never-logged\n"
            "json={\"password\":\"PASSWORD-never-logged\",\"port\":5432,\"user\":\"alice\"}\n");
  EXPECT_NE(r.err.find("Vault authentication backend set to app-role"), std::string::npos);
  EXPECT_NE(r.err.find("getting /secret/app/db from vault"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("never-logged"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("hvs."), std::string::npos) << "a token was logged:\n" << r.err;
}

// Secrets from files: read without their trailing newline, a file others
// may read is a warning naming it (never its text), a file beside its
// value is an error, and a SIGHUP reads the file again.
TEST(HttpBackendsDaemonTest, VaultSecretsFromFilesAreReadAgainOnAReload) {
  testdoubles::VaultDouble vault;
  vault.EnableAppRole("approle", "role-7", "SECRETID-never-logged");
  vault.AddToken("TOKEN-one-never-logged");
  vault.MountKV("secret", 1);
  vault.PutSecret("secret", "app/db", R"({"user":"alice"})");
  HttpDaemon d("\"/secret/app\"", "user={{getv \"/secret/app/db/user\"}}\n");
  testsupport::TempDir secrets;
  const std::string secret_id = secrets.Join("secret-id");
  testsupport::WriteFile(secret_id, "SECRETID-never-logged\n");
  ::chmod(secret_id.c_str(), 0600);
  const std::vector<std::string> approle = {"-backend=vault", "-node=" + vault.url(),
                                            "-auth-type=app-role", "-role-id=role-7",
                                            "-log-level=debug"};
  auto with = [](std::vector<std::string> args, const std::string& more) {
    args.push_back(more);
    return args;
  };

  auto r = d.Once(with(approle, "-secret-id-file=" + secret_id));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(d.result()), "user=alice\n");
  EXPECT_EQ(r.err.find("WARNING secret-id-file"), std::string::npos) << r.err;

  ::chmod(secret_id.c_str(), 0644);
  r = d.Once(with(approle, "-secret-id-file=" + secret_id));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("WARNING secret-id-file " + secret_id +
                       " may be read by its group or others (mode 0644)"),
            std::string::npos)
      << r.err;

  struct Failure {
    std::vector<std::string> args;
    std::string want;
  } failures[] = {
      {with(with(approle, "-secret-id-file=" + secret_id), "-secret-id=SECRETID-never-logged"),
       "FATAL secret-id-file and secret-id are both given; give the secret one way"},
      {with(approle, "-secret-id-file=" + secrets.Join("none")),
       "FATAL secret-id-file: open " + secrets.Join("none") + ": no such file or directory"},
      {with(approle, "-secret-id-file=" + secrets.path()),
       "FATAL secret-id-file: " + secrets.path() + " is not a regular file but a directory"},
  };
  for (const auto& f : failures) {
    r = d.Once(f.args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(f.want), std::string::npos) << r.err;
  }

  // A token file, read again on a SIGHUP: the new token makes a new client.
  const std::string token = secrets.Join("token");
  testsupport::WriteFile(token, "TOKEN-one-never-logged\n");
  ::chmod(token.c_str(), 0600);
  auto args = d.Args({"-backend=vault", "-node=" + vault.url(), "-auth-type=token",
                      "-auth-token-file=" + token, "-interval=1", "-log-level=debug"});
  testsupport::RunOptions options;
  options.unset_env = {"VAULT_TOKEN"};
  ::unlink(d.result().c_str());  // rendered by this daemon, not by an earlier run
  testsupport::Subprocess daemon(args, options);
  ASSERT_TRUE(testsupport::Eventually([&] { return ReadFile(d.result()) == "user=alice\n"; }, 10s))
      << daemon.Stderr();
  vault.RevokeAllTokens();
  vault.AddToken("TOKEN-two-never-logged");
  vault.PutSecret("secret", "app/db", R"({"user":"bob"})");
  testsupport::WriteFile(token, "TOKEN-two-never-logged\n");
  daemon.Signal(SIGHUP);
  EXPECT_TRUE(testsupport::Eventually([&] { return ReadFile(d.result()) == "user=bob\n"; }, 15s))
      << daemon.Stderr();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(10s), 0);
  for (const std::string& log : {daemon.Stderr(), r.err}) {
    EXPECT_EQ(log.find("never-logged"), std::string::npos) << log;
  }
}

TEST(HttpBackendsDaemonTest, VaultStartUpFailuresAreFatal) {
  testdoubles::VaultDouble vault;
  HttpDaemon d("\"/secret\"", "x\n");
  auto r =
      d.Once({"-backend=vault", "-node=" + vault.url(), "-auth-type=app-role", "-role-id=role-7"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("FATAL secret-id is missing from configuration"), std::string::npos)
      << r.err;
}

TEST(HttpBackendsDaemonTest, RancherMetadataRenders) {
  testdoubles::RancherDouble rancher;
  rancher.SetDocument(R"({"latest":{"self":{"service":{"name":"web","scale":3,
      "containers":[{"name":"web_1","primary_ip":"10.0.0.1"},{"name":"web_2","primary_ip":"10.0.0.2"}]}}}})");
  HttpDaemon d(
      "\"/latest/self/service\"",
      "{{getv \"/latest/self/service/name\"}} x{{getv \"/latest/self/service/scale\"}}\n"
      "{{range gets \"/latest/self/service/containers/*/primary_ip\"}}{{.Value}}\n{{end}}");
  auto r = d.Once({"-backend=rancher", "-node=" + rancher.hostPort()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(d.result()), "web x3\n10.0.0.1\n10.0.0.2\n");
  EXPECT_NE(r.err.find("Using Rancher Metadata URL: http://" + rancher.hostPort()),
            std::string::npos);
}

}  // namespace
}  // namespace quillet_e2e
