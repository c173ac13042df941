#include "backends/rancher/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "log/log.h"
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
  EXPECT_TRUE(err.ok()) << err.message();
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

// A member name or list element name is one path segment: whatever the
// service names, every key stays below the requested key.
TEST(RancherClientTest, NamesFromTheServiceNeverLeaveTheRequestedKey) {
  RancherDouble rancher;
  rancher.SetDocument(R"({"app": {
    "../../etc": {"v": "member"},
    "": {"v": "empty"},
    "ok": 1,
    "list": [
      {"name": "../../etc", "v": "element"},
      {"name": "..", "v": "up"},
      {"name": "a/b", "v": "slash"},
      {"name": "good", "v": "fine"}
    ]
  }})");
  auto client = Connect(rancher);
  testing::internal::CaptureStderr();
  auto values = client->GetValues({"/app"});
  std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(values.ok()) << values.error().message();
  ValueMap want = {{"/app/ok", "1"}, {"/app/list/good/name", "good"}, {"/app/list/good/v", "fine"}};
  EXPECT_EQ(*values, want);
  EXPECT_NE(logged.find(R"(skipping "../../etc" under '/app')"), std::string::npos) << logged;
  EXPECT_NE(logged.find(R"(skipping "../../etc" under '/app/list')"), std::string::npos) << logged;
}

// A data request that the service answers slowly or not at all ends at the
// request time-out with an error.
TEST(RancherClientTest, SlowDataAnswersEndAtTheTimeOut) {
  struct Case {
    const char* name;
    std::chrono::milliseconds perByte;
  };
  const Case cases[] = {{"silent", 1h}, {"one byte at a time", 50ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RancherDouble rancher;
    rancher.SetDocument(kDocument);
    Settings settings = Fast();
    settings.requestTimeout = 300ms;
    auto [client, err] = NewRancherClient({rancher.hostPort()}, settings);
    ASSERT_TRUE(err.ok()) << err.message();
    rancher.SlowJsonAnswers(c.perByte, 4s);
    auto values = client->GetValues({"/latest/self/service"});
    ASSERT_FALSE(values.ok());
    EXPECT_NE(values.error().message().find("timed out"), std::string::npos)
        << values.error().message();
  }
}

TEST(RancherClientTest, ConventionalHostIsASetting) {
  EXPECT_EQ(Settings().defaultHost, "rancher-metadata");
  RancherDouble rancher;
  Settings settings = Fast();
  settings.defaultHost = rancher.hostPort();  // never resolve the real name in tests
  auto [client, err] = NewRancherClient({}, settings);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(client->url(), "http://" + rancher.hostPort());
}

TEST(RancherClientTest, ConnectionTestRetriesWithDoublingSleeps) {
  int port = testsupport::FreePort();
  auto start = std::chrono::steady_clock::now();
  auto [client, err] = NewRancherClient({"127.0.0.1:" + std::to_string(port)}, Fast());
  auto slept = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(err.ok());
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

// A service that ignores wait=true answers every version wait at once: the
// watch loop (as the watch processor runs it) paces its requests instead of
// spinning.
TEST(RancherClientTest, VersionWaitsAnsweredAtOnceArePaced) {
  RancherDouble rancher;
  rancher.SetVersion("v1");
  auto client = Connect(rancher);
  rancher.IgnoreVersionWaits();
  size_t before = rancher.Requests().size();
  std::stop_source stop;
  std::atomic<int> returns{0};
  std::thread loop([&] {
    uint64_t index = 0;
    while (!stop.stop_requested()) {
      auto next = client->WatchPrefix("/latest", {}, index, stop.get_token());
      if (stop.stop_requested()) break;
      ++returns;
      if (next.ok()) index = *next;
    }
  });
  std::this_thread::sleep_for(2s);
  stop.request_stop();
  loop.join();
  EXPECT_LE(rancher.Requests().size() - before, 12u);
  EXPECT_EQ(returns.load(), 1) << "only the first call returns: the version never changed";
}

}  // namespace
}  // namespace quillet::backends::rancher
