// The metrics and health endpoints over HTTP, on the one address the
// operator gave (-metrics-addr):
//   GET /metrics  the registry in the Prometheus text format 0.0.4
//   GET /healthz  200 while the daemon runs
//   GET /readyz   200 once the first pass is over and the backend answers,
//                 else 503 (daemon_metrics.h Ready)
// HEAD answers as GET without the body. Other paths are 404, other methods
// on these paths 405 (with Allow); the query string is ignored.
//
// A small HTTP/1.1 server of its own, enough for scrapers and probes: no
// request bodies (a request announcing one is answered and its connection
// closed), heads up to 64 KiB, keep-alive with a short idle time-out. One
// thread runs an event loop (epoll) over the listening socket and every
// connection, none of which it ever waits on: a client that is silent or
// sends a byte at a time costs a descriptor and a few hundred bytes, never
// the attention of the server, and is dropped at its time-out. The
// connections are bounded (Limits); a new one beyond the bound closes the
// one that has been quiet for longest. Handlers only read atomics and the
// registry. Made once at start-up and kept across reloads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "metrics/daemon_metrics.h"
#include "util/result.h"

namespace quillet::metrics {

struct ListenAddress {
  std::string host;  // an IP literal (IPv6 without brackets), "localhost", or "" for all
  int port = 0;      // 0: any free port
};

// "HOST:PORT", "[IPv6]:PORT" or ":PORT" (every interface). The host must be
// an IP address or "localhost": no name is looked up. The error says what is
// wrong, for `invalid metrics address "<text>": <why>`.
Result<ListenAddress> ParseListenAddress(std::string_view text);

struct ServerLimits {
  // Connections open at once; 0: kMaxConnections, or half the soft limit of
  // open files (RLIMIT_NOFILE) when that is lower, so that the rest of the
  // daemon keeps descriptors for its backends, files and commands.
  size_t max_connections = 0;
};

class Server {
 public:
  using Limits = ServerLimits;
  static constexpr size_t kMaxConnections = 4096;

  // Binds the address (an error when it cannot: "cannot listen on
  // HOST:PORT: <reason>") and starts serving. "localhost" binds 127.0.0.1.
  static Result<std::unique_ptr<Server>> Start(const ListenAddress& address, DaemonMetrics& metrics,
                                               Limits limits = {});
  ~Server();  // Stop()

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address actually bound, "host:port" (the port filled in when 0 was
  // asked for; an IPv6 host in brackets).
  const std::string& address() const { return bound_; }

  // Stops accepting, drops idle and half-read connections at once, lets an
  // answer being written end (within the write time-out), and joins the
  // loop's thread. Call from one thread; later calls do nothing.
  void Stop();

 private:
  class Loop;  // the event loop and the connections; server.cpp
  Server() = default;

  std::string bound_;
  int wakeFd_ = -1;             // an eventfd, readable once Stop has begun; owned
  std::unique_ptr<Loop> loop_;  // touched by the loop's thread only, until joined
  std::thread thread_;
};

}  // namespace quillet::metrics
