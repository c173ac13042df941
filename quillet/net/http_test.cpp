/*
 * Checks HttpClient end to end against loopback servers, over plain HTTP and over TLS, and the two
 * URL escaping functions by themselves. Requests go through Do to routes that echo what arrived or
 * count it, so a test can compare both sides of an exchange. The counters are shared between
 * server handlers and the test body under one mutex. The TLS tests share one set of certificates
 * and start their own server where a request is needed. Routes are added before a server starts,
 * and blocked handlers are released before it stops.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "process.h"
#include "served.h"

namespace quillet::net {
namespace {

using namespace std::chrono_literals;

// A loopback server with a few routes used by the tests below. /hold blocks
// until released or the server stops.
class EchoServer {
 public:
  explicit EchoServer(testdoubles::ServedHttp& served) : served_(served) {
    auto& s = served_.server();
    s.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Each new TCP connection normally comes from another client port, so the size of this set
      // tells how many connections were used; a reused one adds nothing.
      ports_.insert(req.remote_port);
      res.set_header("X-Answer", "42");
      res.set_content(req.method + " " + req.get_header_value("X-Test") + " " +
                          req.get_header_value("Authorization"),
                      "text/plain");
    });
    s.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("PUT " + req.body + " " + req.get_header_value("Content-Type"), "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    s.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      // Counted before the wait, so a test that sees held() rise knows its request has reached the
      // server. The count is never lowered, even when the client gives up.
      ++held_;
      // The wait gives up mu_ while blocked, which lets held() and Release() take it. The 20 s
      // limit ends the handler even if nobody releases it.
      cv_.wait_for(lock, 20s, [this] { return released_; });
      res.set_content("released", "text/plain");
    });
    served_.Start();
  }
  ~EchoServer() { Release(); }

  // The flag stays set, so later /hold requests return at once and a second call does no harm. It
  // is set under mu_ so that a handler about to wait cannot miss the notification.
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  size_t distinctPorts() {
    std::lock_guard lock(mu_);
    return ports_.size();
  }

 private:
  testdoubles::ServedHttp& served_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int held_ = 0;
  std::set<int> ports_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : echo_(served_) {}
  // The order matters: Release wakes handlers still inside /hold, then Stop ends the server. Both
  // happen while echo_ is alive, because the route handlers hold a pointer to it.
  ~HttpClientTest() override {
    echo_.Release();
    served_.Stop();
  }
  std::shared_ptr<HttpClient> Client(HttpClientOptions options = {}) {
    auto c = HttpClient::New(std::move(options));
    EXPECT_TRUE(c.ok()) << c.error().message();
    return *c;
  }

  // Must be declared before echo_, whose constructor adds routes to this server and starts it, and
  // which keeps a reference to it until destroyed.
  testdoubles::ServedHttp served_;
  EchoServer echo_;
};

TEST_F(HttpClientTest, SendsHeadersBodyAndBasicAuthAndReadsTheAnswer) {
  auto client = Client();
  HttpRequest get;
  get.url = served_.url() + "/echo";
  get.headers = {{"X-Test", "hello"}};
  // The colon in the password must survive: in Basic credentials only the first colon separates
  // the name from the password.
  get.basic_auth = BasicAuth{"user", "pa:ss"};
  auto r = client->Do(get);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // The route joins the method, X-Test and Authorization with spaces, so one comparison covers all
  // three.
  EXPECT_EQ(r->body, "GET hello Basic dXNlcjpwYTpzcw==");
  ASSERT_NE(r->Header("x-answer"), nullptr);
  EXPECT_EQ(*r->Header("X-ANSWER"), "42");
  EXPECT_EQ(r->Header("X-Absent"), nullptr);

  HttpRequest put;
  put.method = "PUT";
  put.url = served_.url() + "/echo";
  put.headers = {{"Content-Type", "application/json"}};
  put.body = R"({"a":1})";
  r = client->Do(put);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, R"(PUT {"a":1} application/json)");

  HttpRequest missing;
  missing.url = served_.url() + "/missing";
  r = client->Do(missing);
  ASSERT_TRUE(r.ok()) << "a status code is an answer, not a failure";
  EXPECT_EQ(r->status, 404);
}

TEST_F(HttpClientTest, ReusesConnectionsAndServesManyThreads) {
  auto client = Client();
  HttpRequest get;
  get.url = served_.url() + "/echo";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->Do(get).ok());
  // Must be read before the threads below start, since parallel transfers may rightly open more
  // connections and add ports.
  EXPECT_EQ(echo_.distinctPorts(), 1u) << "sequential requests should share one connection";

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The 8 threads send 160 requests in all through one client and one request object, which they
    // only read. Failures go into an atomic counter that is checked after the join.
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = client->Do(get);
        if (!r.ok() || r->status != 200) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(HttpClientTest, StopTokenCancelsAWaitingRequestPromptly) {
  auto client = Client();
  std::stop_source stop;
  HttpRequest hold;
  hold.url = served_.url() + "/hold";
  // Zero switches the total time-out off, so a prompt end can come only from the stop request and
  // not from a timer.
  hold.timeout = 0ms;
  HttpFailure failure = HttpFailure::kNone;
  Result<HttpResponse> result = Error("not run");
  std::thread waiter([&] { result = client->Do(hold, stop.get_token(), &failure); });
  // Waits until the server holds the request; a stop sent earlier could hit a request not yet
  // under way and test only the case at the end.
  ASSERT_TRUE(testsupport::Eventually([&] { return echo_.held() == 1; }, 5s));
  auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  // The join also makes it sound to read result and failure here, as the other thread writes both.
  waiter.join();
  // Far below the 20 s the handler would wait, so an answer from the server cannot pass for a
  // cancellation.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(result.ok());
  // The kind is what proves the cancellation: result began as an error, so a failed result alone
  // would show little.
  EXPECT_EQ(failure, HttpFailure::kCancelled);

  // Already stopped: nothing is sent.
  failure = HttpFailure::kNone;
  EXPECT_FALSE(client->Do(hold, stop.get_token(), &failure).ok());
  EXPECT_EQ(failure, HttpFailure::kCancelled);
  // Still 1 from the first request: the second never reached the handler.
  EXPECT_EQ(echo_.held(), 1);
}

TEST_F(HttpClientTest, TimeOutsAndTransportErrorsAreReported) {
  HttpClientOptions options;
  options.timeout = 300ms;
  options.max_body_bytes = 1000;
  auto client = Client(options);

  HttpRequest hold;
  hold.url = served_.url() + "/hold";
  HttpFailure failure = HttpFailure::kNone;
  // The request sets no time-out of its own, so the client's 300 ms applies.
  auto r = client->Do(hold, {}, &failure);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(failure, HttpFailure::kTimeout);
  // rfind with position 0 matches only at the start, so this is a prefix test; the text after it
  // comes from the transport and is left open.
  EXPECT_EQ(r.error().message().rfind("Get \"" + hold.url + "\": ", 0), 0u) << r.error().message();

  HttpRequest big;
  big.url = served_.url() + "/big";
  r = client->Do(big, {}, &failure);
  ASSERT_FALSE(r.ok());
  // failure still held kTimeout from the previous call, so this also shows that Do overwrites it.
  // The body has 1,048,576 bytes against a limit of 1000.
  EXPECT_EQ(failure, HttpFailure::kOther);
  EXPECT_NE(r.error().message().find("larger than 1000 bytes"), std::string::npos);

  HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/";
  r = client->Do(refused, {}, &failure);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(failure, HttpFailure::kOther);
  EXPECT_EQ(r.error().message().rfind("Get \"" + refused.url + "\": ", 0), 0u);
}

TEST(HttpEscapeTest, PathAndQuery) {
  // The slash stays, while the percent sign itself becomes %25; otherwise a literal % in a key
  // could be read as the start of an escape.
  EXPECT_EQ(PathEscape("app/a b/%?#x"), "app/a%20b/%25%3F%23x");
  // A space becomes %20 rather than a plus sign, and the slash is escaped too, unlike in a path.
  EXPECT_EQ(QueryEscape("a b/&=c"), "a%20b%2F%26%3Dc");
}

// TLS: trust comes only from the configured CA file; client certificates are
// presented when both files are given.
class HttpTlsTest : public ::testing::Test {
 protected:
  // Runs once for the suite; the tests share the files and only read them.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    pki_ = new testdoubles::TestPki(dir_->path());
  }
  static void TearDownTestSuite() {
    // The certificates go before the directory that was given to them, the reverse of the order in
    // which they were made.
    delete pki_;
    delete dir_;
  }
  // A fatal failure in SetUp keeps the test body from running, so no test works with missing
  // certificates.
  void SetUp() override { ASSERT_TRUE(pki_->ok) << "openssl could not make test certificates"; }
  static testsupport::TempDir* dir_;
  static testdoubles::TestPki* pki_;
};
testsupport::TempDir* HttpTlsTest::dir_ = nullptr;
testdoubles::TestPki* HttpTlsTest::pki_ = nullptr;

TEST_F(HttpTlsTest, VerifiesTheServerAgainstTheConfiguredCa) {
  testdoubles::ServedHttp served(pki_->serverCert, pki_->serverKey);
  served.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  served.Start();
  HttpRequest get;
  get.url = served.url() + "/";

  HttpClientOptions trusted;
  trusted.tls.ca_file = pki_->caCert;
  // The temporary client lives until the end of the full expression, long enough for Do to finish.
  auto r = HttpClient::New(trusted).value()->Do(get);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "ok");

  HttpClientOptions other;
  other.tls.ca_file = pki_->otherCaCert;
  // Server and request are the same as above and only the CA differs, so the refusal comes from
  // the trust check.
  EXPECT_FALSE(HttpClient::New(other).value()->Do(get).ok());

  // A CA file without any certificate trusts nothing.
  std::string empty = dir_->Join("empty.pem");
  testsupport::WriteFile(empty, "no certificates here\n");
  HttpClientOptions none;
  none.tls.ca_file = empty;
  // The client is still made, as value() is taken from it; the failure shows up only in the
  // request.
  EXPECT_FALSE(HttpClient::New(none).value()->Do(get).ok());
}

TEST_F(HttpTlsTest, PresentsTheClientCertificateOnlyWithBothFiles) {
  testdoubles::ServedHttp served(pki_->serverCert, pki_->serverKey, pki_->caCert);
  served.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  served.Start();
  HttpRequest get;
  get.url = served.url() + "/";

  HttpClientOptions with;
  with.tls = {pki_->caCert, pki_->clientCert, pki_->clientKey};
  auto r = HttpClient::New(with).value()->Do(get);
  ASSERT_TRUE(r.ok()) << r.error().message();

  HttpClientOptions certOnly;
  certOnly.tls = {pki_->caCert, pki_->clientCert, ""};
  // The CA is the same as in the passing case, so what is missing is the client certificate,
  // dropped because its key file is not given.
  EXPECT_FALSE(HttpClient::New(certOnly).value()->Do(get).ok());
}

TEST_F(HttpTlsTest, BadFilesFailWhenTheClientIsMade) {
  struct Case {
    const char* name;
    TlsFiles files;
    std::string want;
  };
  std::string missing = dir_->Join("missing.pem");
  std::string garbage = dir_->Join("garbage.pem");
  testsupport::WriteFile(garbage, "garbage\n");
  // Each row spoils one thing and keeps any other file it names usable, so the expected text
  // points to a single check. In the last row both files are well formed and only the pairing is
  // wrong.
  const Case cases[] = {
      {"missing CA file", {missing, "", ""}, "open " + missing + ": no such file or directory"},
      {"missing key file",
       {"", pki_->clientCert, missing},
       "open " + missing + ": no such file or directory"},
      {"not a certificate",
       {"", garbage, pki_->clientKey},
       "tls: failed to find any PEM data in certificate input"},
      {"not a key",
       {"", pki_->clientCert, garbage},
       "tls: failed to find any PEM data in key input"},
      {"key of another certificate",
       {"", pki_->clientCert, pki_->serverKey},
       "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    HttpClientOptions options;
    options.tls = c.files;
    auto client = HttpClient::New(options);
    ASSERT_FALSE(client.ok()) << c.name;
    EXPECT_EQ(client.error().message(), c.want) << c.name;
  }
  // One of the pair alone is ignored rather than an error.
  HttpClientOptions half;
  // The path names a file that does not exist, so success shows that a key without a certificate
  // is not required to be readable.
  half.tls.key_file = missing;
  EXPECT_TRUE(HttpClient::New(half).ok());
}

}  // namespace
}  // namespace quillet::net
