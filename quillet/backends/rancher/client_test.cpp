#include "backends/rancher/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "process.h"
#include "rancher_double.h"

namespace quillet::backends::rancher {
namespace {

using namespace std::chrono_literals;
using testdoubles::RancherDouble;

Settings Fast() {
  Settings s;
  s.connectRetryUnit = 10ms;
  s.versionWaitTimeout = 300ms;
  return s;
}

std::unique_ptr<Client> Connect(const RancherDouble& rancher) {
  auto [client, err] = NewRancherClient({rancher.hostPort()}, Fast());
  EXPECT_FALSE(err) << err.message();
  return std::move(client);
}

const char kDocument[] = R"({
  "latest": {
    "self": {
      "service": {
        "name": "web",
        "scale": 2,
        "ratio": 0.5,
        "big": 1e21,
        "global": false,
        "labels": null,
        "ports": ["80:80", "443:443"],
        "containers": [
          {"name": "web_1", "ip": "10.0.0.1"},
          {"name": "web_2", "ip": "10.0.0.2"},
          {"ip": "10.0.0.3"},
          {"name": 7, "ip": "10.0.0.4"}
        ]
      }
    }
  }
})";

TEST(RancherClientTest, GetValuesFlattensTheJsonTree) {
  RancherDouble rancher;
  rancher.SetDocument(kDocument);
  auto client = Connect(rancher);
  EXPECT_EQ(client->url(), "http://" + rancher.hostPort());

  auto values = client->GetValues({"/latest/self/service"});
  ASSERT_TRUE(values.ok()) << values.error().message();
  const std::string s = "/latest/self/service";
  ValueMap want = {
      {s + "/name", "web"},
      {s + "/scale", "2"},
      {s + "/ratio", "0.5"},
      {s + "/big", "1000000000000000000000"},
      {s + "/global", "false"},
      {s + "/labels", "null"},
      {s + "/ports/0", "80:80"},
      {s + "/ports/1", "443:443"},
      {s + "/containers/web_1/name", "web_1"},
      {s + "/containers/web_1/ip", "10.0.0.1"},
      {s + "/containers/web_2/name", "web_2"},
      {s + "/containers/web_2/ip", "10.0.0.2"},
      {s + "/containers/2/ip", "10.0.0.3"},
      // A "name" that is not a text: the position stands in.
      {s + "/containers/3/name", "7"},
      {s + "/containers/3/ip", "10.0.0.4"},
  };
  EXPECT_EQ(*values, want);

  auto requests = rancher.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/latest/self/service");
  EXPECT_EQ(requests.back().accept, "application/json");
}

TEST(RancherClientTest, EdgeAnswers) {
  RancherDouble rancher;
  rancher.SetDocument(kDocument);
  auto client = Connect(rancher);

  // A key ending in "/" gives child paths with a double "/".
  auto slash = client->GetValues({"/latest/self/service/ports/"});
  ASSERT_TRUE(slash.ok()) << slash.error().message();
  EXPECT_EQ(*slash, (ValueMap{{"/latest/self/service/ports//0", "80:80"},
                              {"/latest/self/service/ports//1", "443:443"}}));

  // A null answer is stored as the text "null".
  auto null = client->GetValues({"/latest/self/service/labels"});
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(*null, (ValueMap{{"/latest/self/service/labels", "null"}}));

  // Not JSON (the service's plain-text 404, an HTML error page): an error.
  for (const char* path : {"/latest/missing", "/latest/html"}) {
    if (std::string(path) == "/latest/html") {
      rancher.SetRaw(path, 502, "<html>Bad Gateway</html>", "text/html");
    }
    auto bad = client->GetValues({"/latest/self/service/name", path});
    ASSERT_FALSE(bad.ok()) << path;
  }

  rancher.SetRaw("/latest/huge", 200, "[1e999]", "application/json");
  EXPECT_FALSE(client->GetValues({"/latest/huge"}).ok());
}

TEST(RancherClientTest, ConventionalHostIsASetting) {
  EXPECT_EQ(Settings().defaultHost, "rancher-metadata");
  RancherDouble rancher;
  Settings settings = Fast();
  settings.defaultHost = rancher.hostPort();  // never resolve the real name in tests
  auto [client, err] = NewRancherClient({}, settings);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(client->url(), "http://" + rancher.hostPort());
}

TEST(RancherClientTest, ConnectionTestRetriesWithDoublingSleeps) {
  int port = testsupport::FreePort();
  auto start = std::chrono::steady_clock::now();
  auto [client, err] = NewRancherClient({"127.0.0.1:" + std::to_string(port)}, Fast());
  auto slept = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  ASSERT_NE(client, nullptr) << "the client comes back together with the error";
  EXPECT_EQ(client->url(), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_GE(slept, 310ms);  // 1 + 2 + 4 + 8 + 16 units of 10 ms
}

TEST(RancherClientTest, WatchPrefixWaitsForTheNextVersion) {
  RancherDouble rancher;
  rancher.SetVersion("v1");
  auto client = Connect(rancher);
  std::stop_source never;
  size_t before = rancher.Requests().size();

  auto first = client->WatchPrefix("/latest", {}, 0, never.get_token());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(rancher.Requests().size(), before) << "the first call contacts nothing";

  Result<uint64_t> next = Error("not run");
  std::thread watcher([&] { next = client->WatchPrefix("/latest", {}, 1, never.get_token()); });
  ASSERT_TRUE(testsupport::Eventually([&] { return rancher.Waiting() == 1; }, 5s));
  rancher.SetVersion("v2");
  watcher.join();
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(*next, 1u);
  auto requests = rancher.Requests();
  ASSERT_GE(requests.size(), before + 2);
  EXPECT_EQ(requests[before].target, "/latest/version?maxWait=10&value=init&wait=true");
  EXPECT_EQ(requests[before + 1].target, "/latest/version?maxWait=10&value=v1&wait=true");
}

TEST(RancherClientTest, TimedOutVersionWaitsAreRetriedAndStopEndsTheWait) {
  RancherDouble rancher;
  rancher.SetVersion("v1");
  auto client = Connect(rancher);
  rancher.HangVersionWaits(2, 2s);  // longer than the client's 300 ms limit
  std::stop_source stop;
  Result<uint64_t> result = Error("not run");
  std::thread watcher([&] { result = client->WatchPrefix("/latest", {}, 7, stop.get_token()); });
  // Two timed-out requests, then the real version read, then the held wait.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        auto r = rancher.Requests();
        return r.size() >= 5 && rancher.Waiting() >= 1 &&
               r.back().target.find("value=v1") != std::string::npos;
      },
      10s));
  stop.request_stop();
  watcher.join();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(*result, 7u);
}

TEST(RancherClientTest, BadVersionAnswerIsAnError) {
  RancherDouble rancher;
  auto client = Connect(rancher);
  rancher.SetRaw("/latest/version", 500, "Internal Server Error");
  std::stop_source never;
  auto result = client->WatchPrefix("/latest", {}, 1, never.get_token());
  EXPECT_FALSE(result.ok());
}

}  // namespace
}  // namespace quillet::backends::rancher
