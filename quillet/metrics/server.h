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
// closed), heads up to 64 KiB, keep-alive with a short idle time-out. It
// answers on threads of its own: one listener that accepts into a small
// bounded queue, and two workers that each serve one connection at a time,
// so a slow client never holds up the daemon, and a silent one holds a
// worker for at most the read time-out. Handlers only read atomics and the
// registry. Made once at start-up and kept across reloads.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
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

class Server {
 public:
  // Binds the address (an error when it cannot: "cannot listen on
  // HOST:PORT: <reason>") and starts serving. "localhost" binds 127.0.0.1.
  static Result<std::unique_ptr<Server>> Start(const ListenAddress& address,
                                               DaemonMetrics& metrics);
  ~Server();  // Stop()

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address actually bound, "host:port" (the port filled in when 0 was
  // asked for; an IPv6 host in brackets).
  const std::string& address() const { return bound_; }

  // Stops accepting, drops idle and half-read connections at once, lets an
  // answer being written end (within the write time-out), and joins the
  // threads. Call from one thread; later calls do nothing.
  void Stop();

 private:
  explicit Server(DaemonMetrics& metrics) : metrics_(metrics) {}

  void Listen();       // the listener thread
  void Work();         // a worker thread
  void Serve(int fd);  // one connection, until it closes
  bool stopping();

  DaemonMetrics& metrics_;
  std::string bound_;
  int listen_fd_ = -1;  // owned; closed by Stop
  int wake_fd_ = -1;    // an eventfd, readable once Stop has begun; owned
  std::thread listener_;
  std::thread workers_[2];

  std::mutex mu_;
  std::condition_variable cv_;  // queue_ gained a connection, or stopping_
  std::deque<int> queue_;       // accepted, not yet served; guarded by mu_
  bool stopping_ = false;       // guarded by mu_
};

}  // namespace quillet::metrics
