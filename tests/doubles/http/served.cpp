#include "served.h"

#include <chrono>

#include "process.h"

namespace testdoubles {

ServedHttp::ServedHttp() : server_(std::make_unique<httplib::Server>()) {}

ServedHttp::ServedHttp(const std::string& cert, const std::string& key, const std::string& clientCa)
    : tls_(true) {
  auto server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str(),
                                                     clientCa.empty() ? nullptr : clientCa.c_str());
  // Clients resume TLS sessions (the daemon's HTTP client shares them
  // between its connections). OpenSSL refuses to resume a session on a
  // server that verifies client certificates unless the server names a
  // session context, and answers with an "internal error" alert, as real
  // servers never do: name one.
  static const unsigned char kContext[] = "quillet-test-double";
  SSL_CTX_set_session_id_context(server->ssl_context(), kContext, sizeof(kContext) - 1);
  server_ = std::move(server);
}

ServedHttp::~ServedHttp() { Stop(); }

void ServedHttp::Start() {
  // Answers are written in pieces; without this, Nagle's algorithm and
  // delayed acknowledgements add 40 ms to many requests.
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is only heard once the accept loop runs.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ServedHttp::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string ServedHttp::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

namespace {

bool Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testsupport::Run(argv, {}, std::chrono::seconds(60));
  return r.exit_code == 0;
}

bool MakeCa(const std::string& cert, const std::string& key, const std::string& cn) {
  return Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=" + cn, "-days", "2"});
}

bool MakeSigned(const std::string& dir, const std::string& name, const std::string& cn,
                const std::string& ext, const TestPki& pki, const std::string& cert,
                const std::string& key) {
  std::string csr = dir + "/" + name + ".csr";
  std::string extFile = dir + "/" + name + ".ext";
  testsupport::WriteFile(extFile, ext);
  return Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", key, "-out", csr, "-subj", "/CN=" + cn}) &&
         Openssl({"x509", "-req", "-in", csr, "-CA", pki.caCert, "-CAkey", pki.caKey,
                  "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", extFile});
}

}  // namespace

TestPki::TestPki(const std::string& dir) {
  caCert = dir + "/ca.crt";
  caKey = dir + "/ca.key";
  serverCert = dir + "/server.crt";
  serverKey = dir + "/server.key";
  clientCert = dir + "/client.crt";
  clientKey = dir + "/client.key";
  otherCaCert = dir + "/other-ca.crt";
  ok = MakeCa(caCert, caKey, "quillet-test-ca") &&
       MakeCa(otherCaCert, dir + "/other-ca.key", "quillet-other-ca") &&
       MakeSigned(dir, "server", "127.0.0.1",
                  "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n", *this, serverCert,
                  serverKey) &&
       MakeSigned(dir, "client", "test-client", "extendedKeyUsage=clientAuth\n", *this, clientCert,
                  clientKey);
}

}  // namespace testdoubles
