// Plumbing shared by the in-process HTTP test doubles.
//
// ServedHttp runs a cpp-httplib server (plain HTTP, or HTTPS with an
// optional demand for client certificates) on 127.0.0.1 on a free port from
// a background thread, and stops it when destroyed, also when a test fails.
// TestPki writes a throw-away CA, a server certificate for 127.0.0.1 and a
// client certificate into a directory, with the openssl command.
//
// A ServedHttp is owned by one test; the handlers it serves run on the
// server's threads and must guard their own data.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace testdoubles {

class ServedHttp {
 public:
  // Plain HTTP.
  ServedHttp();
  // HTTPS with this certificate and key; with clientCa, clients must present
  // a certificate that it signed.
  ServedHttp(const std::string& cert, const std::string& key, const std::string& clientCa = "");
  ~ServedHttp();
  ServedHttp(const ServedHttp&) = delete;
  ServedHttp& operator=(const ServedHttp&) = delete;

  // Register routes here, then Start().
  httplib::Server& server() { return *server_; }
  // Serves up to threads requests at once. A kept-alive connection holds
  // one of the server's threads until it closes: a double that many
  // clients and long waits use at once needs more than cpp-httplib's
  // default pool of 8 to serve them without stalls.
  void ServeAtOnce(size_t threads) {
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  }
  // Binds a free port on 127.0.0.1 and serves until destruction.
  void Start();
  // Stops serving (idempotent); the destructor calls it.
  void Stop();

  int port() const { return port_; }
  // scheme://127.0.0.1:port
  std::string url() const;
  // 127.0.0.1:port
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

// Certificates for TLS tests, generated once per object into dir.
struct TestPki {
  explicit TestPki(const std::string& dir);
  std::string caCert, caKey;          // the CA that signed both below
  std::string serverCert, serverKey;  // CN and IP SAN 127.0.0.1
  std::string clientCert, clientKey;  // CN test-client
  std::string otherCaCert;            // an unrelated CA
  bool ok = false;                    // false when openssl failed
};

}  // namespace testdoubles
