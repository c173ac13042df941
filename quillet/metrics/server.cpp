#include "metrics/server.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <cerrno>
#include <cstring>

namespace quillet::metrics {
namespace {

constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

bool IsEndpoint(const std::string& path) {
  return path == "/metrics" || path == "/healthz" || path == "/readyz";
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("missing port (HOST:PORT)");
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return Error("invalid port");
  int port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return Error("invalid port");
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return Error("invalid port");
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return Error("invalid host " + host);
    host = host.substr(1, host.size() - 2);
    in6_addr a6;
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return Error("invalid IPv6 address " + host);
  } else if (!host.empty() && host != "localhost") {
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) {
      return Error("host must be an IP address or localhost, not " + host);
    }
  }
  return ListenAddress{host, port};
}

Result<std::unique_ptr<Server>> Server::Start(const ListenAddress& address,
                                              DaemonMetrics& metrics) {
  std::unique_ptr<Server> s(new Server);
  s->http_ = std::make_unique<httplib::Server>();
  httplib::Server& http = *s->http_;
  // Scrapes are small and rare: two workers are plenty, and idle
  // connections are let go quickly so that Stop never waits long.
  http.new_task_queue = [] { return new httplib::ThreadPool(2); };
  http.set_keep_alive_timeout(1);
  http.set_read_timeout(5);
  http.set_write_timeout(5);
  http.set_payload_max_length(64 * 1024);

  http.Get("/metrics", [&metrics](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics.registry.Write(), kContentType);
  });
  http.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\n", "text/plain; charset=utf-8");
  });
  http.Get("/readyz", [](const httplib::Request&, httplib::Response& res) {
    if (Ready()) {
      res.set_content("ready\n", "text/plain; charset=utf-8");
    } else {
      res.status = 503;
      res.set_content("not ready\n", "text/plain; charset=utf-8");
    }
  });
  auto other_method = [](const httplib::Request& req, httplib::Response& res) {
    if (IsEndpoint(req.path)) {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
    } else {
      res.status = 404;
    }
  };
  http.Post(".*", other_method);
  http.Put(".*", other_method);
  http.Patch(".*", other_method);
  http.Delete(".*", other_method);
  http.Options(".*", other_method);

  const std::string host = address.host.empty() ? "0.0.0.0" : address.host;
  int port = address.port;
  errno = 0;
  if (port == 0) {
    port = http.bind_to_any_port(host);
    if (port < 0) port = -1;
  } else if (!http.bind_to_port(host, port)) {
    port = -1;
  }
  if (port < 0) {
    const int err = errno;
    return Error("cannot listen on " + host + ":" + std::to_string(address.port) +
                 (err != 0 ? std::string(": ") + std::strerror(err) : ""));
  }
  s->bound_ =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  s->listener_ = std::thread([&http] { http.listen_after_bind(); });
  return s;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (http_) http_->stop();
  if (listener_.joinable()) listener_.join();
}

}  // namespace quillet::metrics
