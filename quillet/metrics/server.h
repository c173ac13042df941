// The metrics and health endpoints over HTTP, on the one address the
// operator gave (-metrics-addr):
//   GET /metrics  the registry in the Prometheus text format 0.0.4
//   GET /healthz  200 while the daemon runs
//   GET /readyz   200 once the first pass is over and the backend answers,
//                 else 503 (daemon_metrics.h Ready)
// Other paths are 404, other methods on these paths 405.
//
// The server answers on threads of its own (one listener, two workers), so a
// slow client never holds up the daemon; handlers only read atomics and the
// registry. Made once at start-up and kept across reloads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "metrics/daemon_metrics.h"
#include "util/result.h"

namespace httplib {
class Server;
}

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
  // Binds the address (an error when it cannot) and starts serving.
  static Result<std::unique_ptr<Server>> Start(const ListenAddress& address,
                                               DaemonMetrics& metrics);
  ~Server();  // Stop()

  // The address actually bound, "host:port" (the port filled in when 0 was
  // asked for).
  const std::string& address() const { return bound_; }

  // Stops accepting, lets the answers under way end, and joins the threads.
  void Stop();

 private:
  Server() = default;

  std::unique_ptr<httplib::Server> http_;
  std::thread listener_;
  std::string bound_;
};

}  // namespace quillet::metrics
