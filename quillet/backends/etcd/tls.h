// TLS material for the etcd connection, read from the PEM files named in the
// configuration (with net/tls.h, as every backend reads them).
//
// The rules: a CA file switches TLS on (its certificates become the trusted
// roots; a file without any usable certificate leaves the system's roots in
// place); a client certificate and key are used only as a pair, and then
// switch TLS on as well; one of the two without the other is ignored.
// Pure functions of their inputs and the files they read; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "net/tls.h"
#include "util/result.h"

namespace quillet::backends::etcd {

struct TlsSettings {
  bool enabled = false;
  std::string root_certs;   // PEM; empty means the system's roots
  std::string cert_chain;   // PEM client certificate chain; empty without a pair
  std::string private_key;  // PEM client key; empty without a pair
};

// Builds the settings from the three paths (each may be empty). Errors: the
// CA file cannot be read; the certificate or key cannot be read or do not
// form a pair (net::LoadKeyPair).
Result<TlsSettings> LoadTlsSettings(const std::string& cert_path, const std::string& key_path,
                                    const std::string& ca_path);

// The usable X.509 certificates of a PEM text, re-encoded as PEM; other
// blocks and broken certificates are skipped. *count receives how many.
std::string UsableCertificates(std::string_view pem, int* count);

// The system's trusted roots as PEM ("" when none can be found).
using net::SystemRootCertificates;

}  // namespace quillet::backends::etcd
