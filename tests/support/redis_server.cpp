#include "redis_server.h"

#include <hiredis/hiredis.h>

#include <stdexcept>

namespace testsupport {
namespace {

std::string ReplyToText(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_NIL:
      return "";
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (size_t i = 0; i < r->elements; ++i) {
        if (i > 0) out += ",";
        out += ReplyToText(r->element[i]);
      }
      return out;
    }
    default:
      return std::string(r->str, r->len);
  }
}

}  // namespace

RedisServer::RedisServer(RedisOptions options) : options_(std::move(options)), port_(FreePort()) {
  std::string conf = "port " + std::to_string(port_) +
                     "\n"
                     "bind 127.0.0.1\n"
                     "save \"\"\n"
                     "appendonly no\n"
                     "daemonize no\n"
                     "dir " +
                     dir_.path() + "\n" + "unixsocket " + socket_path() + "\n" +
                     "unixsocketperm 700\n";
  if (!options_.notifyKeyspaceEvents.empty()) {
    conf += "notify-keyspace-events " + options_.notifyKeyspaceEvents + "\n";
  }
  if (!options_.password.empty()) conf += "requirepass " + options_.password + "\n";
  WriteFile(dir_.Join("redis.conf"), conf);
  Start();
}

RedisServer::~RedisServer() { Stop(); }

void RedisServer::Stop() { process_.reset(); }

void RedisServer::Start() {
  Stop();
  process_ = std::make_unique<Subprocess>(
      std::vector<std::string>{"/usr/bin/redis-server", dir_.Join("redis.conf")});
  bool up = Eventually(
      [&] {
        if (!WaitForPort(port_, std::chrono::milliseconds(100))) return false;
        try {
          return Do({"PING"}) == "PONG";
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(10));
  if (!up) {
    throw std::runtime_error("redis-server did not start: " + process_->Stdout() +
                             process_->Stderr());
  }
}

std::string RedisServer::Do(const std::vector<std::string>& args, int db) {
  timeval tv = {2, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
  if (c == nullptr || c->err != 0) {
    std::string err = c ? c->errstr : "out of memory";
    if (c) redisFree(c);
    throw std::runtime_error("redis connect: " + err);
  }
  redisSetTimeout(c, tv);
  auto run = [&](const std::vector<std::string>& a) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& s : a) {
      argv.push_back(s.data());
      lens.push_back(s.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (r == nullptr) {
      std::string err = c->errstr;
      redisFree(c);
      throw std::runtime_error("redis command: " + err);
    }
    std::string text = ReplyToText(r);
    freeReplyObject(r);
    return text;
  };
  if (!options_.password.empty()) run({"AUTH", options_.password});
  if (db != 0) run({"SELECT", std::to_string(db)});
  std::string out = run(args);
  redisFree(c);
  return out;
}

}  // namespace testsupport
