/*
 * Runs settings texts through the same start-up path as the daemon, from flag definitions to
 * initConfig, and checks the named backends or the error that come out. Init writes the text to a
 * temporary file and passes its path as an option; a resolver that fails each lookup keeps name
 * resolution out of the tests. Names are also checked directly.
 */
#include "config/named_backends.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "process.h"
#include "util/tomldecode.h"

namespace quillet::config {
namespace {

// Answers every lookup with an error, so the outcome does not depend on the machine's DNS.
class NoResolver : public net::Resolver {
 public:
  Result<std::vector<net::SRVRecord>> LookupSRV(const std::string& name) override {
    return Error("lookup " + name + ": no such host");
  }
  Result<std::vector<std::string>> LookupHost(const std::string& host) override {
    return Error("lookup " + host + ": no such host");
  }
};

// The settings file toml over the command line's defaults.
Error Init(Config* cfg, const std::string& toml) {
  // ApplyDefaultNodes reads this variable, so a value in the developer's environment could change
  // the nodes of an etcd backend.
  unsetenv("ETCDCTL_PEERS");
  testsupport::TempDir dir;
  FlagSet flags("quillet");
  DefineFlags(&flags, cfg);
  const std::string path = dir.Join("quillet.toml");
  testsupport::WriteFile(path, toml);
  // DefineFlags must come first, as it registers the option parsed here; initConfig then finds the
  // path in cfg. The temporary directory lives until this function returns, after the file has
  // been read.
  EXPECT_EQ(flags.Parse({"-config-file=" + path}), FlagSet::Outcome::kOk);
  NoResolver resolver;
  return initConfig(cfg, resolver);
}

// The three tables differ on purpose: one names a kind without nodes, one gives nodes without a
// kind and falls back to etcd, and the last shows another kind's default node. The top-level
// "redis" must not pass to any of them.
TEST(NamedBackendsConfig, TablesTakeTheTopLevelKeysAndDefaults) {
  Config cfg;
  util::tomldecode::KeepWarnings warned;
  ASSERT_TRUE(Init(&cfg,
                   "backend = \"redis\"\n"
                   "[backends.vault-prod]\nbackend = \"vault\"\nauth_type = \"token\"\n"
                   "AUTH_TOKEN = \"t\"\nprefix = \"/prod\"\nnodez = [\"x\"]\n"
                   "[backends.conf]\nnodes = [\"http://10.0.0.1:2379\"]\n"
                   "[backends.z]\nbackend = \"zookeeper\"\n")
                  .ok());
  EXPECT_EQ(cfg.Backend.Backend, "redis");
  ASSERT_EQ(cfg.NamedBackends.size(), 3u);
  const auto& vault = cfg.NamedBackends.at("vault-prod");
  EXPECT_EQ(vault.backend.Backend, "vault");
  EXPECT_EQ(vault.backend.AuthToken, "t");
  EXPECT_EQ(vault.prefix, "/prod");
  EXPECT_EQ(vault.backend.BackendNodes, std::vector<std::string>{"http://127.0.0.1:8200"});
  EXPECT_EQ(cfg.NamedBackends.at("conf").backend.Backend, "etcd");
  EXPECT_EQ(cfg.NamedBackends.at("conf").backend.BackendNodes,
            std::vector<std::string>{"http://10.0.0.1:2379"});
  EXPECT_EQ(cfg.NamedBackends.at("z").backend.BackendNodes,
            std::vector<std::string>{"127.0.0.1:2181"});
  // Exactly one warning means that "AUTH_TOKEN" was matched despite its capitals and only "nodez"
  // was unknown.
  ASSERT_EQ(warned.warnings().size(), 1u);
  EXPECT_NE(warned.warnings()[0].find(
                "unknown setting \"nodez\" in [backends.vault-prod] (did you mean \"nodes\"?)"),
            std::string::npos)
      << warned.warnings()[0];
}

// The cases fail at different stages: names and wrong types while decoding, the missing DynamoDB
// table only in the check that follows. Just a part of each message is compared, enough to tell
// which check spoke.
TEST(NamedBackendsConfig, BadTablesFail) {
  const struct {
    const char* toml;
    const char* error;
  } cases[] = {
      {"[backends.default]\nbackend = \"etcd\"\n", "the name \"default\" is the top-level"},
      {"[backends.\"a b\"]\nbackend = \"etcd\"\n", "invalid backend name \"a b\""},
      {"backends = 3\n", "backends"},
      {"[backends]\nx = 1\n", "backends.x"},
      {"[backends.d]\nbackend = \"dynamodb\"\n", "backend \"d\": No DynamoDB table configured"},
      {"[backends.e]\nnodes = \"one\"\n", "backends.e.nodes"},
  };
  for (const auto& c : cases) {
    Config cfg;
    Error err = Init(&cfg, c.toml);
    ASSERT_FALSE(err.ok()) << c.toml;
    EXPECT_NE(err.message().find(c.error), std::string::npos) << c.toml << ": " << err.message();
  }
}

// "a/b" and "a b" fail on one character outside the permitted set, "default" on being reserved.
TEST(NamedBackendsConfig, Names) {
  for (const char* name : {"ok", "vault-prod", "a_b.c"}) EXPECT_TRUE(CheckBackendName(name).ok());
  for (const char* name : {"", "default", "a b", "a/b"}) {
    EXPECT_FALSE(CheckBackendName(name).ok()) << name;
  }
}

}  // namespace
}  // namespace quillet::config
