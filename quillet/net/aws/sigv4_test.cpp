/*
 * Checks the signer against AWS's published test vectors and a few fixed examples. Each suite case
 * is parsed from its request file, then the canonical request, string to sign and Authorization
 * header are compared with the expected files, so a failure shows which step went wrong. Separate
 * tests cover the derived key, the session token and percent-encoding.
 */
#include "net/aws/sigv4.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quillet::net::aws {
namespace {

// QUILLET_SOURCE_DIR comes from the build. The final slash matters because case names are appended
// directly.
const std::string kSuiteDir = std::string(QUILLET_SOURCE_DIR) + "/quillet/net/aws/testdata/sigv4/";

Credentials SuiteCredentials() {
  Credentials c;
  c.AccessKeyId = "AKIDEXAMPLE";
  c.SecretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  return c;
}

// Binary mode keeps the bytes unchanged for exact comparison. A file that cannot be opened yields
// an empty string, which then shows up as a mismatch.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reads a .req file of the suite: "METHOD URI HTTP/1.1", "Name:value" lines,
// a blank line, the body. The URI holds the path and query in plain text.
SigningRequest ParseSuiteRequest(const std::string& text) {
  SigningRequest req;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  std::istringstream first(line);
  std::string uri;
  // Extraction stops at white space, so the HTTP version is left unread.
  first >> req.method >> uri;
  std::string query;
  if (size_t q = uri.find('?'); q != std::string::npos) {
    query = uri.substr(q + 1);
    uri.resize(q);
  }
  req.path = uri;
  std::istringstream qs(query);
  for (std::string pair; std::getline(qs, pair, '&');) {
    size_t eq = pair.find('=');
    // A parameter without "=" gets an empty value, as "a" and "a=" have the same canonical form.
    req.query.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
  }
  while (std::getline(in, line) && !line.empty()) {
    size_t colon = line.find(':');
    // The value is kept untrimmed, so that the trimming cases exercise the signer and not this
    // parser.
    req.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  // The loop above has consumed the blank line, so what remains is the body.
  std::ostringstream body;
  body << in.rdbuf();
  req.body = body.str();
  return req;
}

class SuiteVector : public testing::TestWithParam<std::string> {};

TEST_P(SuiteVector, EveryStepMatchesThePublishedFiles) {
  // Each case is a directory holding files of the same name, as in get-vanilla/get-vanilla.req.
  const std::string base = kSuiteDir + GetParam() + "/" + GetParam();
  SigningRequest req = ParseSuiteRequest(Slurp(base + ".req"));

  std::string signedHeaders;
  // Runs before Sign, which changes req by appending headers.
  std::string creq = CanonicalRequest(req, &signedHeaders);
  EXPECT_EQ(creq, Slurp(base + ".creq"));

  std::string scope = CredentialScope("20150830", "us-east-1", "service");
  std::string sts = StringToSign("20150830T123600Z", scope, creq);
  EXPECT_EQ(sts, Slurp(base + ".sts"));

  // The current time has no effect as long as the request carries its own X-Amz-Date, which Sign
  // prefers.
  Sign(req, SuiteCredentials(), "us-east-1", "service", std::chrono::system_clock::now());
  // Fatal, so that the value of some other header is not compared below.
  ASSERT_EQ(req.headers.back().first, "Authorization");
  EXPECT_EQ(req.headers.back().second, Slurp(base + ".authz"));
}

INSTANTIATE_TEST_SUITE_P(
    AwsTestSuite, SuiteVector,
    testing::Values("get-vanilla", "get-vanilla-empty-query-key",
                    "get-vanilla-query-order-key-case", "get-vanilla-query-unreserved",
                    "get-vanilla-utf8-query", "get-utf8", "get-unreserved",
                    "get-header-key-duplicate", "get-header-value-order", "get-header-value-trim",
                    "post-vanilla", "post-vanilla-query", "post-header-key-sort",
                    "post-header-value-case", "post-x-www-form-urlencoded",
                    "post-x-www-form-urlencoded-parameters", "post-sts-header-before"),
    [](const testing::TestParamInfo<std::string>& info) {
      // GoogleTest does not accept "-" in test names, so "get-vanilla" becomes "get_vanilla".
      std::string name = info.param;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

// The signing key of AWS's documented IAM example.
TEST(SigningKey, MatchesTheDocumentedExample) {
  EXPECT_EQ(HexEncode(SigningKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20150830",
                                 "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

// A session token is added by the signer and signed with the rest
// (the suite's get-vanilla-with-session-token).
TEST(Sign, AddsAndSignsTheSessionToken) {
  SigningRequest req;
  req.method = "GET";
  req.headers = {{"Host", "example.amazonaws.com"}};
  Credentials creds = SuiteCredentials();
  creds.SessionToken = "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267";
  std::tm tm{};
  tm.tm_year = 2015 - 1900;
  // Months count from 0, so 7 is August.
  tm.tm_mon = 7;
  tm.tm_mday = 30;
  tm.tm_hour = 12;
  tm.tm_min = 36;
  // timegm reads the fields as UTC, so the result does not depend on the machine's time zone.
  auto when = std::chrono::system_clock::from_time_t(timegm(&tm));

  Sign(req, creds, "us-east-1", "service", when);

  // Comparing the whole list also pins the order in which Sign appends its headers.
  HeaderList want = {
      {"Host", "example.amazonaws.com"},
      {"X-Amz-Date", "20150830T123600Z"},
      {"X-Amz-Security-Token", creds.SessionToken},
      {"Authorization",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date;x-amz-security-token, "
       "Signature=07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8"},
  };
  EXPECT_EQ(req.headers, want);
}

TEST(UriEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(UriEncode("a b/c+d=e~f", false), "a%20b%2Fc%2Bd%3De~f");
  EXPECT_EQ(UriEncode("/a b/c", true), "/a%20b/c");
  // One three-byte UTF-8 character is encoded byte by byte.
  EXPECT_EQ(UriEncode("\xe1\x88\xb4", false), "%E1%88%B4");
}

}  // namespace
}  // namespace quillet::net::aws
