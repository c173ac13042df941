// A real redis-server for tests and benchmarks, on a free loopback port and a
// Unix socket in its own temporary directory, with keyspace notifications
// switched on in its configuration file as an operator would do it.
//
// The server is stopped when the object goes away (also when a test fails).
// Stop and Start restart it on the same port and socket; nothing is saved,
// so a restarted server is empty. Not thread-safe; one owner.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

struct RedisOptions {
  std::string notifyKeyspaceEvents = "KEA";  // "" leaves notifications off
  std::string password;                      // requirepass when not empty
};

class RedisServer {
 public:
  explicit RedisServer(RedisOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string socket_path() const { return dir_.Join("redis.sock"); }

  void Stop();
  void Start();  // waits until the server answers; throws std::runtime_error otherwise

  // Runs one command on database db; returns the reply as text (integers in
  // decimal, nil as "", arrays as their elements joined by ","). An error
  // reply is returned as its text; a transport failure throws.
  std::string Do(const std::vector<std::string>& args, int db = 0);

 private:
  RedisOptions options_;
  TempDir dir_;
  int port_;
  std::unique_ptr<Subprocess> process_;
};

}  // namespace testsupport
