// The SSM Parameter Store backend against the in-tree SSM and instance
// metadata doubles on loopback ports.
#include "backends/ssm/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include "aws_backend_test.h"
#include "aws_daemon.h"
#include "backend_testing.h"
#include "imds_double.h"
#include "process.h"
#include "ssm_double.h"

namespace quillet::backends::ssm {
namespace {

using testing::HasSubstr;

using testsupport::RunDaemonOnce;

class SSMTest : public testsupport::AwsBackendTest {
 protected:
  SSMTest() {
    SetAwsEnvironment("AKIDSSMTEST", "ssm-test-secret", "AWS_ENDPOINT_URL_SSM", ssm_.endpoint());
  }

  std::unique_ptr<Client> newClient() { return testsupport::ClientOrNull(New(env())); }

  int count(const std::string& op) const {
    auto ops = ssm_.operations();
    return static_cast<int>(std::count(ops.begin(), ops.end(), op));
  }

  testdoubles::SsmDouble ssm_;
};

TEST_F(SSMTest, PathsThenSingleParameters) {
  ssm_.Put("/app/db/host", "db.internal");
  ssm_.Put("/app/db/port", "5432");
  ssm_.Put("/app/deep/a/b/c", "deep");
  ssm_.Put("/app/secret", "s3cr3t", "SecureString");
  ssm_.Put("/app/list", "a,b,c", "StringList");
  ssm_.Put("/application/name", "other-app");
  ssm_.Put("legacy", "old-style name");
  auto client = newClient();
  ASSERT_NE(client, nullptr);

  const std::vector<testsupport::ReadCase> cases = {
      {"a hierarchy at any depth, decrypted, never a sibling prefix",
       {"/app"},
       {{"/app/db/host", "db.internal"},
        {"/app/db/port", "5432"},
        {"/app/deep/a/b/c", "deep"},
        {"/app/secret", "s3cr3t"},
        {"/app/list", "a,b,c"}}},
      {"a single parameter through the single read",
       {"/app/db/host"},
       {{"/app/db/host", "db.internal"}}},
      {"a single SecureString decrypted", {"/app/secret"}, {{"/app/secret", "s3cr3t"}}},
      {"a name without a slash", {"legacy"}, {{"legacy", "old-style name"}}},
      {"nothing found is not an error", {"/missing", "/app/db/host/deeper"}, {}},
      {"several keys merge",
       {"/app/db", "/application/name"},
       {{"/app/db/host", "db.internal"},
        {"/app/db/port", "5432"},
        {"/application/name", "other-app"}}},
  };
  testsupport::ExpectReads(*client, cases);
}

// A diff must not show a decrypted SecureString: the client tells which
// values came from one, whether read by path or by name.
TEST_F(SSMTest, SecureStringValuesAreSecrets) {
  ssm_.Put("/app/plain", "visible");
  ssm_.Put("/app/secret", "s3cr3t", "SecureString");
  ssm_.Put("/other/plain", "visible");
  auto client = newClient();
  ASSERT_NE(client, nullptr);
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    bool secret;
  };
  for (const Case& c : std::vector<Case>{
           {"only String parameters", {"/other"}, false},
           {"a SecureString in a path read", {"/app"}, true},
           {"a SecureString read by name", {"/app/secret"}, true},
           {"nothing read", {"/missing"}, false},
       }) {
    Result<ValueMap> got = client->GetValues(c.keys);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(client->HoldsSecrets(*got), c.secret) << c.name;
  }
  // A parameter that is no longer a SecureString is no longer a secret.
  ssm_.Put("/app/secret", "now-plain");
  Result<ValueMap> again = client->GetValues({"/app/secret"});
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(client->HoldsSecrets(*again));
}

TEST_F(SSMTest, EveryPageOfAPathIsRead) {
  ssm_.SetPageSize(2);
  ValueMap want;
  for (int i = 0; i < 7; ++i) {
    std::string name = "/paged/p" + std::to_string(i);
    ssm_.Put(name, "v" + std::to_string(i));
    want[name] = "v" + std::to_string(i);
  }
  auto client = newClient();
  ASSERT_NE(client, nullptr);
  Result<ValueMap> got = client->GetValues({"/paged"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, want);
  EXPECT_EQ(count("GetParametersByPath"), 4);
  EXPECT_EQ(count("GetParameter"), 0);
}

TEST_F(SSMTest, AFailedPathReadIsSilentButAFailedSingleReadIsAnError) {
  ssm_.Put("/only", "value");
  ssm_.FailOperation("GetParametersByPath", 400, "AccessDeniedException");
  auto client = newClient();
  ASSERT_NE(client, nullptr);
  Result<ValueMap> got = client->GetValues({"/only"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ValueMap{{"/only", "value"}}));

  ssm_.FailOperation("GetParameter", 400, "AccessDeniedException");
  Result<ValueMap> failed = client->GetValues({"/only"});
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("AccessDeniedException: injected failure"));
  EXPECT_THAT(failed.error().message(), HasSubstr("status code: 400"));
}

TEST_F(SSMTest, ThrottlingIsRetriedWithBackoffThenReported) {
  ssm_.Put("/t/a", "1");
  auto client = newClient();
  ASSERT_NE(client, nullptr);
  ssm_.ThrottleNext(2);
  Result<ValueMap> got = client->GetValues({"/t"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ValueMap{{"/t/a", "1"}}));
  EXPECT_EQ(count("GetParametersByPath"), 3);

  // With the path read throttled for good, the single read is throttled too.
  ssm_.ThrottleNext(100);
  Result<ValueMap> failed = client->GetValues({"/t"});
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("ThrottlingException: Rate exceeded"));
  EXPECT_EQ(count("GetParametersByPath"), 6);
  EXPECT_EQ(count("GetParameter"), 3);
}

// On an instance the region and credentials come from the metadata service;
// the double refuses requests signed for anything else.
TEST_F(SSMTest, RegionAndCredentialsFromInstanceMetadata) {
  testdoubles::ImdsDouble imds;
  imds.SetRegion("ap-southeast-2");
  imds.SetCredentials("ASIAINSTANCE", "instance-secret", "instance-token",
                      std::chrono::system_clock::now() + std::chrono::hours(1));
  vars_.erase("AWS_EC2_METADATA_DISABLED");
  vars_.erase("AWS_ACCESS_KEY_ID");
  vars_.erase("AWS_SECRET_ACCESS_KEY");
  vars_["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.endpoint();
  ssm_.ExpectCredentials("ASIAINSTANCE", "ap-southeast-2");
  ssm_.Put("/i/x", "y");

  auto client = newClient();
  ASSERT_NE(client, nullptr);
  Result<ValueMap> got = client->GetValues({"/i"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ValueMap{{"/i/x", "y"}}));
  EXPECT_EQ(ssm_.lastSessionToken(), "instance-token");
  EXPECT_EQ(imds.unauthorizedRequests(), 0);
}

TEST_F(SSMTest, WithoutInstanceMetadataTheConfiguredRegionSigns) {
  ssm_.ExpectCredentials("AKIDSSMTEST", "eu-west-3");
  testsupport::MakeDirs(home_.Join(".aws"));
  testsupport::WriteFile(home_.Join(".aws/config"), "[default]\nregion = eu-west-3\n");
  vars_.erase("AWS_REGION");
  ssm_.Put("/r", "v");
  auto client = newClient();
  ASSERT_NE(client, nullptr);
  Result<ValueMap> got = client->GetValues({"/r"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (ValueMap{{"/r", "v"}}));
}

TEST_F(SSMTest, StartUpFailuresAreReported) {
  struct Case {
    std::string name;
    std::vector<std::string> unset;
    bool unreadableConfig;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no credentials",
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"},
       false,
       "NoCredentialProviders"},
      {"unreadable shared config", {}, true, ".aws/config"},
      {"no region", {"AWS_REGION"}, false, "MissingRegion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir home;
    auto saved = vars_;
    vars_["HOME"] = home.path();
    for (const auto& k : c.unset) vars_.erase(k);
    if (c.unreadableConfig) testsupport::MakeDirs(home.Join(".aws/config"));
    auto client = New(env());
    vars_ = saved;
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().message(), HasSubstr(c.want));
  }
}

// Paging that never ends (a NextToken that cycles, or a new one on every
// page) fails the read with an error naming the cause, after a bounded
// number of requests.
TEST_F(SSMTest, EndlessPagingFailsTheRead) {
  struct Case {
    const char* name;
    testdoubles::SsmDouble::Paging how;
    PagingLimits limits;
    const char* error;
  };
  const Case cases[] = {
      {"cycling token", testdoubles::SsmDouble::Paging::kCycle, {}, "came back a second time"},
      {"new token on every page",
       testdoubles::SsmDouble::Paging::kFresh,
       {50, 200000},
       "more than 50 pages"},
      {"too many parameters",
       testdoubles::SsmDouble::Paging::kFresh,
       {20000, 30},
       "more than 30 parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ssm_.EndlessPaging(c.how, 400);
    auto client = New(env(), c.limits);
    ASSERT_TRUE(client.ok()) << client.error().message();
    int before = count("GetParametersByPath");
    auto values = (*client)->GetValues({"/app"});
    ASSERT_FALSE(values.ok());
    EXPECT_THAT(values.error().message(), HasSubstr(c.error));
    EXPECT_THAT(values.error().message(), HasSubstr("/app"));
    EXPECT_LE(count("GetParametersByPath") - before, 60);
  }
}

TEST_F(SSMTest, WatchPrefixReturnsZeroOnlyAtTheStopSignal) {
  auto client = newClient();
  ASSERT_NE(client, nullptr);
  testsupport::ExpectWatchReturnsZeroOnlyAtStop(*client, "/app", {"/app"}, 3);
}

TEST_F(SSMTest, TheDaemonRendersParametersOnce) {
  ssm_.Put("/app/db/host", "db.internal");
  ssm_.Put("/app/secret", "s3cr3t", "SecureString");
  auto [out, r] = RunDaemonOnce("ssm", {}, daemonEnv(), "\"/app\"",
                                "host={{getv \"/app/db/host\"}} secret={{getv \"/app/secret\"}}\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(out, "host=db.internal secret=s3cr3t\n");
  EXPECT_THAT(r.err, testing::Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(r.err, testing::Not(HasSubstr("ssm-test-secret")));
}

// -diff shows a rendering of String parameters, and only the sizes of one
// that read a SecureString.
TEST_F(SSMTest, TheDaemonsDiffNeverShowsASecureString) {
  ssm_.Put("/app/db/host", "db.internal");
  ssm_.Put("/app/secret", "s3cr3t", "SecureString");
  auto [plain_out, plain] = RunDaemonOnce("ssm", {"-noop", "-diff"}, daemonEnv(), "\"/app/db\"",
                                          "host={{getv \"/app/db/host\"}}\n");
  EXPECT_EQ(plain.exit_code, 3) << plain.err;
  EXPECT_THAT(plain.out, HasSubstr("@@ -0,0 +1 @@\n+host=db.internal\n"));
  auto [secret_out, secret] =
      RunDaemonOnce("ssm", {"-noop", "-diff"}, daemonEnv(), "\"/app\"",
                    "host={{getv \"/app/db/host\"}} secret={{getv \"/app/secret\"}}\n");
  EXPECT_EQ(secret.exit_code, 3) << secret.err;
  EXPECT_THAT(secret.out, HasSubstr("app.conf: content differs (0 \u2192 31 bytes)\n"));
  EXPECT_THAT(secret.out + secret.err, testing::Not(HasSubstr("s3cr3t")));
  EXPECT_EQ(secret_out, "") << "-noop wrote the file";
}

TEST(SSMEndpoint, LocalSettingSelectsPort8001) {
  auto env = [](const std::string& n) {
    return n == "SSM_LOCAL" ? std::string("1") : std::string();
  };
  EXPECT_EQ(net::aws::ResolveEndpoint("ssm", "eu-west-1", env, "SSM_LOCAL", 8001),
            "http://127.0.0.1:8001");
  auto none = [](const std::string&) { return std::string(); };
  EXPECT_EQ(net::aws::ResolveEndpoint("ssm", "eu-west-1", none, "SSM_LOCAL", 8001),
            "https://ssm.eu-west-1.amazonaws.com");
}

}  // namespace
}  // namespace quillet::backends::ssm
