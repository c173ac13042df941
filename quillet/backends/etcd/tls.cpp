#include "backends/etcd/tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "util/syserror.h"

namespace quillet::backends::etcd {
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

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

// Calls fn(type, block) for every PEM block of text, block being the whole
// armoured text from BEGIN to the end of its END line.
template <typename Fn>
void ForEachPemBlock(std::string_view text, Fn fn) {
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    size_t type_start = pos + kBegin.size();
    size_t type_end = text.find(kDashes, type_start);
    if (type_end == std::string_view::npos) return;
    std::string_view type = text.substr(type_start, type_end - type_start);
    std::string end_marker = "-----END " + std::string(type) + "-----";
    size_t end = text.find(end_marker, type_end);
    if (end == std::string_view::npos) return;
    end += end_marker.size();
    fn(type, text.substr(pos, end - pos));
    pos = end;
  }
}

X509Ptr ParseCertificate(std::string_view block) {
  BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string ToPem(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

bool HasPemBlock(std::string_view text) {
  bool found = false;
  ForEachPemBlock(text, [&](std::string_view, std::string_view) { found = true; });
  return found;
}

// Checks a certificate/key pair the way it will be used: the certificate
// blocks parse, the key parses, and the key belongs to the first
// certificate. Returns the texts to hand to TLS.
Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem, std::string* chain,
                   std::string* key) {
  if (!HasPemBlock(cert_pem)) return Error("tls: failed to find any PEM data in certificate input");
  if (!HasPemBlock(key_pem)) return Error("tls: failed to find any PEM data in key input");
  X509Ptr leaf;
  std::string out_chain;
  Error bad;
  ForEachPemBlock(cert_pem, [&](std::string_view type, std::string_view block) {
    if (type != "CERTIFICATE" || bad) return;
    X509Ptr cert = ParseCertificate(block);
    if (!cert) {
      bad = Error("tls: failed to parse certificate");
      return;
    }
    out_chain += ToPem(cert.get());
    if (!leaf) leaf = std::move(cert);
  });
  if (bad) return bad;
  if (!leaf) return Error("tls: failed to find certificate PEM data in certificate input");

  BioPtr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  KeyPtr pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!pkey) return Error("tls: failed to parse private key");
  if (X509_check_private_key(leaf.get(), pkey.get()) != 1) {
    return Error("tls: private key does not match public key");
  }
  *chain = std::move(out_chain);
  *key = key_pem;
  return Error::None();
}

}  // namespace

std::string UsableCertificates(std::string_view pem, int* count) {
  std::string out;
  int n = 0;
  ForEachPemBlock(pem, [&](std::string_view type, std::string_view block) {
    if (type != "CERTIFICATE") return;
    X509Ptr cert = ParseCertificate(block);
    if (!cert) return;
    std::string text = ToPem(cert.get());
    if (text.empty()) return;
    out += text;
    ++n;
  });
  if (count) *count = n;
  return out;
}

std::string SystemRootCertificates() {
  std::vector<std::string> candidates;
  if (const char* env = getenv(X509_get_default_cert_file_env()); env && *env) {
    candidates.emplace_back(env);
  }
  candidates.emplace_back(X509_get_default_cert_file());
  candidates.emplace_back("/etc/ssl/certs/ca-certificates.crt");
  for (const auto& path : candidates) {
    std::string text, err;
    if (!util::ReadWholeFile(path, &text, &err)) continue;
    int n = 0;
    std::string roots = UsableCertificates(text, &n);
    if (n > 0) return roots;
  }
  return "";
}

Result<TlsSettings> LoadTlsSettings(const std::string& cert_path, const std::string& key_path,
                                    const std::string& ca_path) {
  TlsSettings tls;
  if (!ca_path.empty()) {
    std::string text, err;
    if (!util::ReadWholeFile(ca_path, &text, &err)) return Error(err);
    int n = 0;
    std::string roots = UsableCertificates(text, &n);
    if (n > 0) tls.root_certs = std::move(roots);
    tls.enabled = true;
  }
  if (!cert_path.empty() && !key_path.empty()) {
    std::string cert_pem, key_pem, err;
    if (!util::ReadWholeFile(cert_path, &cert_pem, &err)) return Error(err);
    if (!util::ReadWholeFile(key_path, &key_pem, &err)) return Error(err);
    if (Error e = CheckKeyPair(cert_pem, key_pem, &tls.cert_chain, &tls.private_key)) return e;
    tls.enabled = true;
  }
  return tls;
}

}  // namespace quillet::backends::etcd
