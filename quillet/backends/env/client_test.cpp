#include "backends/env/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

namespace quillet::backends::env {
namespace {

TEST(EnvNamesTest, TransformAndClean) {
  EXPECT_EQ(transform("/app/db/host"), "APP_DB_HOST");
  EXPECT_EQ(transform("//app"), "_APP");
  EXPECT_EQ(transform("/"), "");
  EXPECT_EQ(transform("/ä"), "Ä");
  EXPECT_EQ(clean("APP_DB_HOST"), "/app/db/host");
  EXPECT_EQ(clean("Ä_X"), "/ä/x");
}

class EnvClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QTEST_APP_NAME", "svc", 1);
    setenv("QTEST_APPLE", "fruit", 1);
    setenv("QTEST_DB_HOST", "db", 1);
    setenv("QTEST_EMPTY", "", 1);
    setenv("QTEST_EQ", "a=b=c", 1);
  }
  void TearDown() override {
    for (const char* v :
         {"QTEST_APP_NAME", "QTEST_APPLE", "QTEST_DB_HOST", "QTEST_EMPTY", "QTEST_EQ"}) {
      unsetenv(v);
    }
  }
  Client client;
};

TEST_F(EnvClientTest, PrefixMatchesOfTransformedKeys) {
  struct Case {
    std::vector<std::string> keys;
    ValueMap want;
  } cases[] = {
      {{"/qtest/app"}, {{"/qtest/app/name", "svc"}, {"/qtest/apple", "fruit"}}},
      {{"/QTest/App/Name"}, {{"/qtest/app/name", "svc"}}},
      {{"/qtest_db_host"}, {{"/qtest/db/host", "db"}}},
      {{"/qtest/empty", "/qtest/eq"}, {{"/qtest/empty", ""}, {"/qtest/eq", "a=b=c"}}},
      {{"/qtest/missing"}, {}},
  };
  for (const auto& c : cases) {
    auto got = client.GetValues(c.keys);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.keys[0];
  }
}

TEST_F(EnvClientTest, RootReturnsTheWholeEnvironment) {
  auto got = client.GetValues({"/"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->at("/qtest/app/name"), "svc");
  EXPECT_TRUE(got->count("/path") == 1 || getenv("PATH") == nullptr);
}

TEST_F(EnvClientTest, WatchWaitsForStop) {
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto idx = client.WatchPrefix("/", {"/x"}, 0, stop.get_token());
  stopper.join();
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(*idx, 0u);
}

}  // namespace
}  // namespace quillet::backends::env
