#include "net/aws/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <thread>

#include "imds_double.h"
#include "net/aws/imds.h"
#include "net/aws/region.h"
#include "net/aws/shared_config.h"
#include "process.h"

namespace quillet::net::aws {
namespace {

using testing::HasSubstr;
using testing::Not;

// An environment of its own for each test; HOME points into a temp dir so
// that nobody's real ~/.aws is read.
struct FakeEnv {
  testsupport::TempDir home;
  std::map<std::string, std::string> vars;

  FakeEnv() {
    vars["HOME"] = home.path();
    vars["AWS_EC2_METADATA_DISABLED"] = "true";
  }
  EnvLookup lookup() const {
    return [vars = vars](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  }
  void credentialsFile(const std::string& text) {
    testsupport::MakeDirs(home.Join(".aws"));
    testsupport::WriteFile(home.Join(".aws/credentials"), text, 0600);
  }
  void configFile(const std::string& text) {
    testsupport::MakeDirs(home.Join(".aws"));
    testsupport::WriteFile(home.Join(".aws/config"), text, 0600);
  }
};

Result<Credentials> FromChain(const FakeEnv& env) {
  ProviderContext ctx;
  ctx.env = env.lookup();
  return CredentialChain(ctx).Get();
}

TEST(CredentialChain, TakesTheFirstSourceInTheSdkOrder) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string credentials, config;
    std::string wantKey, wantToken;
  };
  const std::string files =
      "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = s1\n"
      "[dev]\naws_access_key_id=DEVKEY\naws_secret_access_key=s2\n"
      "aws_session_token = devtoken # temporary\n";
  const std::string config =
      "[default]\nregion = eu-west-1\n"
      "[profile ops]\naws_access_key_id = OPSKEY\naws_secret_access_key = s3\n";
  std::vector<Case> cases = {
      {"environment wins over files",
       {{"AWS_ACCESS_KEY_ID", "ENVKEY"},
        {"AWS_SECRET_ACCESS_KEY", "s0"},
        {"AWS_SESSION_TOKEN", "envtoken"}},
       files,
       config,
       "ENVKEY",
       "envtoken"},
      {"default profile of the credentials file", {}, files, config, "FILEKEY", ""},
      {"AWS_PROFILE selects a section",
       {{"AWS_PROFILE", "dev"}},
       files,
       config,
       "DEVKEY",
       "devtoken"},
      {"config file profile when the credentials file lacks it",
       {{"AWS_PROFILE", "ops"}},
       files,
       config,
       "OPSKEY",
       ""},
      {"half an environment pair falls through to the files",
       {{"AWS_ACCESS_KEY_ID", "ENVKEY"}},
       files,
       config,
       "FILEKEY",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    for (const auto& [k, v] : c.vars) env.vars[k] = v;
    env.credentialsFile(c.credentials);
    env.configFile(c.config);
    Result<Credentials> got = FromChain(env);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->AccessKeyId, c.wantKey);
    EXPECT_EQ(got->SessionToken, c.wantToken);
    EXPECT_FALSE(got->Expiration.has_value());
  }
}

TEST(CredentialChain, FilesNamedByTheEnvironmentReplaceTheDefaults) {
  FakeEnv env;
  env.credentialsFile("[default]\naws_access_key_id = HOMEKEY\naws_secret_access_key = s\n");
  testsupport::TempDir other;
  testsupport::WriteFile(other.Join("creds"),
                         "[default]\naws_access_key_id = OTHERKEY\naws_secret_access_key = s\n");
  env.vars["AWS_SHARED_CREDENTIALS_FILE"] = other.Join("creds");
  Result<Credentials> got = FromChain(env);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->AccessKeyId, "OTHERKEY");
}

TEST(CredentialChain, NothingAnywhereExplainsEachSourceWithoutSecrets) {
  FakeEnv env;
  env.vars["AWS_SECRET_ACCESS_KEY"] = "TOP-SECRET-VALUE";
  env.credentialsFile("[default]\naws_secret_access_key = ANOTHER-SECRET\n");
  Result<Credentials> got = FromChain(env);
  ASSERT_FALSE(got.ok());
  const std::string& msg = got.error().message();
  EXPECT_THAT(msg, HasSubstr("NoCredentialProviders"));
  EXPECT_THAT(msg, HasSubstr("AWS_ACCESS_KEY_ID"));
  EXPECT_THAT(msg, HasSubstr("no aws_access_key_id"));
  EXPECT_THAT(msg, HasSubstr("disabled"));
  EXPECT_THAT(msg, Not(HasSubstr("SECRET")));
}

TEST(CredentialChain, AMalformedCredentialsFileIsNamedAndTheConfigFileStillCounts) {
  FakeEnv env;
  env.credentialsFile("[default]\nthis line has no equals sign\n");
  Result<Credentials> none = FromChain(env);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().message(), HasSubstr(env.home.Join(".aws/credentials") + ": line 2"));

  env.configFile("[default]\naws_access_key_id = CFGKEY\naws_secret_access_key = s\n");
  Result<Credentials> got = FromChain(env);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->AccessKeyId, "CFGKEY");
}

TEST(SharedConfig, ParsesTheCliDialect) {
  Result<IniFile> f = ParseIni(
      "# comment\n; other comment\n[default]\nregion=us-east-2\ns3 =\n  max_concurrency = 10\n"
      "output = json ; trailing\n[profile   dev  ]\nregion = eu-north-1\n");
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ((*f)["default"]["region"], "us-east-2");
  EXPECT_EQ((*f)["default"]["output"], "json");
  EXPECT_EQ((*f)["default"].count("max_concurrency"), 0u);
  ASSERT_NE(ConfigProfile(*f, "dev"), nullptr);
  EXPECT_EQ(ConfigProfile(*f, "dev")->at("region"), "eu-north-1");
  EXPECT_FALSE(ParseIni("region = x\n").ok());
  EXPECT_FALSE(ParseIni("[default\n").ok());
}

TEST(Region, EnvironmentThenConfigFile) {
  FakeEnv env;
  env.configFile("[default]\nregion = eu-west-1\n[profile dev]\nregion = ap-south-1\n");
  EXPECT_EQ(*RegionFromEnvironment(env.lookup()), "eu-west-1");
  env.vars["AWS_PROFILE"] = "dev";
  EXPECT_EQ(*RegionFromEnvironment(env.lookup()), "ap-south-1");
  env.vars["AWS_DEFAULT_REGION"] = "us-west-1";
  EXPECT_EQ(*RegionFromEnvironment(env.lookup()), "us-west-1");
  env.vars["AWS_REGION"] = "us-west-2";
  EXPECT_EQ(*RegionFromEnvironment(env.lookup()), "us-west-2");
}

TEST(Region, NoneIsEmptyAndAnUnreadableConfigIsAnError) {
  FakeEnv env;
  EXPECT_EQ(*RegionFromEnvironment(env.lookup()), "");
  testsupport::MakeDirs(env.home.Join(".aws/config"));  // a directory cannot be read
  Result<std::string> r = RegionFromEnvironment(env.lookup());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr(".aws/config"));
}

// Instance metadata against the in-tree double: never the real address.
class InstanceMetadataTest : public testing::Test {
 protected:
  InstanceMetadataTest() {
    env.vars.erase("AWS_EC2_METADATA_DISABLED");
    env.vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = imds.endpoint() + "/";
  }
  testdoubles::ImdsDouble imds;
  FakeEnv env;
};

TEST_F(InstanceMetadataTest, CredentialsComeWithASessionTokenAndAreReusedUntilNearExpiry) {
  imds.SetCredentials("ASIAFIRST", "secret-1", "token-1",
                      std::chrono::system_clock::now() + std::chrono::hours(6));
  ProviderContext ctx;
  ctx.env = env.lookup();
  CredentialChain chain(ctx);
  Result<Credentials> first = chain.Get();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->AccessKeyId, "ASIAFIRST");
  EXPECT_EQ(first->SessionToken, "token-1");
  ASSERT_TRUE(first->Expiration.has_value());
  EXPECT_EQ(imds.unauthorizedRequests(), 0);
  EXPECT_EQ(imds.tokenRequests(), 1);

  ASSERT_TRUE(chain.Get().ok());
  EXPECT_EQ(imds.credentialRequests(), 1) << "valid credentials must be reused";
}

TEST_F(InstanceMetadataTest, CredentialsAboutToExpireAreFetchedAgain) {
  auto now = std::chrono::system_clock::now();
  imds.SetCredentials("ASIAOLD", "secret-1", "token-1", now + std::chrono::minutes(2));
  ProviderContext ctx;
  ctx.env = env.lookup();
  CredentialChain chain(ctx);
  ASSERT_EQ(chain.Get()->AccessKeyId, "ASIAOLD");

  imds.SetCredentials("ASIANEW", "secret-2", "token-2", now + std::chrono::hours(6));
  Result<Credentials> next = chain.Get();
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->AccessKeyId, "ASIANEW");
  EXPECT_EQ(imds.credentialRequests(), 2);
}

TEST_F(InstanceMetadataTest, ARevokedTokenIsReplacedOnce) {
  InstanceMetadata client(env.lookup());
  ASSERT_EQ(*client.Region(), "eu-central-1");
  imds.RevokeTokens();
  imds.SetRegion("sa-east-1");
  Result<std::string> region = client.Region();
  ASSERT_TRUE(region.ok()) << region.error().message();
  EXPECT_EQ(*region, "sa-east-1");
  EXPECT_EQ(imds.tokenRequests(), 2);
}

TEST_F(InstanceMetadataTest, AServiceWithoutTokensIsAskedWithoutThem) {
  imds.SetV1Only(true);
  InstanceMetadata client(env.lookup());
  Result<std::string> region = client.Region();
  ASSERT_TRUE(region.ok()) << region.error().message();
  EXPECT_EQ(*region, "eu-central-1");
}

TEST_F(InstanceMetadataTest, DisabledMeansNoRequestAtAll) {
  env.vars["AWS_EC2_METADATA_DISABLED"] = "TRUE";
  InstanceMetadata client(env.lookup());
  EXPECT_TRUE(client.disabled());
  EXPECT_FALSE(client.Region().ok());
  EXPECT_FALSE(FromChain(env).ok());
  EXPECT_EQ(imds.tokenRequests(), 0);
}

TEST_F(InstanceMetadataTest, AnInstanceWithoutARoleHasNoCredentials) {
  imds.SetRole("");
  Result<Credentials> got = FromChain(env);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), HasSubstr("EC2RoleProvider"));
}

TEST(ContainerCredentials, UrlFromTheEnvironment) {
  struct Case {
    std::string relative, full, want;
    bool ok;
  };
  std::vector<Case> cases = {
      {"/v2/credentials/abc", "", "http://169.254.170.2/v2/credentials/abc", true},
      {"", "http://127.0.0.1:9911/creds", "http://127.0.0.1:9911/creds", true},
      {"", "http://localhost/creds", "http://localhost/creds", true},
      {"", "http://[::1]:80/creds", "http://[::1]:80/creds", true},
      {"", "https://creds.example.internal/x", "https://creds.example.internal/x", true},
      {"", "http://10.0.0.5/creds", "", false},
      {"", "http://127.0.0.1.example.com/creds", "", false},
      {"", "ftp://127.0.0.1/creds", "", false},
      {"", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative + c.full);
    FakeEnv env;
    env.vars["AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"] = c.relative;
    env.vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = c.full;
    Result<std::string> url = ContainerCredentialsUrl(env.lookup());
    ASSERT_EQ(url.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*url, c.want);
    }
  }
}

TEST(ContainerCredentials, FetchedWithTheAuthorizationTokenFromItsFile) {
  httplib::Server server;
  std::string seenAuthorization;
  server.Get("/creds", [&](const httplib::Request& req, httplib::Response& res) {
    seenAuthorization = req.get_header_value("Authorization");
    res.set_content(R"({"AccessKeyId":"ASIACONTAINER","SecretAccessKey":"s","Token":"t",)"
                    R"("Expiration":"2099-01-01T00:00:00Z"})",
                    "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      while (!s.is_running()) std::this_thread::yield();
      s.stop();
      t.join();
    }
  } stop{server, thread};

  FakeEnv env;
  env.vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] =
      "http://127.0.0.1:" + std::to_string(port) + "/creds";
  testsupport::WriteFile(env.home.Join("token"), "container-auth-token\n");
  env.vars["AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"] = env.home.Join("token");
  Result<Credentials> got = FromChain(env);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->AccessKeyId, "ASIACONTAINER");
  EXPECT_EQ(got->SessionToken, "t");
  EXPECT_EQ(seenAuthorization, "container-auth-token");
  ASSERT_TRUE(got->Expiration.has_value());
}

}  // namespace
}  // namespace quillet::net::aws
