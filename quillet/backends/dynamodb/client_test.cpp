// The DynamoDB backend against dynalite, a DynamoDB-compatible server started
// on a free loopback port for each test suite.
#include "backends/dynamodb/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>

#include "aws_backend_test.h"
#include "aws_daemon.h"
#include "backend_testing.h"
#include "process.h"
#include "served.h"

namespace quillet::backends::dynamodb {
namespace {

using nlohmann::json;
using testing::HasSubstr;

const std::string kDynaliteCli =
    std::string(QUILLET_SOURCE_DIR) + "/tests/doubles/dynalite/node_modules/dynalite/cli.js";

using testsupport::RunDaemonOnce;

// One dynalite process, killed with its process group when the object dies.
class Dynalite {
 public:
  Dynalite() : port_(testsupport::FreePort()) {
    if (!testsupport::FileExists(kDynaliteCli)) return;
    server_ = std::make_unique<testsupport::Subprocess>(
        std::vector<std::string>{"/usr/bin/env", "node", kDynaliteCli, "--host", "127.0.0.1",
                                 "--port", std::to_string(port_), "--createTableMs", "0",
                                 "--deleteTableMs", "0", "--updateTableMs", "0"});
    ready_ = testsupport::WaitForPort(port_, std::chrono::seconds(20));
  }
  bool ready() const { return ready_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::unique_ptr<testsupport::Subprocess> server_;
  bool ready_ = false;
};

class DynamoDBTest : public testsupport::AwsBackendTest {
 protected:
  static void SetUpTestSuite() { dynalite_ = new Dynalite(); }
  static void TearDownTestSuite() {
    delete dynalite_;
    dynalite_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(testsupport::FileExists(kDynaliteCli))
        << "dynalite is missing: run scripts/install-deps";
    ASSERT_TRUE(dynalite_->ready()) << "dynalite did not start";
    SetAwsEnvironment("AKIDDYNAMOTEST", "dynamo-test-secret", "AWS_ENDPOINT_URL_DYNAMODB",
                      dynalite_->endpoint());
    table_ =
        std::string("quillet_") + testing::UnitTest::GetInstance()->current_test_info()->name();
    net::aws::ProviderContext ctx;
    ctx.env = env();
    auto admin = net::aws::JsonClient::New(DynamoDBService(), "us-east-1", dynalite_->endpoint(),
                                           std::make_shared<net::aws::CredentialChain>(ctx));
    ASSERT_TRUE(admin.ok()) << admin.error().message();
    admin_ = std::move(*admin);
    auto created = admin_->Call(
        "CreateTable",
        json{{"TableName", table_},
             {"AttributeDefinitions", {{{"AttributeName", "key"}, {"AttributeType", "S"}}}},
             {"KeySchema", {{{"AttributeName", "key"}, {"KeyType", "HASH"}}}},
             {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}});
    ASSERT_TRUE(created.ok()) << created.error().message();
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          auto d = admin_->Call("DescribeTable", json{{"TableName", table_}});
          return d.ok() && (*d)["Table"]["TableStatus"] == "ACTIVE";
        },
        std::chrono::seconds(10)));
  }

  void TearDown() override {
    if (admin_) admin_->Call("DeleteTable", json{{"TableName", table_}});
  }

  // value: an attribute value such as {"S": "x"}; null leaves "value" out.
  void put(const std::string& key, const json& value) {
    json item = {{"key", {{"S", key}}}};
    if (!value.is_null()) item["value"] = value;
    auto r = admin_->Call("PutItem", json{{"TableName", table_}, {"Item", item}});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  std::unique_ptr<Client> newClient() {
    return testsupport::ClientOrNull(NewDynamoDBClient(table_, env()));
  }

  static Dynalite* dynalite_;
  std::string table_;
  std::unique_ptr<net::aws::JsonClient> admin_;
};

Dynalite* DynamoDBTest::dynalite_ = nullptr;

TEST_F(DynamoDBTest, ItemFirstThenPrefixScan) {
  put("/app/db", {{"S", "db-item"}});
  put("/app/db/x", {{"S", "below-an-item"}});
  put("/app/web/host", {{"S", "example"}});
  put("/app/web/port", {{"S", "8080"}});
  put("/application/name", {{"S", "other-app"}});
  put("/app/empty", nullptr);  // no "value": falls through to a scan
  put("/app/empty/child", {{"S", "c"}});
  put("/app/list", {{"SS", {"a", "b"}}});

  auto client = newClient();
  ASSERT_NE(client, nullptr);
  const std::vector<testsupport::ReadCase> cases = {
      {"an item hides the keys below it", {"/app/db"}, {{"/app/db", "db-item"}}},
      {"a key that is no item collects its prefix",
       {"/app/web"},
       {{"/app/web/host", "example"}, {"/app/web/port", "8080"}}},
      {"an item without value falls through to the scan",
       {"/app/empty"},
       {{"/app/empty/child", "c"}}},
      {"the prefix is plain text",
       {"/app"},
       {{"/app/db", "db-item"},
        {"/app/db/x", "below-an-item"},
        {"/app/web/host", "example"},
        {"/app/web/port", "8080"},
        {"/application/name", "other-app"},
        {"/app/empty/child", "c"}}},
      {"several keys in one call",
       {"/app/db", "/app/web/port", "/app/db"},
       {{"/app/db", "db-item"}, {"/app/web/port", "8080"}}},
      {"nothing found is not an error", {"/missing", "/missing/deeper"}, {}},
  };
  testsupport::ExpectReads(*client, cases);
}

TEST_F(DynamoDBTest, ValuesThatAreNotStringsAreSkippedWithAWarning) {
  put("/num/item", {{"N", "42"}});
  put("/num/scan/a", {{"N", "1"}});
  put("/num/scan/b", {{"S", "text"}});
  put("/num/scan/c", {{"BOOL", true}});
  auto client = newClient();
  ASSERT_NE(client, nullptr);

  testing::internal::CaptureStderr();
  Result<ValueMap> item = client->GetValues({"/num/item"});
  Result<ValueMap> scan = client->GetValues({"/num/scan"});
  std::string log = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(item.ok()) << item.error().message();
  EXPECT_TRUE(item->empty());
  ASSERT_TRUE(scan.ok()) << scan.error().message();
  EXPECT_EQ(*scan, (ValueMap{{"/num/scan/b", "text"}}));
  EXPECT_THAT(log, HasSubstr("WARNING Skipping key '/num/item'. 'value' is not of type 'string'."));
  EXPECT_THAT(log, HasSubstr("Skipping key '/num/scan/a'. 'value' is not of type 'string'."));
  EXPECT_THAT(log, HasSubstr("Skipping key '/num/scan/c'. 'value' is not of type 'string'."));
}

// The service answers a scan in pages of about 1 MB; every page counts.
TEST_F(DynamoDBTest, AScanSpanningSeveralPagesReturnsEveryItem) {
  const std::string big(300 * 1024, 'v');
  ValueMap want;
  for (int i = 0; i < 7; ++i) {
    std::string key = "/big/item" + std::to_string(i);
    put(key, {{"S", big + std::to_string(i)}});
    want[key] = big + std::to_string(i);
  }
  put("/big", nullptr);
  auto firstPage = admin_->Call("Scan", json{{"TableName", table_}});
  ASSERT_TRUE(firstPage.ok());
  ASSERT_TRUE(firstPage->contains("LastEvaluatedKey")) << "the table must need several pages";

  auto client = newClient();
  ASSERT_NE(client, nullptr);
  Result<ValueMap> got = client->GetValues({"/big"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), want.size());
  EXPECT_TRUE(*got == want);
}

TEST_F(DynamoDBTest, StartUpFailuresAreReported) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    std::string table, want;
  };
  std::vector<Case> cases = {
      {"missing table", {}, {}, "no_such_table", "ResourceNotFoundException"},
      {"no credentials",
       {},
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"},
       "",
       "NoCredentialProviders"},
      {"no region", {}, {"AWS_REGION"}, "", "MissingRegion"},
      {"unreachable service",
       {{"AWS_ENDPOINT_URL_DYNAMODB",
         "http://127.0.0.1:" + std::to_string(testsupport::FreePort())}},
       {},
       "",
       "RequestError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = vars_;
    for (const auto& [k, v] : c.set) vars_[k] = v;
    for (const auto& k : c.unset) vars_.erase(k);
    auto client = NewDynamoDBClient(c.table.empty() ? table_ : c.table, env());
    vars_ = saved;
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().message(), HasSubstr(c.want));
  }
}

TEST_F(DynamoDBTest, WatchPrefixReturnsZeroOnlyAtTheStopSignal) {
  auto client = newClient();
  ASSERT_NE(client, nullptr);
  testsupport::ExpectWatchReturnsZeroOnlyAtStop(*client, "/app", {"/app/db"}, 7);
}

TEST_F(DynamoDBTest, TheDaemonRendersItemsOnce) {
  put("/app/db", {{"S", "db.internal"}});
  put("/app/web/port", {{"S", "8080"}});
  auto [out, r] = RunDaemonOnce("dynamodb", {"-table", table_}, daemonEnv(), "\"/app\"",
                                "db={{getv \"/app/db\"}} port={{getv \"/app/web/port\"}}\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(out, "db=db.internal port=8080\n");
  EXPECT_THAT(r.err, HasSubstr("INFO DynamoDB table set to " + table_));
  EXPECT_THAT(r.err, testing::Not(HasSubstr("dynamo-test-secret")));
}

// A scan whose pages never end (a LastEvaluatedKey that cycles, or a new
// one on every page) fails the read with an error naming the cause, after a
// bounded number of requests. The hostile service is a small server here:
// every Scan page holds one new item; after 400 pages it stops paging.
TEST(DynamoDBPaging, EndlessScanPagingFailsTheRead) {
  struct Case {
    const char* name;
    bool cycle;
    PagingLimits limits;
    const char* error;
  };
  const Case cases[] = {
      {"cycling key", true, {}, "came back a second time"},
      {"new key on every page", false, {50, 1000000}, "more than 50 pages"},
      {"too many items", false, {10000, 30}, "more than 30 items"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> scans{0};
    testdoubles::ServedHttp served;
    served.server().Post("/", [&](const httplib::Request& req, httplib::Response& res) {
      std::string target = req.get_header_value("X-Amz-Target");
      json out;
      if (target == "DynamoDB_20120810.GetItem") {
        out = json::object();
      } else {
        int n = ++scans;
        out = {
            {"Items", {{{"key", {{"S", "/app/k" + std::to_string(n)}}}, {"value", {{"S", "v"}}}}}},
            {"Count", 1}};
        if (n <= 400) {
          std::string last = c.cycle ? (n % 2 ? "A" : "B") : "k" + std::to_string(n);
          out["LastEvaluatedKey"] = {{"key", {{"S", last}}}};
        }
      }
      res.set_content(out.dump(), "application/x-amz-json-1.0");
    });
    served.Start();

    net::aws::ProviderContext ctx;
    ctx.env = [](const std::string& name) {
      if (name == "AWS_ACCESS_KEY_ID") return std::string("AKIDDYNAMOTEST");
      if (name == "AWS_SECRET_ACCESS_KEY") return std::string("dynamo-test-secret");
      return std::string();
    };
    auto service = net::aws::JsonClient::New(DynamoDBService(), "us-east-1", served.url(),
                                             std::make_shared<net::aws::CredentialChain>(ctx));
    ASSERT_TRUE(service.ok()) << service.error().message();
    Client client(std::move(*service), "table", c.limits);
    auto values = client.GetValues({"/app"});
    ASSERT_FALSE(values.ok());
    EXPECT_THAT(values.error().message(), HasSubstr(c.error));
    EXPECT_THAT(values.error().message(), HasSubstr("/app"));
    EXPECT_LE(scans.load(), 60);
  }
}

TEST(DynamoDBEndpoint, LocalSettingSelectsPort8000) {
  auto lookup = [](std::map<std::string, std::string> vars) {
    return [vars](const std::string& n) { return vars.count(n) ? vars.at(n) : std::string(); };
  };
  auto resolve = [](const net::aws::EnvLookup& env, const std::string& region) {
    return net::aws::ResolveEndpoint("dynamodb", region, env, "DYNAMODB_LOCAL", 8000);
  };
  EXPECT_EQ(
      resolve(lookup({{"DYNAMODB_LOCAL", "1"}, {"AWS_ENDPOINT_URL", "http://x:1"}}), "eu-west-1"),
      "http://127.0.0.1:8000");
  EXPECT_EQ(resolve(lookup({}), "eu-west-1"), "https://dynamodb.eu-west-1.amazonaws.com");
  EXPECT_EQ(resolve(lookup({}), "cn-north-1"), "https://dynamodb.cn-north-1.amazonaws.com.cn");
  EXPECT_EQ(resolve(lookup({{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}}), "eu-west-1"),
            "http://127.0.0.1:9");
  EXPECT_EQ(resolve(lookup({{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"},
                            {"AWS_ENDPOINT_URL_DYNAMODB", "http://127.0.0.1:10"}}),
                    "eu-west-1"),
            "http://127.0.0.1:10");
  EXPECT_EQ(resolve(lookup({{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"},
                            {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}}),
                    "eu-west-1"),
            "https://dynamodb.eu-west-1.amazonaws.com");
}

// The daemon refuses to watch a backend that cannot.
TEST(Daemon, WatchModeIsRefusedForBackendsThatCannotWatch) {
  for (const std::string backend : {"dynamodb", "ssm"}) {
    SCOPED_TRACE(backend);
    testsupport::TempDir dir;
    testsupport::RunResult r =
        testsupport::Run({testsupport::BinPath("quillet"), "-config-file", dir.Join("none.toml"),
                          "-confdir", dir.path(), "-backend", backend, "-table", "t", "-watch"},
                         {.env = {"AWS_EC2_METADATA_DISABLED=true"}}, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err,
                HasSubstr("INFO Watch is not supported for backend " + backend + ". Exiting..."));
  }
}

}  // namespace
}  // namespace quillet::backends::dynamodb
