// A real single-node ZooKeeper server for tests and benchmarks: the Debian
// package's server class run by Java with its own zoo.cfg and data directory
// in a temporary directory, on a free loopback port.
//
// The server is stopped when the object goes away (also when a test fails).
// Stop and Start restart it on the same port; Start(true) also throws away its
// data, so that every session the clients held is unknown to it and expires.
// The node helpers use a session of their own. Not thread-safe; one owner.
#pragma once

#include <memory>
#include <string>

#include "process.h"

typedef struct _zhandle zhandle_t;

namespace testsupport {

class ZooKeeperServer {
 public:
  ZooKeeperServer();
  ~ZooKeeperServer();
  ZooKeeperServer(const ZooKeeperServer&) = delete;
  ZooKeeperServer& operator=(const ZooKeeperServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void Stop();
  // Waits until the server serves requests; throws std::runtime_error otherwise.
  void Start(bool wipeData = false);

  // Creates path (and missing parents, with no data) or sets its data.
  void Put(const std::string& path, const std::string& data);
  // Deletes path and everything below it; a missing path is fine.
  void Delete(const std::string& path);
  // The number of data watches the server holds for all sessions ("wchs"); -1
  // when it cannot be asked.
  int Watches();

 private:
  zhandle_t* Admin();  // a connected session for the helpers
  void CloseAdmin();

  TempDir dir_;
  int port_;
  std::unique_ptr<Subprocess> process_;
  zhandle_t* admin_ = nullptr;
};

}  // namespace testsupport
