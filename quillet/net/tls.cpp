#include "net/tls.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "util/base64.h"
#include "util/syserror.h"

namespace quillet::net {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// ---- PEM blocks, decoded as Go's encoding/pem decodes them ----

struct PemBlock {
  std::string type;
  bool has_headers = false;
  std::string bytes;
};

constexpr std::string_view kPemStart = "\n-----BEGIN ";
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// The first line of data without its line ending and trailing blanks, and
// what follows that line.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  size_t i = data.find('\n');
  size_t next = 0;
  if (i == std::string_view::npos) {
    i = data.size();
    next = i;
  } else {
    next = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, data.substr(next)};
}

// Standard base64 with padding; blanks and line breaks anywhere are ignored,
// unused bits of the last group are not checked.
bool DecodeBase64(std::string_view in, std::string* out) {
  out->clear();
  uint32_t group = 0;
  int have = 0;
  int pad = 0;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (have < 2 || have + pad >= 4) return false;
      ++pad;
      continue;
    }
    if (pad > 0) return false;  // data after the padding
    int v = util::Base64Symbol(static_cast<unsigned char>(c));
    if (v < 0) return false;
    group = group << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out->push_back(static_cast<char>(group >> 16));
      out->push_back(static_cast<char>(group >> 8 & 0xff));
      out->push_back(static_cast<char>(group & 0xff));
      group = 0;
      have = 0;
    }
  }
  if (pad == 0) return have == 0;
  if (have + pad != 4) return false;
  group <<= 6 * pad;
  out->push_back(static_cast<char>(group >> 16));
  if (have == 3) out->push_back(static_cast<char>(group >> 8 & 0xff));
  return true;
}

// Finds the next well-formed PEM block of *data and leaves *data after it.
// Malformed blocks (no matching END line, bad base64) are passed over as
// Go's pem.Decode passes over them. False when there is none left.
bool NextPemBlock(std::string_view* data, PemBlock* block) {
  std::string_view rest = *data;
  while (true) {
    if (rest.starts_with(kPemStart.substr(1))) {
      rest.remove_prefix(kPemStart.size() - 1);
    } else if (size_t at = rest.find(kPemStart); at != std::string_view::npos) {
      rest.remove_prefix(at + kPemStart.size());
    } else {
      return false;
    }

    auto [type_line, after_type] = GetLine(rest);
    rest = after_type;
    if (!type_line.ends_with(kDashes)) continue;
    std::string_view type = type_line.substr(0, type_line.size() - kDashes.size());

    bool has_headers = false;
    while (true) {
      if (rest.empty()) return false;
      auto [line, next] = GetLine(rest);
      if (line.find(':') == std::string_view::npos) break;
      has_headers = true;
      rest = next;
    }

    // Without headers the END line may follow the BEGIN line directly.
    size_t end_index = 0;
    size_t trailer_index = 0;
    if (!has_headers && rest.starts_with(kPemEnd.substr(1))) {
      trailer_index = kPemEnd.size() - 1;
    } else {
      end_index = rest.find(kPemEnd);
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + kPemEnd.size();
    }
    // The END line names the same type and holds nothing else.
    std::string_view trailer = rest.substr(trailer_index);
    const size_t trailer_len = type.size() + kDashes.size();
    if (trailer.size() < trailer_len) continue;
    std::string_view rest_of_end_line = trailer.substr(trailer_len);
    trailer = trailer.substr(0, trailer_len);
    if (!trailer.starts_with(type) || !trailer.ends_with(kDashes)) continue;
    if (!GetLine(rest_of_end_line).first.empty()) continue;

    std::string bytes;
    if (!DecodeBase64(rest.substr(0, end_index), &bytes)) continue;
    block->type = std::string(type);
    block->has_headers = has_headers;
    block->bytes = std::move(bytes);
    *data = GetLine(rest.substr(end_index + kPemEnd.size() - 1)).second;
    return true;
  }
}

// ---- DER ----

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Parses one DER certificate; the error texts are Go's x509 ones.
Result<X509Ptr> ParseCertificate(const std::string& der) {
  const unsigned char* p = Bytes(der);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!cert) return Error("x509: malformed certificate");
  if (p != Bytes(der) + der.size()) return Error("x509: trailing data");
  return cert;
}

bool SupportedKeyType(int id) {
  return id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_ED25519;
}

// A private key in PKCS #1 (RSA), PKCS #8 or SEC 1 (EC) form, of the kinds
// Go's TLS stack takes: RSA, ECDSA and Ed25519.
Result<KeyPtr> ParsePrivateKey(const std::string& der) {
  const unsigned char* p = Bytes(der);
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!key || p != Bytes(der) + der.size() || !SupportedKeyType(EVP_PKEY_get_base_id(key.get()))) {
    return Error("tls: failed to parse private key");
  }
  return key;
}

// ---- PEM out ----

std::string MemText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string CertificatePem(const std::string& der) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out ||
      PEM_write_bio(out.get(), "CERTIFICATE", "", Bytes(der), static_cast<long>(der.size())) <= 0) {
    ERR_clear_error();
    return "";
  }
  return MemText(out.get());
}

std::string PrivateKeyPem(EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out ||
      PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return "";
  }
  std::string text = MemText(out.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  if (n > 0) OPENSSL_cleanse(data, static_cast<size_t>(n));
  return text;
}

// "[A B C]", the way Go prints a list of strings.
std::string GoList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

bool IsKeyType(std::string_view type) {
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

Result<std::string> ReadFile(const std::string& path) { return util::ReadWholeFile(path); }

}  // namespace

CaCertificates ParseCaCertificates(std::string_view pem) {
  CaCertificates out;
  PemBlock block;
  while (NextPemBlock(&pem, &block)) {
    if (block.type != "CERTIFICATE" || block.has_headers) continue;
    if (!ParseCertificate(block.bytes).ok()) continue;
    std::string text = CertificatePem(block.bytes);
    if (text.empty()) continue;
    out.pem += text;
    ++out.count;
  }
  return out;
}

Result<CaCertificates> LoadCaFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  return ParseCaCertificates(*text);
}

Result<KeyPair> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  // The checks, and so the first error reported, come in Go's order: the
  // certificate blocks, the key block, the leaf, the key, the match.
  std::vector<std::string> chain;
  std::vector<std::string> skipped;
  PemBlock block;
  while (NextPemBlock(&cert_pem, &block)) {
    if (block.type == "CERTIFICATE") {
      chain.push_back(std::move(block.bytes));
    } else {
      skipped.push_back(block.type);
    }
  }
  if (chain.empty()) {
    if (skipped.empty()) return Error("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && IsKeyType(skipped[0])) {
      return Error(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return Error(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: " +
        GoList(skipped));
  }

  skipped.clear();
  PemBlock key_block;
  while (true) {
    if (!NextPemBlock(&key_pem, &key_block)) {
      if (skipped.empty()) return Error("tls: failed to find any PEM data in key input");
      if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
        return Error("tls: found a certificate rather than a key in the PEM for the private key");
      }
      return Error(
          "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
          "skipping PEM blocks of the following types: " +
          GoList(skipped));
    }
    if (IsKeyType(key_block.type)) break;
    skipped.push_back(key_block.type);
  }

  auto leaf = ParseCertificate(chain[0]);
  if (!leaf.ok()) return leaf.error();
  auto key = ParsePrivateKey(key_block.bytes);
  OPENSSL_cleanse(key_block.bytes.data(), key_block.bytes.size());
  if (!key.ok()) return key.error();

  EVP_PKEY* pub = X509_get0_pubkey(leaf->get());
  ERR_clear_error();
  const int pub_type = pub ? EVP_PKEY_get_base_id(pub) : EVP_PKEY_NONE;
  if (!SupportedKeyType(pub_type)) return Error("tls: unknown public key algorithm");
  if (EVP_PKEY_get_base_id(key->get()) != pub_type) {
    return Error("tls: private key type does not match public key type");
  }
  const bool match = EVP_PKEY_eq(pub, key->get()) == 1;
  ERR_clear_error();
  if (!match) return Error("tls: private key does not match public key");

  KeyPair pair;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) {
      auto cert = ParseCertificate(chain[i]);
      if (!cert.ok()) return cert.error();
    }
    pair.cert_chain += CertificatePem(chain[i]);
  }
  pair.private_key = PrivateKeyPem(key->get());
  if (pair.private_key.empty()) return Error("tls: failed to parse private key");
  return pair;
}

Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path) {
  auto cert = ReadFile(cert_path);
  if (!cert.ok()) return cert.error();
  auto key = ReadFile(key_path);
  if (!key.ok()) return key.error();
  auto pair = ParseKeyPair(*cert, *key);
  OPENSSL_cleanse(key->data(), key->size());
  return pair;
}

std::string SystemRootCertificates() {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env && *env) {
    candidates.emplace_back(env);
  }
  candidates.emplace_back(X509_get_default_cert_file());
  candidates.emplace_back("/etc/ssl/certs/ca-certificates.crt");
  for (const auto& path : candidates) {
    auto roots = LoadCaFile(path);
    if (roots.ok() && roots->count > 0) return std::move(roots->pem);
  }
  return "";
}

}  // namespace quillet::net
