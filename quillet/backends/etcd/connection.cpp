#include "backends/etcd/connection.h"

#include <grpc/support/log.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "util/gofmt.h"

namespace quillet::backends::etcd {
namespace {

using std::chrono::milliseconds;

int Millis(milliseconds d) { return static_cast<int>(d.count()); }

// Go's names of the gRPC status codes, as operators see them in etcd tools.
std::string_view CodeName(grpc::StatusCode code) {
  static constexpr std::string_view kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  int i = static_cast<int>(code);
  if (i < 0 || i >= static_cast<int>(std::size(kNames))) return "Unknown";
  return kNames[i];
}

// Waits until the channel is connected. Gives up at the deadline or as soon
// as the connection attempt has failed.
bool WaitReady(grpc::Channel& channel, Clock::time_point deadline) {
  grpc_connectivity_state state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    if (!channel.WaitForStateChange(state, deadline)) return false;
    state = channel.GetState(true);
  }
  return true;
}

std::string JoinTargets(const std::vector<Endpoint>& endpoints) {
  std::string out;
  for (const auto& e : endpoints) {
    if (!out.empty()) out += ", ";
    out += e.target;
  }
  return out;
}

}  // namespace

Result<Endpoint> ParseEndpoint(std::string_view node) {
  auto invalid = [&](std::string_view why) {
    return Error("etcdclient: invalid endpoint " + util::Quote(node) + ": " + std::string(why));
  };
  Endpoint ep;
  std::string_view rest = node;
  size_t sep = node.find("://");
  if (sep != std::string_view::npos) {
    std::string_view scheme = node.substr(0, sep);
    rest = node.substr(sep + 3);
    if (scheme == "unix" || scheme == "unixs") {
      if (rest.empty()) return invalid("missing socket path");
      ep.target = "unix:" + std::string(rest);
      ep.secure_scheme = scheme == "unixs";
      return ep;
    }
    if (scheme == "https") {
      ep.secure_scheme = true;
    } else if (scheme != "http") {
      return invalid("unsupported scheme " + util::Quote(scheme));
    }
    rest = rest.substr(0, rest.find('/'));
  }
  if (rest.empty()) return invalid("missing host");
  size_t colon = rest.rfind(':');
  size_t bracket = rest.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket) ||
      colon + 1 == rest.size()) {
    return invalid("missing port");
  }
  for (char c : rest.substr(colon + 1)) {
    if (c < '0' || c > '9') return invalid("bad port");
  }
  if (colon == 0) return invalid("missing host");
  ep.target = std::string(rest);
  return ep;
}

std::string PrefixRangeEnd(std::string_view key) {
  std::string end(key);
  for (size_t i = end.size(); i-- > 0;) {
    if (static_cast<unsigned char>(end[i]) < 0xff) {
      end[i] = static_cast<char>(static_cast<unsigned char>(end[i]) + 1);
      end.resize(i + 1);
      return end;
    }
  }
  // Every byte is 0xff (or the key is empty): "\0" means "to the end".
  return std::string(1, '\0');
}

std::string StatusText(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::OK:
      return "";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "context deadline exceeded";
    case grpc::StatusCode::CANCELLED:
      return "context canceled";
    default:
      break;
  }
  const std::string& msg = status.error_message();
  if (msg.rfind("etcdserver: ", 0) == 0 || msg.rfind("etcdclient: ", 0) == 0) return msg;
  return "rpc error: code = " + std::string(CodeName(status.error_code())) + " desc = " + msg;
}

bool IsTokenRejected(std::string_view message) {
  // Watch cancel reasons carry the whole gRPC error text.
  if (message.rfind("rpc error: ", 0) == 0) {
    size_t desc = message.find(" desc = ");
    if (desc != std::string_view::npos) message.remove_prefix(desc + 8);
  }
  return message == "etcdserver: invalid auth token" ||
         message == "etcdserver: revision of auth store is old" ||
         message == "etcdserver: user name is empty";
}

bool IsTokenRejected(const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::UNAUTHENTICATED &&
      status.error_code() != grpc::StatusCode::INVALID_ARGUMENT) {
    return false;
  }
  return IsTokenRejected(status.error_message());
}

Connection::Connection(ConnectionOptions options) : options_(std::move(options)) {
  bool any_secure = options_.tls.enabled;
  for (const auto& e : options_.endpoints) any_secure = any_secure || e.secure_scheme;
  if (any_secure) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs =
        options_.tls.root_certs.empty() ? SystemRootCertificates() : options_.tls.root_certs;
    ssl.pem_cert_chain = options_.tls.cert_chain;
    ssl.pem_private_key = options_.tls.private_key;
    secureCreds_ = grpc::SslCredentials(ssl);
  }
}

std::shared_ptr<grpc::Channel> Connection::MakeChannel(size_t endpoint) const {
  static_cast<void>(GrpcProcessors());
  const Endpoint& ep = options_.endpoints[endpoint];
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(options_.keepalive_time));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(options_.keepalive_timeout));
  // etcd only accepts pings while a call is open (the watch stream keeps
  // one open), and never more often than every 5 s.
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS,
              Millis(options_.keepalive_time));
  // A connection attempt is abandoned after the dial time-out; a lost
  // connection is retried at least every second, so a restarted server is
  // found again quickly.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, Millis(options_.dial_timeout));
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(-1);
  bool secure = options_.tls.enabled || ep.secure_scheme;
  auto creds = secure ? secureCreds_ : grpc::InsecureChannelCredentials();
  return grpc::CreateCustomChannel(ep.target, creds, args);
}

std::shared_ptr<Connection::Link> Connection::MakeLink(size_t endpoint,
                                                       std::shared_ptr<grpc::Channel> channel) {
  auto link = std::make_shared<Link>();
  link->generation = nextGeneration_++;
  link->endpoint = endpoint;
  link->channel = std::move(channel);
  link->kv = etcdserverpb::KV::NewStub(link->channel);
  link->watch = etcdserverpb::Watch::NewStub(link->channel);
  link->auth = etcdserverpb::Auth::NewStub(link->channel);
  return link;
}

// gRPC's own diagnostics (failed handshakes, dropped connections) go to the
// daemon's log at debug level instead of straight to standard error: the
// errors that matter reach the operator through the calls that fail.
static void RouteGrpcLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function([](gpr_log_func_args* args) {
      if (log::Enabled(log::kDebug)) log::Debug(std::string("grpc: ") + args->message);
    });
  });
}

Result<std::unique_ptr<Connection>> Connection::Dial(ConnectionOptions options) {
  RouteGrpcLog();
  if (options.endpoints.empty()) return Error("etcdclient: no available endpoints");
  std::unique_ptr<Connection> conn(new Connection(std::move(options)));
  const auto& opts = conn->options_;
  const size_t n = opts.endpoints.size();
  const auto deadline = Clock::now() + opts.dial_timeout;
  // Each endpoint gets a fair share of the time-out, so one that swallows
  // packets does not keep the others from being tried.
  const auto slice = std::max<Clock::duration>(opts.dial_timeout / n, std::chrono::seconds(1));

  std::shared_ptr<grpc::Channel> last;
  for (size_t i = 0;; i = (i + 1) % n) {
    auto now = Clock::now();
    if (now >= deadline) break;
    last = conn->MakeChannel(i);
    if (WaitReady(*last, std::min(deadline, now + slice))) {
      std::lock_guard lock(conn->mu_);
      conn->link_ = conn->MakeLink(i, last);
      break;
    }
    if (i + 1 == n) std::this_thread::sleep_for(milliseconds(100));
  }
  if (!conn->link_) {
    std::string why = "context deadline exceeded";
    if (last) {
      // Ask once more for the reason the connection could not be made.
      auto probe = etcdserverpb::KV::NewStub(last);
      grpc::ClientContext ctx;
      ctx.set_deadline(Clock::now() + milliseconds(500));
      etcdserverpb::RangeRequest req;
      req.set_key("\0", 1);
      req.set_limit(1);
      etcdserverpb::RangeResponse resp;
      grpc::Status s = probe->Range(&ctx, req, &resp);
      if (!s.ok() && s.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) why = StatusText(s);
    }
    return Error("etcdclient: cannot connect to any endpoint (" + JoinTargets(opts.endpoints) +
                 "): " + why);
  }
  if (opts.basic_auth) {
    std::string token;
    grpc::Status s = conn->Authenticate(Clock::now() + opts.dial_timeout, &token);
    if (!s.ok()) return Error(StatusText(s));
    std::lock_guard lock(conn->mu_);
    conn->token_ = std::move(token);
  }
  return conn;
}

std::shared_ptr<const Connection::Link> Connection::Current() const {
  std::lock_guard lock(mu_);
  return link_;
}

void Connection::ReportFailure(uint64_t generation) {
  const size_t n = options_.endpoints.size();
  std::lock_guard lock(mu_);
  if (!link_ || link_->generation != generation) return;
  // A fresh channel also forgets the old one's reconnection back-off, so a
  // lone endpoint that comes back is reached on the next attempt.
  size_t next = (link_->endpoint + 1) % n;
  log::Debug("etcd endpoint " + options_.endpoints[link_->endpoint].target +
             " is unavailable; next attempt goes to " + options_.endpoints[next].target);
  link_ = MakeLink(next, MakeChannel(next));
}

std::string Connection::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

void Connection::Authorize(grpc::ClientContext* context, const std::string& token) const {
  if (!token.empty()) context->AddMetadata("token", token);
}

// Whether a failed call says the endpoint itself is unusable.
static bool EndpointFailed(const grpc::Status& status, const Connection::Link& link) {
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) return true;
  return status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
         link.channel->GetState(false) != GRPC_CHANNEL_READY;
}

grpc::Status Connection::Authenticate(Clock::time_point deadline, std::string* token) {
  const size_t n = options_.endpoints.size();
  for (size_t attempt = 0;; ++attempt) {
    auto link = Current();
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    etcdserverpb::AuthenticateRequest req;
    req.set_name(options_.username);
    req.set_password(options_.password);
    etcdserverpb::AuthenticateResponse resp;
    grpc::Status status = link->auth->Authenticate(&ctx, req, &resp);
    if (status.ok()) {
      *token = resp.token();
      return status;
    }
    if (EndpointFailed(status, *link)) {
      ReportFailure(link->generation);
      if (n > 1 && attempt < 2 * n && Clock::now() < deadline) continue;
    }
    return status;
  }
}

Error Connection::Reauthenticate(const std::string& rejected_token, Clock::time_point deadline) {
  std::lock_guard auth_lock(authMu_);
  {
    std::lock_guard lock(mu_);
    if (token_ != rejected_token) return Error::None();  // already replaced
  }
  std::string token;
  grpc::Status status = Authenticate(deadline, &token);
  if (!status.ok()) return Error(StatusText(status));
  log::Debug("etcd authentication token renewed");
  std::lock_guard lock(mu_);
  token_ = std::move(token);
  return Error::None();
}

grpc::Status Connection::Invoke(
    Clock::time_point deadline,
    const std::function<grpc::Status(const Link&, grpc::ClientContext*)>& call) {
  const size_t n = options_.endpoints.size();
  bool renewed = false;
  for (size_t attempt = 0;; ++attempt) {
    auto link = Current();
    std::string token = Token();
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    Authorize(&ctx, token);
    grpc::Status status = call(*link, &ctx);
    if (status.ok()) return status;
    if (options_.basic_auth && !renewed && IsTokenRejected(status)) {
      renewed = true;
      if (Error e = Reauthenticate(token, deadline); !e.ok()) {
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, e.message());
      }
      continue;
    }
    if (EndpointFailed(status, *link)) {
      ReportFailure(link->generation);
      if (n > 1 && attempt < 2 * n && Clock::now() < deadline) continue;
    }
    return status;
  }
}

}  // namespace quillet::backends::etcd
