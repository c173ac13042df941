#include "backends/etcd/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "net/http.h"
#include "process.h"

namespace quillet::backends::etcd {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string KeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// A self-signed certificate for key, as PEM ("" on failure).
std::string SelfSignedPem(EVP_PKEY* key) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("etcd-client"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return "";
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The etcd backend reads TLS files with the loader of the HTTP backends: a
// file one of them rejects, the other rejects with the same words.
TEST(EtcdTlsSettings, BrokenFilesReadAsTheHttpBackendsReadThem) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<EVP_PKEY, KeyFree> other(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key && other);
  const std::string cert_pem = SelfSignedPem(key.get());
  ASSERT_FALSE(cert_pem.empty());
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
  const std::string not_der = file(
      "not-der.pem", "-----BEGIN CERTIFICATE-----\nYnJva2VuIQ==\n-----END CERTIFICATE-----\n");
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
