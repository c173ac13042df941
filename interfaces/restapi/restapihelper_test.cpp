// Tests of the REST helper against the in-memory KIV Server: host
// normalisation, the login and its session token, error texts, and answers
// that do not have the protocol's form.
#include "restapihelper.h"

#include <gtest/gtest.h>

#include <string>

#include "kivserver_double.h"
#include "served.h"

namespace {

class CountingLog : public ILogFile {
 public:
  void logMessage(int, const KIVTValOrderedVector<ObsoleteString>&, int) override {}
  void logMessage(int, int) override {}
  void logMessageUtf8Params(int, const KIVTValOrderedVector<ObsoleteString>&, int) override {}
  void logMessageString(const char* text, int) override { lines += std::string(text) + "\n"; }
  void logMessageStringUtf8(const ObsoleteString&, int) override {}
  void logFeature(const char*, int, int) override {}
  void setCallBack(CallBack) override {}
  bool setFileName(const char*, bool) override { return false; }
  void holdMessages(bool) override {}
  void getHeldMessages(KIVTValOrderedVector<ObsoleteString>&) override {}
  const char* getFileName() override { return nullptr; }
  void silent(bool) override {}
  bool getSilent() override { return false; }
  int numFeaturesLogged() override { return 0; }
  void allowDuplicateMessages(bool) override {}
  bool getAllowDuplicateMessages() override { return true; }
  bool getMessage(int, const KIVTValOrderedVector<ObsoleteString>&,
                  ObsoleteString&) const override {
    return false;
  }
  bool getMessageUtf8(int, const KIVTValOrderedVector<ObsoleteString>&,
                      ObsoleteString&) const override {
    return false;
  }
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
  RestApiHelper::Response r;
  EXPECT_EQ(RestApiHelper::getErrorMessage(r), "No answer from the KIV Server.");
  r.transportError = "Unable to reach the KIV Server: refused.";
  EXPECT_EQ(RestApiHelper::getErrorMessage(r), "Unable to reach the KIV Server: refused.");
  r = {404, R"({"error":"repository \"x\" does not exist"})", ""};
  EXPECT_EQ(RestApiHelper::getErrorMessage(r),
            "The KIV Server answered 404 (Not Found): repository \"x\" does not exist");
  r = {500, "", ""};
  EXPECT_EQ(RestApiHelper::getErrorMessage(r),
            "The KIV Server answered 500 (Internal Server Error).");
  r = {502, "upstream gone\nsecond line", ""};
  EXPECT_EQ(RestApiHelper::getErrorMessage(r),
            "The KIV Server answered 502 (Bad Gateway): upstream gone");
  r = {503, "<html><body>busy</body></html>", ""};
  EXPECT_EQ(RestApiHelper::getErrorMessage(r),
            "The KIV Server answered 503 (Service Unavailable).");
  r = {418, R"({"error":"a\tb\u0007c"})", ""};
  EXPECT_EQ(RestApiHelper::getErrorMessage(r), "The KIV Server answered 418: a bc");
}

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
