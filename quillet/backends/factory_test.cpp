#include "backends/factory.h"

#include <gtest/gtest.h>

namespace quillet::backends {
namespace {

TEST(FactoryTest, UnknownNamesAreRejected) {
  for (const char* name : {"Etcd", "ENV", "nope", " env"}) {
    Config c;
    c.Backend = name;
    auto client = New(c);
    ASSERT_FALSE(client.ok()) << name;
    EXPECT_EQ(client.error().message(), "Invalid backend");
  }
}

TEST(FactoryTest, BuildsEnvClient) {
  Config c;
  c.Backend = "env";
  auto client = New(c);
  ASSERT_TRUE(client.ok());
  EXPECT_NE(client->get(), nullptr);
}

void LogBothSources() {
  Config c;
  c.Backend = "env";
  c.BackendNodes = {"a", "b"};
  (void)New(c);
  c.Backend = "file";
  c.YAMLFile = {"/x.yaml", "/y"};
  (void)New(c);
  exit(0);
}

TEST(FactoryDeathTest, LogsSources) {
  EXPECT_EXIT(LogBothSources(), testing::ExitedWithCode(0),
              "INFO Backend source\\(s\\) set to a, b\n.*INFO Backend source\\(s\\) set to "
              "/x.yaml, /y\n");
}

}  // namespace
}  // namespace quillet::backends
