// Named backends in one daemon: real etcd and Redis servers and the Vault
// double, each resource reading one of them and one reading etcd and Vault
// together. A change in a backend re-renders exactly the resources that
// read it; a Vault outage touches only what reads Vault.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "daemon_fixture.h"
#include "etcd_cluster.h"
#include "process.h"
#include "redis_server.h"
#include "vault_double.h"

namespace quillet_e2e {
namespace {

using std::chrono::seconds;
using testsupport::Eventually;
using testsupport::ReadFile;

class NamedBackendsTest : public ::testing::Test {
 protected:
  NamedBackendsTest() : vault(std::make_unique<testdoubles::VaultDouble>()) {
    vault->AddToken("tok-never-logged");
    vault->MountKV("secret", 1);
  }

  // A resource named name whose template is text and whose reload counts
  // the installs in out/<name>.reloads.
  void Resource(const std::string& name, const std::string& lines, const std::string& text) {
    d.Template(name + ".tmpl", text);
    d.Resource(name + ".toml", "[template]\nsrc = \"" + name + ".tmpl\"\ndest = \"" + d.out(name) +
                                   "\"\nreload_cmd = \"echo >> " + d.out(name + ".reloads") +
                                   "\"\n" + lines);
  }
  size_t Reloads(const std::string& name) { return ReadFile(d.out(name + ".reloads")).size(); }

  std::string Settings() const {
    return "backend = \"etcd\"\nnodes = [\"" + etcd.Endpoint(0) +
           "\"]\n"
           "[backends.cache]\nbackend = \"redis\"\nnodes = [\"" +
           redis.address() +
           "\"]\n"
           "[backends.vault-prod]\nbackend = \"vault\"\nauth_type = \"token\"\n"
           "auth_token = \"tok-never-logged\"\nnodes = [\"" +
           vault->url() + "\"]\n";
  }

  std::string Get(const std::string& path) {
    auto res = client->Get(path.c_str());
    return res ? std::to_string(res->status) + " " + res->body : "no answer";
  }

  etcdtest::EtcdCluster etcd;
  testsupport::RedisServer redis;
  std::unique_ptr<testdoubles::VaultDouble> vault;
  DaemonDir d;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(NamedBackendsTest, EachChangeReRendersItsReadersAndVaultOutageStaysWithVault) {
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  ASSERT_TRUE(etcd.Put("/app/upstream", "10.0.0.1:80"));
  redis.Do({"SET", "/cache/size", "64"});
  vault->PutSecret("secret", "web/tls", R"({"key": "KEY-1"})");

  Resource("etcd", "keys = [\"/app\"]\n", "{{getv \"/app/upstream\"}}\n");
  Resource("redis", "backend = \"cache\"\nkeys = [\"/cache\"]\n", "{{getv \"/cache/size\"}}\n");
  Resource("vault", "backend = \"vault-prod\"\nkeys = [\"/secret/web/tls\"]\n",
           "{{getv \"/secret/web/tls/key\"}}\n");
  Resource("nginx",
           "keys = [\"/app\"]\n[[template.sources]]\nbackend = \"vault-prod\"\n"
           "keys = [\"/secret/web/tls\"]\nas = \"/vault\"\n",
           "{{getv \"/app/upstream\"}} {{getv \"/vault/secret/web/tls/key\"}}\n");
  testsupport::WriteFile(d.path("quillet.toml"), Settings());

  testsupport::Subprocess q({testsupport::BinPath("quillet"), "-confdir=" + d.confdir(),
                             "-config-file=" + d.path("quillet.toml"), "-watch", "-interval=1",
                             "-ready-failures=0", "-metrics-addr=127.0.0.1:0"});
  const std::string marker = "Serving metrics and health checks on 127.0.0.1:";
  ASSERT_TRUE(q.WaitForOutput(marker, seconds(10))) << q.Stderr();
  {
    const std::string err = q.Stderr();
    client = std::make_unique<httplib::Client>(
        "127.0.0.1", std::stoi(err.substr(err.find(marker) + marker.size())));
    client->set_read_timeout(5);
  }

  auto holds = [&](const std::string& name, const std::string& want) {
    return Eventually([&] { return ReadFile(d.out(name)) == want; }, seconds(20));
  };
  ASSERT_TRUE(holds("etcd", "10.0.0.1:80\n")) << q.Stderr();
  ASSERT_TRUE(holds("redis", "64\n")) << q.Stderr();
  ASSERT_TRUE(holds("vault", "KEY-1\n")) << q.Stderr();
  ASSERT_TRUE(holds("nginx", "10.0.0.1:80 KEY-1\n")) << q.Stderr();
  ASSERT_TRUE(Eventually([&] { return Get("/readyz") == "200 ready\n"; }, seconds(10)))
      << Get("/readyz");
  auto reloads = [&] {
    return std::to_string(Reloads("etcd")) + " " + std::to_string(Reloads("redis")) + " " +
           std::to_string(Reloads("vault")) + " " + std::to_string(Reloads("nginx"));
  };
  ASSERT_EQ(reloads(), "1 1 1 1");

  // etcd: its resource and the combined one.
  ASSERT_TRUE(etcd.Put("/app/upstream", "10.0.0.2:80"));
  ASSERT_TRUE(holds("etcd", "10.0.0.2:80\n")) << q.Stderr();
  ASSERT_TRUE(holds("nginx", "10.0.0.2:80 KEY-1\n")) << q.Stderr();
  // Redis: its resource alone.
  redis.Do({"SET", "/cache/size", "128"});
  ASSERT_TRUE(holds("redis", "128\n")) << q.Stderr();
  // Vault, re-read on the interval: its resource and the combined one.
  vault->PutSecret("secret", "web/tls", R"({"key": "KEY-2"})");
  ASSERT_TRUE(holds("vault", "KEY-2\n")) << q.Stderr();
  ASSERT_TRUE(holds("nginx", "10.0.0.2:80 KEY-2\n")) << q.Stderr();
  // Past a few more intervals, nothing else was installed.
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(reloads(), "2 2 2 3");
  EXPECT_EQ(ReadFile(d.out("redis")), "128\n");

  const std::string metrics = Get("/metrics");
  EXPECT_NE(
      metrics.find("quillet_backend_requests_total{backend=\"vault-prod\",operation=\"get\"}"),
      std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("quillet_backend_requests_total{backend=\"cache\""), std::string::npos);

  // Vault goes away: what reads it fails, naming it; the rest goes on.
  vault.reset();
  ASSERT_TRUE(
      Eventually([&] { return Get("/readyz/vault-prod").rfind("503 ", 0) == 0; }, seconds(20)))
      << Get("/readyz/vault-prod");
  EXPECT_EQ(Get("/readyz/cache"), "200 ready\n");
  EXPECT_EQ(Get("/readyz"), "200 ready, degraded: backend unreachable: vault-prod\n");
  EXPECT_NE(Get("/metrics").find("quillet_backend_up{backend=\"vault-prod\"} 0"),
            std::string::npos);
  ASSERT_TRUE(etcd.Put("/app/upstream", "10.0.0.3:80"));
  ASSERT_TRUE(holds("etcd", "10.0.0.3:80\n")) << q.Stderr();
  EXPECT_EQ(ReadFile(d.out("vault")), "KEY-2\n");
  EXPECT_EQ(ReadFile(d.out("nginx")), "10.0.0.2:80 KEY-2\n");
  EXPECT_TRUE(
      Eventually([&] { return q.Stderr().find("backend \"vault-prod\": ") != std::string::npos; },
                 seconds(10)))
      << q.Stderr();
  EXPECT_EQ(q.Stderr().find("tok-never-logged"), std::string::npos);
}

// A SIGHUP makes a new client only for the backend whose settings changed:
// Vault, untouched, keeps its login.
TEST_F(NamedBackendsTest, ReloadRenewsOnlyChangedBackends) {
  ASSERT_TRUE(etcd.ok()) << etcd.error();
  vault->EnableAppRole("approle", "role-7", "secret-7");
  vault->PutSecret("secret", "web/tls", R"({"key": "KEY-1"})");
  redis.Do({"SET", "/cache/size", "64"});
  Resource("vault", "backend = \"vault-prod\"\nkeys = [\"/secret/web/tls\"]\n",
           "{{getv \"/secret/web/tls/key\"}}\n");
  Resource("redis", "backend = \"cache\"\nkeys = [\"/cache\"]\n", "{{getv \"/cache/size\"}}\n");
  auto settings = [&](const std::string& cache_extra) {
    return "backend = \"etcd\"\nnodes = [\"" + etcd.Endpoint(0) + "\"]\n[backends.cache]\n" +
           "backend = \"redis\"\nnodes = [\"" + redis.address() + "\"]\n" + cache_extra +
           "[backends.vault-prod]\nbackend = \"vault\"\nauth_type = \"app-role\"\n"
           "role_id = \"role-7\"\nsecret_id = \"secret-7\"\nnodes = [\"" +
           vault->url() + "\"]\n";
  };
  testsupport::WriteFile(d.path("quillet.toml"), settings(""));
  testsupport::Subprocess q({testsupport::BinPath("quillet"), "-confdir=" + d.confdir(),
                             "-config-file=" + d.path("quillet.toml"), "-interval=1"});
  ASSERT_TRUE(Eventually([&] { return ReadFile(d.out("vault")) == "KEY-1\n"; }, seconds(20)))
      << q.Stderr();
  ASSERT_TRUE(Eventually([&] { return ReadFile(d.out("redis")) == "64\n"; }, seconds(20)));
  EXPECT_EQ(vault->Logins(), 1);

  testsupport::WriteFile(d.path("quillet.toml"), settings("prefix = \"/\"\nseparator = \"/\"\n"));
  q.Signal(SIGHUP);
  ASSERT_TRUE(q.WaitForOutput("Reloaded the configuration", seconds(20))) << q.Stderr();
  redis.Do({"SET", "/cache/size", "128"});
  ASSERT_TRUE(Eventually([&] { return ReadFile(d.out("redis")) == "128\n"; }, seconds(20)))
      << q.Stderr();
  vault->PutSecret("secret", "web/tls", R"({"key": "KEY-2"})");
  ASSERT_TRUE(Eventually([&] { return ReadFile(d.out("vault")) == "KEY-2\n"; }, seconds(20)));
  EXPECT_EQ(vault->Logins(), 1);
  const std::string log = q.Stderr();
  EXPECT_EQ(Count(log, "New client for backend \"cache\""), 2u) << log;
  EXPECT_EQ(Count(log, "New client for backend \"vault-prod\""), 1u) << log;
  EXPECT_EQ(log.find("secret-7"), std::string::npos);
}

// -check-config names a backend no table defines and a table nothing reads,
// contacting no backend.
TEST_F(NamedBackendsTest, CheckConfigReportsUnknownAndUnusedBackends) {
  testsupport::WriteFile(d.path("quillet.toml"),
                         "backend = \"etcd\"\nnodes = [\"http://127.0.0.1:1\"]\n"
                         "[backends.vault-prod]\nbackend = \"vault\"\n"
                         "[backends.spare]\nbackend = \"redis\"\n");
  Resource("a", "backend = \"vaultt\"\nkeys = [\"/a\"]\n", "x");
  Resource("b",
           "keys = [\"/b\"]\n[[template.sources]]\nbackend = \"vault-prod\"\nkeys = [\"/s\"]\n",
           "x");
  auto r = testsupport::Run({testsupport::BinPath("quillet"), "-check-config",
                             "-confdir=" + d.confdir(), "-config-file=" + d.path("quillet.toml")},
                            {}, seconds(30));
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("backend \"vaultt\" is unknown (backends: default, spare, vault-prod)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("backend \"spare\" ([backends.spare]) is read by no template resource"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("vault-prod\" ([backends"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 problems found"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace quillet_e2e
