#include "backends/etcd/tls.h"

#include <gtest/gtest.h>

#include "net/http.h"
#include "process.h"
#include "test_certs.h"

namespace quillet::backends::etcd {
namespace {

using testsupport::certs::CertPem;
using testsupport::certs::KeyPem;
using testsupport::certs::KeyPtr;
using testsupport::certs::SelfSigned;

// The etcd backend reads TLS files with the loader of the HTTP backends: a
// file one of them rejects, the other rejects with the same words.
TEST(EtcdTlsSettings, BrokenFilesReadAsTheHttpBackendsReadThem) {
  KeyPtr key(EVP_EC_gen("P-256"));
  KeyPtr other(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key && other);
  auto self_signed = SelfSigned(key.get(), "etcd-client");
  ASSERT_TRUE(self_signed);
  const std::string cert_pem = CertPem(self_signed.get());
  const std::string key_pem = KeyPem(key.get());

  testsupport::TempDir dir;
  const std::string cert = dir.Join("client.crt");
  const std::string good_key = dir.Join("client.key");
  testsupport::WriteFile(cert, cert_pem);
  testsupport::WriteFile(good_key, key_pem);
  auto file = [&](const std::string& name, const std::string& text) {
    std::string path = dir.Join(name);
    testsupport::WriteFile(path, text);
    return path;
  };
  const std::string broken_block =
      file("broken-block.pem", "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
  const std::string not_der =
      file("not-der.pem", "-----BEGIN CERTIFICATE-----\nYnJva2VuIQ==\n-----END CERTIFICATE-----\n");
  const std::string garbage = file("garbage.pem", "garbage\n");
  const std::string other_key = file("other.key", KeyPem(other.get()));
  const std::string missing = dir.Join("missing.pem");

  struct Case {
    const char* name;
    std::string cert, key, ca;
    std::string error;
  } cases[] = {
      {"certificate file without PEM", garbage, good_key, "",
       "tls: failed to find any PEM data in certificate input"},
      {"certificate block with broken base64", broken_block, good_key, "",
       "tls: failed to find any PEM data in certificate input"},
      {"certificate block that is not a certificate", not_der, good_key, "",
       "x509: malformed certificate"},
      {"key file without PEM", cert, garbage, "", "tls: failed to find any PEM data in key input"},
      {"key of another certificate", cert, other_key, "",
       "tls: private key does not match public key"},
      {"certificate file missing", missing, good_key, "",
       "open " + missing + ": no such file or directory"},
      {"CA file missing", "", "", missing, "open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto etcd = LoadTlsSettings(c.cert, c.key, c.ca);
    net::HttpClientOptions options;
    options.tls = {c.ca, c.cert, c.key};
    auto http = net::HttpClient::New(options);
    ASSERT_FALSE(etcd.ok());
    ASSERT_FALSE(http.ok());
    EXPECT_EQ(etcd.error().message(), c.error);
    EXPECT_EQ(http.error().message(), c.error);
  }

  // The good pair passes both ways.
  EXPECT_TRUE(LoadTlsSettings(cert, good_key, "").ok());
  net::HttpClientOptions good;
  good.tls = {"", cert, good_key};
  EXPECT_TRUE(net::HttpClient::New(good).ok());
}

}  // namespace
}  // namespace quillet::backends::etcd
