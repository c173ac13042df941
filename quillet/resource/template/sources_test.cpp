/*
 * Checks how values of several backends come together in one resource, using fake clients with
 * fixed maps. SourcesFixture registers the backends, and its Values helper loads a resource from a
 * few TOML lines, reads its values once and returns the whole store. A failure in loading or in
 * reading comes back the same way, so the tests of errors need not know which step refused.
 */
#include "resource/template/sources.h"

#include <gtest/gtest.h>

#include "template_resource_testing.h"

namespace quillet::resource::template_ {
namespace {

using testsupport::FakeClient;

// A fixture with the default backend and two named ones, each a fixed map.
struct SourcesFixture : testsupport::TemplateFixture {
  std::shared_ptr<FakeClient> vault = std::make_shared<FakeClient>();
  std::shared_ptr<FakeClient> cache = std::make_shared<FakeClient>();

  SourcesFixture() {
    testsupport::WriteFile(dir.Join("templates/t.tmpl"), "x");
    // The second key is also in the vault map below, with another value. A resource that reads it
    // from both backends without a mount has a clash.
    client->values = {{"/app/upstream", "10.0.0.1"}, {"/secret/web/tls/key", "etcd's"}};
    vault->values = {{"/secret/web/tls/key", "KEY"}, {"/secret/web/tls/cert", "CERT"}};
    cache->values = {{"/cache/app/size", "64"}};
    // Each entry gives type, prefix and client. Only "cache" has a prefix of its own, which must
    // be added when asking and cut off again in the store.
    backends::NamedClients named = {{"default", {"etcd", "", client}},
                                    {"vault-prod", {"vault", "", vault}},
                                    {"cache", {"redis", "/cache", cache}}};
    config.Backends = std::make_shared<const backends::NamedClients>(std::move(named));
  }
  // The store after one setVars of the resource with these lines.
  Result<keystore::Store::Pairs> Values(const std::string& lines) {
    auto t = Load("[template]\nsrc = \"t.tmpl\"\ndest = \"" + dir.Join("out") + "\"\n" + lines);
    if (!t.ok()) return t.error();
    if (Error err = (*t)->setVars(); !err.ok()) return err;
    keystore::Store::Pairs pairs;
    // One pattern for each depth of path. The deepest key expected, /vault/secret/web/tls/cert,
    // has five parts; a test with deeper keys needs a further pattern.
    for (const char* depth : {"/*", "/*/*", "/*/*/*", "/*/*/*/*", "/*/*/*/*/*"}) {
      (void)(*t)->store->VisitAll(depth, [&](std::string_view k, std::string_view v) {
        pairs.emplace(std::string(k), std::string(v));
      });
    }
    return pairs;
  }
};

// Covers the three ways in: the resource's own keys, a source below a mount and a source whose
// prefix is removed. The last gives /app/size from /cache/app/size.
TEST(SourcesTest, SourcesEnterOneStore) {
  SourcesFixture f;
  auto values = f.Values(
      "keys = [\"/app\"]\n"
      "[[template.sources]]\nbackend = \"vault-prod\"\nkeys = [\"/secret/web/tls\"]\n"
      "as = \"/vault\"\n"
      "[[template.sources]]\nbackend = \"cache\"\nkeys = [\"/app\"]\n");
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(*values, (keystore::Store::Pairs{{"/app/upstream", "10.0.0.1"},
                                             {"/app/size", "64"},
                                             {"/vault/secret/web/tls/cert", "CERT"},
                                             {"/vault/secret/web/tls/key", "KEY"}}));
}

TEST(SourcesTest, ResourceOnANamedBackendReadsItWithItsPrefix) {
  SourcesFixture f;
  auto values = f.Values("backend = \"cache\"\nkeys = [\"/app\"]\n");
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(*values, (keystore::Store::Pairs{{"/app/size", "64"}}));
  // The fake client records the keys it was asked for, which shows that the prefix was joined
  // before the read and not merely cut from the result.
  EXPECT_EQ(f.cache->asked, std::vector<std::string>{"/cache/app"});
}

// The first case loads and fails only when the values are read, as the clash shows up in the data.
// The others concern names, keys, the mount and the type of sources.
TEST(SourcesTest, BadSourcesFail) {
  const struct {
    const char* lines;
    const char* error;
  } cases[] = {
      {"keys = [\"/secret\"]\n[[template.sources]]\nbackend = \"vault-prod\"\n"
       "keys = [\"/secret/web/tls\"]\n",
       "key /secret/web/tls/key is given by both backend \"default\" and backend \"vault-prod\""},
      {"backend = \"vault\"\nkeys = [\"/a\"]\n",
       "backend \"vault\" is unknown (backends: cache, default, vault-prod)"},
      {"keys = [\"/a\"]\n[[template.sources]]\nbackend = \"nope\"\nkeys = [\"/a\"]\n",
       "sources[0]: backend \"nope\" is unknown"},
      {"keys = [\"/a\"]\n[[template.sources]]\nbackend = \"cache\"\n", "sources[0]: no keys"},
      {"keys = [\"/a\"]\n[[template.sources]]\nbackend = \"cache\"\nkeys = [\"/a\"]\n"
       "as = \"vault/../x\"\n",
       "want a clean absolute path"},
      {"keys = [\"/a\"]\nsources = 3\n", "template.sources"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so no resource or store is carried over.
    SourcesFixture f;
    auto values = f.Values(c.lines);
    ASSERT_FALSE(values.ok()) << c.lines;
    // Looks for a part of the message, since some cases give only its telling piece.
    EXPECT_NE(values.error().message().find(c.error), std::string::npos)
        << c.lines << ": " << values.error().message();
  }
}

// Uses the plain fixture, which leaves config.Backends unset by this test, so naming "vault" must
// already fail at the load.
TEST(SourcesTest, WithoutBackendTablesNamingABackendFails) {
  testsupport::TemplateFixture f;
  testsupport::WriteFile(f.dir.Join("templates/t.tmpl"), "x");
  auto t = f.Load("[template]\nsrc = \"t.tmpl\"\ndest = \"" + f.dir.Join("out") +
                  "\"\nbackend = \"vault\"\n");
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().message().find("the settings file has no [backends] tables"),
            std::string::npos);
}

}  // namespace
}  // namespace quillet::resource::template_
