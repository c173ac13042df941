// The one gRPC connection of an etcd client: endpoint list, failover,
// keep-alive, TLS and user authentication.
//
// At any moment one endpoint is active and carries every call (reads,
// authentication and the shared watch stream), so the process keeps a single
// TCP connection to the cluster. When a call finds the active endpoint
// unavailable, the caller reports it and the connection moves on to the next
// endpoint in the list. With user authentication on, every call carries the
// current token in the "token" metadata; a rejected token is replaced by
// authenticating again, once for all the callers that saw it rejected.
//
// Thread-safe: all members may be called from any thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backends/etcd/tls.h"
#include "etcdserverpb/rpc.grpc.pb.h"
#include "util/result.h"

namespace quillet::backends::etcd {

// gRPC deadlines are wall-clock time points.
using Clock = std::chrono::system_clock;

// One configured node: where gRPC dials and whether the scheme asks for TLS.
struct Endpoint {
  std::string target;          // gRPC target: "host:port" or "unix:/path"
  bool secure_scheme = false;  // https:// or unixs://
};

// Parses "http://host:port", "https://host:port", "host:port",
// "unix:///path" and "unixs:///path".
Result<Endpoint> ParseEndpoint(std::string_view node);

// The range end that makes a range read cover every key beginning with key.
std::string PrefixRangeEnd(std::string_view key);

// The processors gRPC sizes its thread pools for (grpc_threads.cpp): two,
// whatever the machine has. Calling it links that choice in.
unsigned GrpcProcessors();

// A gRPC status as error text: server errors keep etcd's own message.
std::string StatusText(const grpc::Status& status);

// True for the errors with which etcd rejects a missing, expired or stale
// token; the cure is a fresh token.
bool IsTokenRejected(const grpc::Status& status);
bool IsTokenRejected(std::string_view message);

struct ConnectionOptions {
  std::vector<Endpoint> endpoints;
  TlsSettings tls;
  bool basic_auth = false;
  std::string username;
  std::string password;
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds keepalive_time{10000};
  std::chrono::milliseconds keepalive_timeout{3000};
};

class Connection {
 public:
  // The active endpoint's channel and stubs. generation tells reports about
  // an endpoint that has already been left behind from fresh ones.
  struct Link {
    uint64_t generation = 0;
    size_t endpoint = 0;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<etcdserverpb::KV::Stub> kv;
    std::unique_ptr<etcdserverpb::Watch::Stub> watch;
    std::unique_ptr<etcdserverpb::Auth::Stub> auth;
  };

  // Connects to the first endpoint that answers within the dial time-out,
  // then authenticates when user authentication is on.
  static Result<std::unique_ptr<Connection>> Dial(ConnectionOptions options);

  std::shared_ptr<const Link> Current() const;

  // The active endpoint failed a call: move to the next one (with a single
  // endpoint, to a fresh channel to it). Ignored when generation is no
  // longer the active one.
  void ReportFailure(uint64_t generation);

  // The token to send ("" without user authentication).
  std::string Token() const;
  // Adds the token metadata to a call's context.
  void Authorize(grpc::ClientContext* context, const std::string& token) const;
  // Replaces rejected_token with a fresh one, unless another caller already
  // did. Returns the authentication error, if any.
  Error Reauthenticate(const std::string& rejected_token, Clock::time_point deadline);

  // Runs one unary call until deadline, moving to other endpoints when the
  // active one is unavailable and authenticating again when the token is
  // rejected. call fills the response and returns the call's status.
  grpc::Status Invoke(Clock::time_point deadline,
                      const std::function<grpc::Status(const Link&, grpc::ClientContext*)>& call);

  bool basic_auth() const { return options_.basic_auth; }
  size_t endpoint_count() const { return options_.endpoints.size(); }

 private:
  explicit Connection(ConnectionOptions options);
  std::shared_ptr<grpc::Channel> MakeChannel(size_t endpoint) const;
  std::shared_ptr<Link> MakeLink(size_t endpoint, std::shared_ptr<grpc::Channel> channel);
  grpc::Status Authenticate(Clock::time_point deadline, std::string* token);

  const ConnectionOptions options_;
  std::shared_ptr<grpc::ChannelCredentials> secureCreds_;  // null without TLS material

  mutable std::mutex mu_;  // guards link_, nextGeneration_, token_
  std::shared_ptr<const Link> link_;
  uint64_t nextGeneration_ = 1;
  std::string token_;

  std::mutex authMu_;  // one authentication at a time
};

}  // namespace quillet::backends::etcd
