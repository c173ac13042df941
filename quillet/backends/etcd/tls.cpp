#include "backends/etcd/tls.h"

#include <utility>

namespace quillet::backends::etcd {

std::string UsableCertificates(std::string_view pem, int* count) {
  net::CaCertificates certs = net::ParseCaCertificates(pem);
  if (count) *count = certs.count;
  return std::move(certs.pem);
}

Result<TlsSettings> LoadTlsSettings(const std::string& cert_path, const std::string& key_path,
                                    const std::string& ca_path) {
  TlsSettings tls;
  if (!ca_path.empty()) {
    auto roots = net::LoadCaFile(ca_path);
    if (!roots.ok()) return roots.error();
    tls.root_certs = std::move(roots->pem);  // empty without certificates: the system's
    tls.enabled = true;
  }
  if (!cert_path.empty() && !key_path.empty()) {
    auto pair = net::LoadKeyPair(cert_path, key_path);
    if (!pair.ok()) return pair.error();
    tls.cert_chain = std::move(pair->cert_chain);
    tls.private_key = std::move(pair->private_key);
    tls.enabled = true;
  }
  return tls;
}

}  // namespace quillet::backends::etcd
