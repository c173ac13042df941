// A backend password from -password-file against a real Redis that asks for
// one: read without its newline, never logged.
#include <sys/stat.h>

#include "daemon_fixture.h"
#include "redis_server.h"

namespace quillet_e2e {
namespace {

TEST(SecretFiles, ARedisPasswordFromAFile) {
  testsupport::RedisServer redis({.password = "PW-never-logged"});
  redis.Do({"SET", "/app/name", "shop"});
  DaemonDir d;
  d.Template("app.tmpl", "name={{getv \"/app/name\"}}\n");
  d.Resource("app.toml", "[template]\nsrc = \"app.tmpl\"\ndest = \"" + d.out("app.conf") +
                             "\"\nkeys = [\"/app\"]\n");
  const std::string password = d.path("redis-password");
  testsupport::WriteFile(password, "PW-never-logged\n");
  ::chmod(password.c_str(), 0600);
  auto args = [&](const std::string& more) {
    return std::vector<std::string>{testsupport::BinPath("quillet"),
                                    "-confdir=" + d.confdir(),
                                    "-config-file=" + d.path("none.toml"),
                                    "-backend=redis",
                                    "-node=" + redis.address(),
                                    "-onetime",
                                    "-log-level=debug",
                                    more};
  };
  auto r = testsupport::Run(args("-password-file=" + password));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testsupport::ReadFile(d.out("app.conf")), "name=shop\n");
  EXPECT_EQ(r.err.find("never-logged"), std::string::npos) << r.err;

  // The Redis password's own setting is client-key: both is an error.
  auto both = args("-password-file=" + password);
  both.push_back("-client-key=PW-never-logged");
  r = testsupport::Run(both);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("password-file and client-key are both given"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("never-logged"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quillet_e2e
