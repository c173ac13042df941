#include "net/tls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "process.h"
#include "test_certs.h"

namespace quillet::net {
namespace {

using testsupport::certs::BioPtr;
using testsupport::certs::CertDer;
using testsupport::certs::CertPem;
using testsupport::certs::EncryptedKeyPem;
using testsupport::certs::KeyPem;
using testsupport::certs::KeyPtr;
using testsupport::certs::Pem;
using testsupport::certs::SelfSigned;
using testsupport::certs::TraditionalKeyPem;
using testsupport::certs::X509Ptr;

// Keys and self-signed certificates, made once for all tests.
struct Material {
  KeyPtr ec_key, other_ec_key, rsa_key, ed_key, x25519_key;
  X509Ptr ec_cert, rsa_cert, ed_cert, second_cert;

  Material()
      : ec_key(EVP_EC_gen("P-256")),
        other_ec_key(EVP_EC_gen("P-256")),
        rsa_key(EVP_RSA_gen(2048)),
        ed_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")),
        x25519_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")),
        ec_cert(SelfSigned(ec_key.get(), "ec")),
        rsa_cert(SelfSigned(rsa_key.get(), "rsa")),
        ed_cert(SelfSigned(ed_key.get(), "ed25519")),
        second_cert(SelfSigned(other_ec_key.get(), "second")) {}

  bool ok() const { return ec_cert && rsa_cert && ed_cert && second_cert && x25519_key; }
};

class TlsLoaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { m_ = new Material(); }
  static void TearDownTestSuite() {
    delete m_;
    m_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(m_->ok()) << "could not make test certificates"; }

  // Writes text to a file of the test's directory; nullopt names a file that
  // does not exist.
  std::string File(const std::string& name, const std::optional<std::string>& text) {
    std::string path = dir_.Join(name);
    if (text) testsupport::WriteFile(path, *text);
    return path;
  }

  static Material* m_;
  testsupport::TempDir dir_;
};
Material* TlsLoaderTest::m_ = nullptr;

const std::string kNotDer =
    "-----BEGIN CERTIFICATE-----\nYnJva2VuIQ==\n-----END CERTIFICATE-----\n";
const std::string kBadBase64 = "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n";

TEST_F(TlsLoaderTest, KeyPairErrorsAndGoodPairs) {
  const std::string ec_cert = CertPem(m_->ec_cert.get());
  const std::string ec_key = KeyPem(m_->ec_key.get());
  const std::string second = CertPem(m_->second_cert.get());
  const std::string missing = dir_.Join("missing.pem");
  const std::string not_pem = "no PEM here\n";

  struct Case {
    const char* name;
    std::optional<std::string> cert, key;
    std::string error;  // "" for a usable pair
    int chain = 0;      // certificates handed on
  } cases[] = {
      {"missing certificate file", std::nullopt, ec_key,
       "open " + dir_.Join("cert.pem") + ": no such file or directory"},
      {"missing key file", ec_cert, std::nullopt,
       "open " + dir_.Join("key.pem") + ": no such file or directory"},
      {"empty certificate file", "", ec_key,
       "tls: failed to find any PEM data in certificate input"},
      {"certificate file without PEM", not_pem, ec_key,
       "tls: failed to find any PEM data in certificate input"},
      {"certificate block with broken base64", kBadBase64, ec_key,
       "tls: failed to find any PEM data in certificate input"},
      {"base64 padding cut short",
       "-----BEGIN CERTIFICATE-----\nYnJva2VuIQ=\n-----END CERTIFICATE-----\n", ec_key,
       "tls: failed to find any PEM data in certificate input"},
      {"END line of another type", "-----BEGIN CERTIFICATE-----\nYnJva2VuIQ==\n-----END KEY-----\n",
       ec_key, "tls: failed to find any PEM data in certificate input"},
      {"certificate block that is not DER", kNotDer, ec_key, "x509: malformed certificate"},
      {"certificate with bytes after it",
       Pem("CERTIFICATE", CertDer(m_->ec_cert.get()) + std::string(2, '\0')), ec_key,
       "x509: trailing data"},
      {"the key is looked for before the certificate is parsed", kNotDer, not_pem,
       "tls: failed to find any PEM data in key input"},
      {"empty key file", ec_cert, "", "tls: failed to find any PEM data in key input"},
      {"files swapped", ec_key, ec_cert,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"certificate in the key file", ec_cert, ec_cert,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"no certificate among other blocks", Pem("PUBLIC KEY", "x") + Pem("EC PARAMETERS", "y"),
       ec_key,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [PUBLIC KEY EC PARAMETERS]"},
      {"no key among other blocks", ec_cert, Pem("EC PARAMETERS", "x") + second,
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [EC PARAMETERS CERTIFICATE]"},
      {"key block that is not a key", ec_cert, Pem("PRIVATE KEY", "broken"),
       "tls: failed to parse private key"},
      {"key of a kind certificates do not hold", ec_cert, KeyPem(m_->x25519_key.get()),
       "tls: failed to parse private key"},
      {"encrypted key", ec_cert, EncryptedKeyPem(m_->ec_key.get()),
       "tls: failed to parse private key"},
      {"key of another certificate", ec_cert, KeyPem(m_->other_ec_key.get()),
       "tls: private key does not match public key"},
      {"key of another type", CertPem(m_->rsa_cert.get()), ec_key,
       "tls: private key type does not match public key type"},
      {"broken certificate after the leaf", ec_cert + kNotDer, ec_key,
       "x509: malformed certificate"},

      {"EC pair, PKCS #8 key", ec_cert, ec_key, "", 1},
      {"EC pair, SEC 1 key after its parameters", ec_cert,
       Pem("EC PARAMETERS", "x") + TraditionalKeyPem(m_->ec_key.get()), "", 1},
      {"RSA pair, PKCS #1 key", CertPem(m_->rsa_cert.get()), TraditionalKeyPem(m_->rsa_key.get()),
       "", 1},
      {"Ed25519 pair", CertPem(m_->ed_cert.get()), KeyPem(m_->ed_key.get()), "", 1},
      {"chain with text, other blocks and broken blocks around it",
       "leaf:\n" + ec_cert + kBadBase64 + Pem("EC PARAMETERS", "x") + "intermediate:\n" + second,
       "key:\n" + ec_key + "trailer\n", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cert_path = File("cert.pem", c.cert);
    std::string key_path = File("key.pem", c.key);
    auto got = LoadKeyPair(cert_path, key_path);
    std::remove(cert_path.c_str());
    std::remove(key_path.c_str());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    // What is handed on is what a TLS stack reads back: the chain in order
    // and the key of its first certificate.
    EXPECT_EQ(ParseCaCertificates(got->cert_chain).count, c.chain);
    BioPtr cert_bio(BIO_new_mem_buf(got->cert_chain.data(), -1));
    X509Ptr leaf(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    BioPtr key_bio(BIO_new_mem_buf(got->private_key.data(), -1));
    KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(leaf && key);
    EXPECT_EQ(X509_check_private_key(leaf.get(), key.get()), 1);
    EXPECT_EQ(got->private_key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  }
}

TEST_F(TlsLoaderTest, CaFileCountsTheCertificatesGoWouldTrust) {
  const std::string ec_cert = CertPem(m_->ec_cert.get());
  const std::string second = CertPem(m_->second_cert.get());
  std::string crlf;
  for (char ch : second) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  std::string with_headers = ec_cert;
  with_headers.insert(with_headers.find('\n') + 1, "Comment: not allowed here\n\n");
  const std::string der = CertDer(m_->ec_cert.get());

  struct Case {
    const char* name;
    std::string text;
    int count;
  } cases[] = {
      {"empty file", "", 0},
      {"text without PEM", "no certificates here\n", 0},
      {"broken blocks only", kBadBase64 + kNotDer + "-----BEGIN CERTIFICATE-----\n", 0},
      {"blocks of other kinds",
       KeyPem(m_->ec_key.get()) + Pem("TRUSTED CERTIFICATE", der) + Pem("X509 CERTIFICATE", der),
       0},
      {"certificate with headers", with_headers, 0},
      {"one certificate", ec_cert, 1},
      {"CRLF line endings", crlf, 1},
      {"usable certificates among everything else",
       "bundle\n" + KeyPem(m_->ec_key.get()) + kBadBase64 + ec_cert + kNotDer + with_headers +
           second,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LoadCaFile(File("ca.pem", c.text));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->count, c.count);
    // The certificates handed on are exactly those counted.
    EXPECT_EQ(ParseCaCertificates(got->pem).count, c.count);
    EXPECT_EQ(got->pem.empty(), c.count == 0);
  }

  auto missing = LoadCaFile(dir_.Join("missing.pem"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + dir_.Join("missing.pem") + ": no such file or directory");
}

}  // namespace
}  // namespace quillet::net
