// TLS material from PEM files: trusted CA certificates and a client
// certificate with its key. Shared by every backend that speaks TLS (the HTTP
// client on libcurl, the etcd backend on gRPC), so that a file is accepted or
// rejected the same way, with the same text, whoever reads it.
//
// The files are read the way Go reads them: PEM blocks as encoding/pem
// decodes them, CA files as x509.CertPool.AppendCertsFromPEM takes them, and
// key pairs as tls.X509KeyPair checks them, with its error texts, e.g.
//   "tls: failed to find any PEM data in certificate input"
//   "tls: failed to find any PEM data in key input"
//   "tls: private key does not match public key"
//   "x509: malformed certificate"
// Every certificate of a client chain must parse, not only the first, so
// that a broken chain is reported when the files are loaded rather than at
// the first handshake.
//
// What is handed on is PEM re-encoded from what was parsed: what libcurl's
// CURLOPT_*_BLOB options and gRPC's SslCredentialsOptions take, without the
// blocks and text that were skipped.
//
// Pure functions of their inputs and the files they read; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace quillet::net {

// The certificates a CA file adds to a trust store.
struct CaCertificates {
  std::string pem;  // the usable certificates, one PEM block each
  int count = 0;    // how many; 0 leaves pem empty
};

// The usable certificates of a PEM text: "CERTIFICATE" blocks without
// headers that parse. Other blocks, broken blocks and text around them are
// skipped, never an error.
CaCertificates ParseCaCertificates(std::string_view pem);

// Reads a CA file. Only a file that cannot be read is an error
// ("open /x: no such file or directory"); what a file without any usable
// certificate means is up to the caller.
Result<CaCertificates> LoadCaFile(const std::string& path);

// A client certificate chain and the private key that belongs to its first
// certificate.
struct KeyPair {
  std::string cert_chain;   // PEM, the certificates in file order, leaf first
  std::string private_key;  // PEM, the key as unencrypted PKCS #8
};

// Checks that the certificate and key texts form a usable pair.
Result<KeyPair> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem);

// Reads the certificate file, then the key file, and checks the pair.
Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path);

// The system's trusted roots as PEM ("" when none can be found), for TLS
// stacks that need them spelled out (gRPC).
std::string SystemRootCertificates();

}  // namespace quillet::net
