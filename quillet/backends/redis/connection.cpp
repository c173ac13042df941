#include "backends/redis/connection.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "log/log.h"

namespace quillet::backends::redis {
namespace {

constexpr timeval kOneSecond = {1, 0};

// Decimal integer with an optional sign, nothing else.
bool ParseInt(std::string_view s, int* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

Error SocketTimeouts(redisContext* c, bool readTimeout) {
  timeval none = {0, 0};
  const timeval& rcv = readTimeout ? kOneSecond : none;
  if (setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) != 0 ||
      setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &kOneSecond, sizeof kOneSecond) != 0) {
    return Error(std::string("setsockopt: ") + std::strerror(errno));
  }
  return Error::None();
}

Result<Context> Dial(const std::string& address) {
  struct stat st;
  Context c;
  std::string network;
  if (stat(address.c_str(), &st) == 0) {
    network = "unix";
    c.reset(redisConnectUnixWithTimeout(address.c_str(), kOneSecond));
  } else {
    network = "tcp";
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
      return Error("dial tcp " + address + ": missing port in address");
    }
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
      return Error("dial tcp " + address + ": too many colons in address");
    }
    int port = 0;
    if (!ParseInt(address.substr(colon + 1), &port) || port < 0 || port > 65535) {
      return Error("dial tcp " + address + ": invalid port");
    }
    c.reset(redisConnectWithTimeout(host.c_str(), port, kOneSecond));
  }
  if (c == nullptr) return Error("dial " + network + " " + address + ": out of memory");
  if (c->err != 0) return Error("dial " + network + " " + address + ": " + c->errstr);
  return c;
}

}  // namespace

Node ParseNode(std::string_view node) {
  Node n{std::string(node), 0};
  size_t slash = node.find('/');
  if (slash == std::string_view::npos) return n;
  int db = 0;
  if (ParseInt(node.substr(slash + 1), &db)) {
    n.address = std::string(node.substr(0, slash));
    n.database = db;
  }
  return n;
}

std::string ReplyText(const redisReply* r) {
  if (r == nullptr || r->str == nullptr) return "";
  return std::string(r->str, r->len);
}

Result<Reply> Command(redisContext* c, const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> argvlen;
  argv.reserve(args.size());
  argvlen.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    argvlen.push_back(a.size());
  }
  Reply reply(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), argvlen.data())));
  if (reply == nullptr) {
    if (c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Error("i/o timeout");
    }
    return Error(c->err != 0 ? std::string(c->errstr) : std::string("no reply"));
  }
  if (reply->type == REDIS_REPLY_ERROR) return Error(ReplyText(reply.get()));
  return reply;
}

Result<Connection> tryConnect(const std::vector<std::string>& machines, const std::string& password,
                              bool readTimeout) {
  Error last("no redis node to connect to");
  for (const auto& machine : machines) {
    Node node = ParseNode(machine);
    log::Debug("Trying to connect to redis node " + node.address);
    auto dialed = Dial(node.address);
    if (!dialed.ok()) {
      last = dialed.error();
      continue;
    }
    Context c = std::move(*dialed);
    if (Error err = SocketTimeouts(c.get(), readTimeout); !err.ok()) {
      last = err;
      continue;
    }
    if (!password.empty()) {
      auto auth = Command(c.get(), {"AUTH", password});
      if (!auth.ok()) {
        last = auth.error();
        continue;
      }
    }
    if (node.database != 0) {
      std::string db = std::to_string(node.database);
      auto sel = Command(c.get(), {"SELECT", db});
      if (!sel.ok()) {
        last = sel.error();
        continue;
      }
    }
    return Connection{std::move(c), node.database};
  }
  return last;
}

}  // namespace quillet::backends::redis
