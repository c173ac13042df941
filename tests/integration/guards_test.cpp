// The output guards against real backends that lose their data: an etcd
// prefix deleted, a Redis FLUSHDB, a YAML file emptied. Under min_keys,
// allow_empty and max_shrink every destination stays as it was, and the
// files converge again once the data is back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "etcd_cluster.h"
#include "process.h"
#include "redis_server.h"

namespace quillet_e2e {
namespace {

using std::chrono::seconds;
using testsupport::Eventually;
using testsupport::ReadFile;

// What a backend test does to the data: fill writes /app/a, /app/b and
// /app/c (and /app/d when more), lose removes them all.
struct Backend {
  std::vector<std::string> args;  // the daemon's backend options
  std::function<void(bool more)> fill;
  std::function<void()> lose;
};

// One resource per guard over /app/*, a polling daemon, the data lost and
// brought back.
void LoseTheDataAndGetItBack(const Backend& backend, DaemonDir& d) {
  d.Template("app.tmpl", "{{range gets \"/app/*\"}}{{base .Key}}={{.Value}}\n{{end}}");
  const char* guards[] = {"min_keys = 1", "allow_empty = false", "max_shrink = \"50%\""};
  for (int i = 0; i < 3; ++i) {
    d.Resource("r" + std::to_string(i) + ".toml",
               "[template]\nsrc = \"app.tmpl\"\ndest = \"" + d.out("r" + std::to_string(i)) +
                   "\"\nkeys = [\"/app\"]\nreload_cmd = \"echo >> " + d.path("reloads") + "\"\n" +
                   guards[i] + "\n");
  }
  backend.fill(false);
  std::vector<std::string> args = {"-interval=1"};
  args.insert(args.end(), backend.args.begin(), backend.args.end());
  testsupport::Subprocess q(d.Args(args));
  const std::string full = "a=1\nb=2\nc=3\n";
  auto all_hold = [&](const std::string& want) {
    for (int i = 0; i < 3; ++i) {
      if (ReadFile(d.out("r" + std::to_string(i))) != want) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually([&] { return all_hold(full); }, seconds(15))) << q.Stderr();
  // Each resource's reload runs after its install.
  ASSERT_TRUE(Eventually([&] { return ReadFile(d.path("reloads")).size() == 3; }, seconds(15)));
  const size_t reloads = 3;

  backend.lose();
  // Two refused passes of each resource.
  ASSERT_TRUE(Eventually([&] { return Count(q.Stderr(), "refused: ") >= 6; }, seconds(15)))
      << q.Stderr();
  EXPECT_TRUE(all_hold(full)) << q.Stderr();
  EXPECT_EQ(ReadFile(d.path("reloads")).size(), reloads) << "a reload ran";
  const std::string log = q.Stderr();
  EXPECT_NE(log.find("refused: keys yielded 0 values, min_keys 1 (resource r0.toml"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("refused: rendering is empty, destination 12 bytes, allow_empty false "
                     "(resource r1.toml"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("refused: rendering is 0 bytes, destination 12 bytes, max_shrink 50% "
                     "(resource r2.toml"),
            std::string::npos)
      << log;

  backend.fill(true);
  EXPECT_TRUE(Eventually([&] { return all_hold(full + "d=4\n"); }, seconds(15))) << q.Stderr();
  EXPECT_EQ(d.StagedFiles(), std::vector<std::string>{});
}

TEST(Guards, AnEtcdPrefixDeleted) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  DaemonDir d;
  Backend b;
  b.args = {"-backend=etcd", "-node=" + cluster.Endpoint(0)};
  b.fill = [&](bool more) {
    ASSERT_TRUE(cluster.Put("/app/a", "1"));
    ASSERT_TRUE(cluster.Put("/app/b", "2"));
    ASSERT_TRUE(cluster.Put("/app/c", "3"));
    if (more) ASSERT_TRUE(cluster.Put("/app/d", "4"));
  };
  b.lose = [&] {
    testsupport::RunResult r = testsupport::Run(
        {"/usr/bin/etcdctl", "--endpoints=" + cluster.Endpoint(0), "del", "--prefix", "/app"},
        {.env = {"ETCDCTL_API=3"}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_EQ(r.out, "3\n");
  };
  LoseTheDataAndGetItBack(b, d);
}

TEST(Guards, ARedisFlushdb) {
  testsupport::RedisServer redis;
  DaemonDir d;
  Backend b;
  b.args = {"-backend=redis", "-node=" + redis.address()};
  b.fill = [&](bool more) {
    redis.Do({"SET", "/app/a", "1"});
    redis.Do({"SET", "/app/b", "2"});
    redis.Do({"SET", "/app/c", "3"});
    if (more) redis.Do({"SET", "/app/d", "4"});
  };
  b.lose = [&] { ASSERT_EQ(redis.Do({"FLUSHDB"}), "OK"); };
  LoseTheDataAndGetItBack(b, d);
}

TEST(Guards, AnEmptiedYamlFile) {
  DaemonDir d;
  Backend b;
  b.fill = [&](bool more) {
    d.Data("app.yaml", std::string("app:\n  a: 1\n  b: 2\n  c: 3\n") + (more ? "  d: 4\n" : ""));
  };
  b.lose = [&] { d.Data("app.yaml", ""); };
  LoseTheDataAndGetItBack(b, d);
}

}  // namespace
}  // namespace quillet_e2e
