// Tests of the REST helper against the in-memory KIV Server: host
// normalisation, the login and its session token, error texts, and answers
// that do not have the protocol's form.
#include "restapihelper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kivserver_double.h"
#include "nooplogfile.h"
#include "served.h"

namespace {

// Keeps the lines the helper logs.
class CountingLog : public NoopLogFile {
 public:
  void logMessageString(const char* text, int) override { lines += std::string(text) + "\n"; }
  bool getSilent() override { return false; }
  std::string lines;
};

TEST(RestApiHelperTest, CleanUpHost) {
  struct Case {
    const char* host;
    const char* clean;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"kiv.example.com", "https://kiv.example.com"},
      {"KIV.Example.com:443", "https://kiv.example.com"},
      {"kiv:8443", "https://kiv:8443"},
      {"https://kiv:08443/", "https://kiv:8443"},
      {"HTTP://Kiv:80//", "http://kiv"},
      {"http://kiv:8080/base/path/", "http://kiv:8080/base/path"},
      {"http://user:pw@kiv:8080", "http://kiv:8080"},
      {"http://kiv:8080/x?y=1#z", "http://kiv:8080/x"},
      {"[::1]:8443", "https://[::1]:8443"},
      {"http://[::1]", "http://[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(RestApiHelper::cleanUpHost(c.host), c.clean);
  }
}

TEST(RestApiHelperTest, ErrorMessages) {
  struct Case {
    RestApiHelper::Response response;
    const char* message;
  };
  const Case cases[] = {
      {{}, "No answer from the KIV Server."},
      {{0, "", "Unable to reach the KIV Server: refused.", ""},
       "Unable to reach the KIV Server: refused."},
      {{404, R"({"error":"repository \"x\" does not exist"})", "", ""},
       "The KIV Server answered 404 (Not Found): repository \"x\" does not exist"},
      {{500, "", "", ""}, "The KIV Server answered 500 (Internal Server Error)."},
      {{502, "upstream gone\nsecond line", "", ""},
       "The KIV Server answered 502 (Bad Gateway): upstream gone"},
      {{503, "<html><body>busy</body></html>", "", ""},
       "The KIV Server answered 503 (Service Unavailable)."},
      // Registered as unused: no name.
      {{418, R"({"error":"a\tb\u0007c"})", "", ""}, "The KIV Server answered 418: a bc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(RestApiHelper::getErrorMessage(c.response), c.message);
  }
}

TEST(RestApiHelperTest, EveryRegisteredStatusHasItsReason) {
  struct Case {
    uint16_t status;
    const char* reason;  // as the status line said it
    const char* message;
  };
  const Case cases[] = {
      {103, "", "The KIV Server answered 103 (Early Hints)."},
      {203, "", "The KIV Server answered 203 (Non-Authoritative Information)."},
      {226, "", "The KIV Server answered 226 (IM Used)."},
      {308, "", "The KIV Server answered 308 (Permanent Redirect)."},
      {402, "", "The KIV Server answered 402 (Payment Required)."},
      {413, "", "The KIV Server answered 413 (Content Too Large)."},
      {421, "", "The KIV Server answered 421 (Misdirected Request)."},
      {422, "", "The KIV Server answered 422 (Unprocessable Content)."},
      {431, "", "The KIV Server answered 431 (Request Header Fields Too Large)."},
      {451, "", "The KIV Server answered 451 (Unavailable For Legal Reasons)."},
      {505, "", "The KIV Server answered 505 (HTTP Version Not Supported)."},
      {507, "", "The KIV Server answered 507 (Insufficient Storage)."},
      {511, "", "The KIV Server answered 511 (Network Authentication Required)."},
      // A registered status keeps its registered name, whatever the line said.
      {404, "Nope", "The KIV Server answered 404 (Not Found)."},
      // Any other status takes the server's own words, made one clean line.
      {599, "Network Connect Timeout Error",
       "The KIV Server answered 599 (Network Connect Timeout Error)."},
      {499, "Client\tClosed\x1b", "The KIV Server answered 499 (Client Closed)."},
      {520, "", "The KIV Server answered 520."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(RestApiHelper::getErrorMessage({c.status, "", "", c.reason}), c.message);
  }
}

// Answers every connection with one fixed response, raw, so that the status
// line can say what a test wants. Serves until destroyed.
class RawHttpServer {
 public:
  explicit RawHttpServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;  // the listening socket was shut down
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
        }
        (void)!::send(client, response_.data(), response_.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~RawHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class RestApiHelperServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    double_.loadSample();
    double_.addUser("admin", "s3cret");
    double_.install(served_.server());
    served_.Start();
  }
  kivdouble::KIVServerDouble double_;
  testdoubles::ServedHttp served_;
  CountingLog log_;
};

TEST_F(RestApiHelperServerTest, LogsInOnceAndOutAtTheEnd) {
  {
    RestApiHelper helper(log_);
    helper.setConnectionInfo(served_.url(), "admin", "s3cret");
    std::string build;
    uint32_t number = 0;
    EXPECT_EQ(helper.buildString(build, number).status, 200);
    EXPECT_EQ(build, "20250101");
    EXPECT_EQ(number, 4711u);
    std::vector<RepositoryInfo> repos;
    EXPECT_EQ(helper.repositories(repos).status, 200);
    EXPECT_EQ(repos.size(), 2u);
    EXPECT_EQ(double_.loginCount(), 1);
    // A server that forgot the session gets one new login.
    double_.dropSessions();
    repos.clear();
    EXPECT_EQ(helper.repositories(repos).status, 200);
    EXPECT_EQ(double_.loginCount(), 2);
  }
  EXPECT_EQ(double_.stats()["logouts"], 1);
  EXPECT_EQ(double_.stats()["openSessions"], 0);
  // The log names requests, never credentials or tokens.
  EXPECT_NE(log_.lines.find("KIV REST GET /repositories -> 200"), std::string::npos);
  EXPECT_EQ(log_.lines.find("s3cret"), std::string::npos);
  EXPECT_EQ(log_.lines.find("Bearer"), std::string::npos);
}

TEST_F(RestApiHelperServerTest, RefusedLoginIsTheRequestsAnswer) {
  RestApiHelper helper(log_);
  helper.setConnectionInfo(served_.url(), "admin", "wrong");
  std::string build;
  uint32_t number = 0;
  RestApiHelper::Response r = helper.buildString(build, number);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"invalid user name or password"})");
  EXPECT_EQ(RestApiHelper::getErrorMessage(r).find("wrong"), std::string::npos);
}

TEST_F(RestApiHelperServerTest, ReasonFromTheStatusLine) {
  RawHttpServer raw(
      "HTTP/1.1 599 Network Connect Timeout Error\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n");
  RestApiHelper helper(log_);
  helper.setConnectionInfo(raw.url(), "u", "p");
  std::vector<RepositoryInfo> repos;
  RestApiHelper::Response r = helper.repositories(repos);
  EXPECT_EQ(r.status, 599);
  EXPECT_EQ(RestApiHelper::getErrorMessage(r),
            "The KIV Server answered 599 (Network Connect Timeout Error).");
}

TEST_F(RestApiHelperServerTest, InterruptedRequestsEndAndTheSessionStillEnds) {
  double_.setJobRuntime(std::chrono::minutes(10));
  static volatile std::sig_atomic_t interrupt = 0;
  interrupt = 0;
  RestApiHelper::setInterruptFlag(&interrupt);
  // The flag is raised by a signal handler on the requesting thread, as in
  // the console.
  struct sigaction action {
  }, previous{};
  action.sa_handler = [](int) { interrupt = 1; };
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  {
    RestApiHelper helper(log_);
    helper.setConnectionInfo(served_.url(), "admin", "s3cret");
    const pthread_t requester = pthread_self();
    std::atomic<bool> returned{false};
    std::thread raiser([&] {
      // Once the job runs, interrupt the request that waits for its end.
      for (int i = 0; i < 500 && double_.stats()["requests"].value("POST /jobs", 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pthread_kill(requester, SIGUSR1);
      // Should the request go on waiting, end the job so the test ends.
      for (int i = 0; i < 500 && !returned; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      double_.abortAllJobs();
    });
    uint32_t id = 0;
    RestApiHelper::ResultMap result;
    bool finished = false, succeeded = false;
    RestApiHelper::Response r = helper.transactJob("Samples", "austin.kvw", {}, {}, {}, {}, id,
                                                   result, finished, succeeded);
    returned = true;
    raiser.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(RestApiHelper::getErrorMessage(r), "The request to the KIV Server was interrupted.");
    // No request starts once interrupted.
    int before = double_.stats()["requests"].value("GET /repositories", 0);
    std::vector<RepositoryInfo> repos;
    EXPECT_EQ(helper.repositories(repos).status, 0);
    EXPECT_EQ(double_.stats()["requests"].value("GET /repositories", 0), before);
    EXPECT_EQ(double_.stats()["openSessions"], 1);
  }
  // The helper's end still logs out.
  EXPECT_EQ(double_.stats()["openSessions"], 0);
  EXPECT_EQ(double_.stats()["logouts"], 1);
  RestApiHelper::setInterruptFlag(nullptr);
  sigaction(SIGUSR1, &previous, nullptr);
  double_.abortAllJobs();
}

TEST_F(RestApiHelperServerTest, UnreachableAndMisshapenAnswers) {
  RestApiHelper helper(log_);
  helper.setConnectionInfo("http://127.0.0.1:1", "admin", "s3cret");
  std::vector<ServiceInfo> services;
  RestApiHelper::Response r = helper.services(services);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.transportError.rfind("Unable to reach the KIV Server: ", 0), 0u) << r.transportError;

  // A server whose answers are not the protocol's.
  testdoubles::ServedHttp odd;
  odd.server().Post("/api/v1/sessions", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content(R"({"token":"t"})", "application/json");
  });
  odd.server().Get("/api/v1/services", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"services":"none"})", "application/json");
  });
  odd.server().Get("/api/v1/repositories", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("not json", "text/plain");
  });
  odd.Start();
  RestApiHelper strange(log_);
  strange.setConnectionInfo(odd.url(), "u", "p");
  r = strange.services(services);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(RestApiHelper::getErrorMessage(r),
            "The KIV Server's answer to the service list could not be read.");
  std::vector<RepositoryInfo> repos;
  r = strange.repositories(repos);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(repos.empty());

  RestApiHelper nowhere(log_);
  nowhere.setConnectionInfo("", "u", "p");
  r = nowhere.repositories(repos);
  EXPECT_EQ(RestApiHelper::getErrorMessage(r),
            "Unable to reach the KIV Server: no server host is configured.");
}

// A server that logs anyone in and answers every list request with `body`.
void serveLists(testdoubles::ServedHttp& served, const std::string& body) {
  served.server().Post("/api/v1/sessions", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content(R"({"token":"t"})", "application/json");
  });
  for (const char* route : {"/api/v1/repositories", "/api/v1/services", "/api/v1/workspaces"}) {
    served.server().Get(route, [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
  }
  served.Start();
}

// Every list answer is read alike: entries that are not objects are skipped,
// a missing or null field reads as empty and any other value as its JSON
// text, and an answer without the list's own array cannot be read.
TEST(RestApiHelperListTest, ListAnswers) {
  // Each list names its full entry differently, so that each call is seen
  // to read its own array.
  auto entries = [](const std::string& name) {
    return R"(["stray", 7, null, {"name": ")" + name +
           R"(", "description": "d", "displayName": "D", "urlPattern": "u",)"
           R"( "repository": "r", "title": "t", "services": ["s2", "s1", 3]},)"
           R"( {"name": 5, "description": null}])";
  };
  testdoubles::ServedHttp listing;
  serveLists(listing, R"({"repositories": )" + entries("R") + R"(, "services": )" + entries("S") +
                          R"(, "workspaces": )" + entries("W") + "}");
  testdoubles::ServedHttp misshapen;
  serveLists(misshapen, R"({"items": []})");

  using Rows = std::vector<std::string>;
  using List = std::function<RestApiHelper::Response(RestApiHelper&, Rows&)>;
  struct Case {
    const char* name;
    List list;
    Rows rows;
    const char* unreadable;
  };
  const Case cases[] = {
      {"repositories",
       [](RestApiHelper& helper, Rows& rows) {
         std::vector<RepositoryInfo> list;
         auto r = helper.repositories(list);
         for (const auto& i : list) rows.push_back(i.name + "|" + i.description);
         return r;
       },
       {"R|d", "5|"},
       "The KIV Server's answer to the repository list could not be read."},
      {"services",
       [](RestApiHelper& helper, Rows& rows) {
         std::vector<ServiceInfo> list;
         auto r = helper.services(list);
         for (const auto& i : list) {
           rows.push_back(i.name + "|" + i.displayName + "|" + i.urlPattern + "|" + i.description);
         }
         return r;
       },
       {"S|D|u|d", "5|||"},
       "The KIV Server's answer to the service list could not be read."},
      {"workspaces with services",
       [](RestApiHelper& helper, Rows& rows) {
         std::vector<WorkspaceInfo> list;
         auto r = helper.workspaces(list, true);
         for (const auto& i : list) {
           std::string row = i.repository + "|" + i.name + "|" + i.title + "|" + i.description;
           for (const std::string& service : i.services) row += "|" + service;
           rows.push_back(row);
         }
         return r;
       },
       {"r|W|t|d|s1|s2", "|5||"},
       "The KIV Server's answer to the workspace list could not be read."},
  };
  CountingLog log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestApiHelper helper(log);
    helper.setConnectionInfo(listing.url(), "u", "p");
    Rows rows;
    EXPECT_EQ(c.list(helper, rows).status, 200);
    EXPECT_EQ(rows, c.rows);

    RestApiHelper odd(log);
    odd.setConnectionInfo(misshapen.url(), "u", "p");
    rows.clear();
    RestApiHelper::Response r = c.list(odd, rows);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(RestApiHelper::getErrorMessage(r), c.unreadable);
    EXPECT_TRUE(rows.empty());
  }
}

TEST_F(RestApiHelperServerTest, JobsCarryTheirListsInOrder) {
  RestApiHelper helper(log_);
  helper.setConnectionInfo(served_.url(), "admin", "s3cret");
  uint32_t id = 0;
  RestApiHelper::ResultMap result;
  bool finished = false, succeeded = false;
  auto r = helper.transactJob("Samples", "austin.kvw", {{"B", "2"}, {"A", "1"}}, {{"d", "x"}},
                              {{"priority", "3"}}, {}, id, result, finished, succeeded);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(id, 17u);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(result["PublishedParameters"], "B=2;A=1");
  EXPECT_EQ(result["KIVDirectives"], "d=x");
  EXPECT_EQ(result["TMDirectives"], "priority=3");
  // Bytes that are not UTF-8 are replaced rather than refused.
  r = helper.submitJob("Samples", "austin.kvw", {{"n", "caf\xe9"}}, {}, {}, {}, id);
  EXPECT_EQ(r.status, 202);
}

}  // namespace
