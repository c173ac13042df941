#include "backends/redis/subscription.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"

namespace quillet::backends::redis {
namespace {

// The write operations whose notifications wake a watch.
bool IsWatchedOperation(std::string_view op) {
  static const char* const kOps[] = {"del",    "append",  "rename_from",  "rename_to",
                                     "expire", "set",     "incrby",       "incrbyfloat",
                                     "hset",   "hincrby", "hincrbyfloat", "hdel"};
  for (const char* o : kOps) {
    if (op == o) return true;
  }
  return false;
}

bool IsText(const redisReply* r) {
  return r != nullptr && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS);
}

}  // namespace

Subscription::Subscription(Connection conn, SubscriptionListener* listener)
    : context_(std::move(conn.context)), database_(conn.database), listener_(listener) {
  wakeFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  receiver_ = std::thread([this] { Receive(); });
}

Subscription::~Subscription() {
  Wake();
  Join();
}

void Subscription::Join() {
  if (receiver_.joinable()) receiver_.join();
}

void Subscription::Wake() {
  if (!wakeFd_) return;
  uint64_t one = 1;
  ssize_t n = write(wakeFd_.get(), &one, sizeof one);
  (void)n;
}

Error Subscription::Send(const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> argvlen;
  for (auto a : args) {
    argv.push_back(a.data());
    argvlen.push_back(a.size());
  }
  char* cmd = nullptr;
  int len =
      redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), argv.data(), argvlen.data());
  if (len < 0) return Error("cannot format redis command");
  std::lock_guard lock(writeMu_);
  Error err;
  if (context_ == nullptr) {
    err = Error("redis subscription connection closed");
  } else {
    for (int off = 0; off < len;) {
      ssize_t n = write(context_->fd, cmd + off, len - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = Error(std::string("write to redis: ") + std::strerror(errno));
        break;
      }
      off += static_cast<int>(n);
    }
  }
  redisFreeCommand(cmd);
  return err;
}

void Subscription::Receive() {
  // Only this thread touches the reader; Send writes the socket directly and
  // never the context's buffers, so the two need no common lock.
  redisContext* c = context_.get();
  for (;;) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(c, &raw) != REDIS_OK) {
      End(Error(c->errstr));
      break;
    }
    if (raw != nullptr) {
      Reply reply(static_cast<redisReply*>(raw));
      if (!Handle(reply.get())) break;
      continue;
    }
    pollfd fds[2] = {{c->fd, POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      End(Error(std::string("poll: ") + std::strerror(errno)));
      break;
    }
    if (fds[1].revents != 0) break;  // the owner stops us
    if (redisBufferRead(c) != REDIS_OK) {
      End(Error(c->errstr));
      break;
    }
  }
  finished_.store(true);
}

bool Subscription::Handle(const redisReply* r) {
  if (r->type == REDIS_REPLY_ERROR) {
    End(Error(ReplyText(r)));
    return false;
  }
  if (r->type != REDIS_REPLY_ARRAY || r->elements < 3 || !IsText(r->element[0])) {
    End(Error("unexpected reply on the redis subscription connection"));
    return false;
  }
  std::string kind = ReplyText(r->element[0]);
  if (kind == "subscribe" || kind == "psubscribe" || kind == "unsubscribe" ||
      kind == "punsubscribe") {
    long long count = r->element[2]->type == REDIS_REPLY_INTEGER ? r->element[2]->integer : -1;
    log::Debug("Redis Subscription: " + kind + " " + ReplyText(r->element[1]) + " " +
               std::to_string(count) + "\n");
    if (count == 0) {
      End(Error::None());
      return false;
    }
    if (kind == "psubscribe") listener_->OnSubscribed(this, ReplyText(r->element[1]));
    return true;
  }
  if (kind == "pmessage" && r->elements >= 4) {
    std::string channel = ReplyText(r->element[2]);
    std::string payload = ReplyText(r->element[3]);
    log::Debug("Redis Message: " + channel + " " + payload + "\n");
    if (IsWatchedOperation(payload)) listener_->OnSubscriptionChange(ReplyText(r->element[1]));
    return true;
  }
  return true;  // plain messages and anything else are not ours
}

void Subscription::End(const Error& err) {
  if (!err.ok()) log::Debug("Redis error: " + err.message() + "\n");
  {
    std::lock_guard lock(writeMu_);
    context_.reset();
  }
  listener_->OnSubscriptionEnd(this, err);
}

}  // namespace quillet::backends::redis
