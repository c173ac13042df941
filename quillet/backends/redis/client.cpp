#include "backends/redis/client.h"

#include <algorithm>
#include <charconv>

#include "backends/key_map_log.h"
#include "backends/redis/subscription.h"
#include "log/log.h"
#include "util/gofmt.h"
#include "util/strings.h"

namespace quillet::backends::redis {
namespace {

// The text matched literally in a Redis glob pattern.
std::string EscapeGlob(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  return util::Join(util::Split(s, from), to);
}

bool ParseCursor(const redisReply* r, uint64_t* cursor) {
  if (r == nullptr || r->type != REDIS_REPLY_STRING) return false;
  auto [end, ec] = std::from_chars(r->str, r->str + r->len, *cursor);
  return ec == std::errc() && end == r->str + r->len;
}

// A SCAN or HSCAN answer: the next cursor and a list of entries.
Result<const redisReply*> ScanPage(const redisReply* r, const char* command, uint64_t* cursor) {
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || !ParseCursor(r->element[0], cursor) ||
      r->element[1]->type != REDIS_REPLY_ARRAY) {
    return Error(std::string("unexpected reply to ") + command);
  }
  return r->element[1];
}

std::string DescribeReply(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_NIL:
      return "empty reply";
    case REDIS_REPLY_INTEGER:
      return "integer " + std::to_string(r->integer);
    case REDIS_REPLY_ARRAY:
      return "array";
    default:
      return util::Quote(ReplyText(r));
  }
}

}  // namespace

// The receiver thread reports through this adapter, so that the Client's
// listener methods stay private.
class ClientListener : public SubscriptionListener {
 public:
  explicit ClientListener(Client* c) : c_(c) {}
  void OnSubscriptionChange(const std::string& pattern) override;
  void OnSubscribed(Subscription* s, const std::string& pattern) override;
  void OnSubscriptionEnd(Subscription* s, const Error& err) override;

 private:
  Client* c_;
};

NewResult NewRedisClient(const std::vector<std::string>& machines, const std::string& password,
                         const std::string& separator) {
  std::string sep = separator.empty() ? "/" : separator;
  log::Debug("Redis Separator: " + util::Quote(sep));
  NewResult r;
  r.client.reset(new Client(machines, password, sep));
  auto conn = tryConnect(machines, password, true);
  if (!conn.ok()) {
    r.err = conn.error();
    return r;
  }
  r.client->client_ = std::move(conn->context);
  return r;
}

Client::Client(std::vector<std::string> machines, std::string password, std::string separator)
    : machines_(std::move(machines)),
      password_(std::move(password)),
      separator_(std::move(separator)),
      listener_(std::make_unique<ClientListener>(this)) {}

Client::~Client() {
  std::vector<std::unique_ptr<Subscription>> subs;
  {
    std::lock_guard lock(watchMu_);
    if (psc_) subs.push_back(std::move(psc_));
    for (auto& s : retired_) subs.push_back(std::move(s));
    retired_.clear();
  }
  for (auto& s : subs) s->Wake();
  subs.clear();  // joins every receiver
}

std::string Client::transform(std::string_view key) const {
  if (separator_ == "/") return std::string(key);
  if (!key.empty() && key[0] == '/') key.remove_prefix(1);
  return ReplaceAll(key, "/", separator_);
}

std::string Client::clean(std::string_view key) const {
  std::string k(key);
  if (k.empty() || k[0] != '/') k.insert(0, "/");
  return ReplaceAll(k, separator_, "/");
}

Result<redisContext*> Client::connectedClient() {
  if (client_) {
    log::Debug("Testing existing redis connection.");
    auto pong = Command(client_.get(), {"PING"});
    Error err;
    if (!pong.ok()) {
      err = pong.error();
    } else if ((*pong)->type != REDIS_REPLY_STATUS || ReplyText(pong->get()) != "PONG") {
      err = Error("unexpected answer to PING: " + DescribeReply(pong->get()));
    }
    if (!err.ok()) {
      log::Error("Existing redis connection no longer usable. Will try to re-establish. Error: " +
                 err.message());
      client_.reset();
    }
  }
  if (!client_) {
    auto conn = tryConnect(machines_, password_, true);
    if (!conn.ok()) return conn.error();
    client_ = std::move(conn->context);
  }
  return client_.get();
}

Result<ValueMap> Client::GetValues(const std::vector<std::string>& keys) {
  std::lock_guard lock(cmdMu_);
  auto conn = connectedClient();
  if (!conn.ok()) return conn.error();
  redisContext* c = *conn;

  ValueMap vars;
  for (const auto& requested : keys) {
    std::string path = ReplaceAll(requested, "/*", "");
    std::string name = transform(path);
    auto type = Command(c, {"TYPE", name});
    if (!type.ok()) return type.error();
    std::string kind = ReplyText(type->get());

    if (kind == "string") {
      auto value = Command(c, {"GET", name});
      if (!value.ok()) return value.error();
      if ((*value)->type == REDIS_REPLY_STRING) vars[path] = ReplyText(value->get());
      continue;  // an empty reply: the key went away meanwhile
    }

    if (kind == "hash") {
      uint64_t cursor = 0;
      do {
        std::string cur = std::to_string(cursor);
        auto page = Command(c, {"HSCAN", name, cur, "MATCH", "*", "COUNT", "1000"});
        if (!page.ok()) return page.error();
        auto entries = ScanPage(page->get(), "HSCAN", &cursor);
        if (!entries.ok()) return entries.error();
        const redisReply* list = *entries;
        if (list->elements % 2 != 0) return Error("unexpected reply to HSCAN");
        for (size_t i = 0; i + 1 < list->elements; i += 2) {
          const redisReply* field = list->element[i];
          const redisReply* value = list->element[i + 1];
          if (field->type != REDIS_REPLY_STRING || value->type != REDIS_REPLY_STRING) {
            return Error("HSCAN " + name + ": field or value is not text");
          }
          vars[clean(name + "/" + ReplyText(field))] = ReplyText(value);
        }
      } while (cursor != 0);
      continue;
    }

    // Anything else is a folder: every string key below it.
    std::string pattern = path == "/" ? "*" : name + separator_ + "*";
    uint64_t cursor = 0;
    do {
      std::string cur = std::to_string(cursor);
      auto page = Command(c, {"SCAN", cur, "MATCH", pattern, "COUNT", "1000"});
      if (!page.ok()) return page.error();
      auto entries = ScanPage(page->get(), "SCAN", &cursor);
      if (!entries.ok()) return entries.error();
      for (size_t i = 0; i < (*entries)->elements; ++i) {
        const redisReply* key = (*entries)->element[i];
        if (key->type != REDIS_REPLY_STRING) continue;
        std::string keyName = ReplyText(key);
        auto value = Command(c, {"GET", keyName});
        // Hashes, lists and keys that went away meanwhile are skipped.
        if (!value.ok() || (*value)->type != REDIS_REPLY_STRING) {
          if (!value.ok() && c->err != 0) return value.error();
          continue;
        }
        vars[clean(keyName)] = ReplyText(value->get());
      }
    } while (cursor != 0);
  }

  LogKeyMap(vars);
  return vars;
}

Result<uint64_t> Client::WatchPrefix(const std::string& prefix,
                                     const std::vector<std::string>& keys, uint64_t waitIndex,
                                     std::stop_token stop) {
  if (waitIndex == 0) return uint64_t{1};

  std::unique_lock lock(watchMu_);
  reapRetired();
  if (!psc_) {
    // Receiving blocks until the server sends, so no read time-out here.
    auto conn = tryConnect(machines_, password_, false);
    if (!conn.ok()) return conn.error();
    psc_ = std::make_unique<Subscription>(std::move(*conn), listener_.get());
  }
  std::string pattern = "__keyspace@" + std::to_string(psc_->database()) +
                        "__:" + EscapeGlob(transform(prefix)) + "*";
  // The server reports changes of a pattern only from its confirmation on,
  // and every waiting resource read its values before that: the first wait
  // on the prefix, and every wait after the subscription connection was lost
  // (changes made meanwhile were never reported). So each confirmation counts
  // as a change of its pattern (onSubscribed), and every call waiting on the
  // pattern, or coming later with an older index, returns and reads again.
  if (psc_->patterns.count(pattern) == 0) {
    if (Error err = psc_->Send({"PSUBSCRIBE", pattern}); !err.ok()) {
      retire(true);
      return err;
    }
    psc_->patterns.insert(pattern);
  }
  Subscription* const subscription = psc_.get();

  const uint64_t ends = ends_;
  ++waiters_;
  bool woken = watchCv_.wait(lock, stop, [&] {
    if (ends_ != ends || psc_.get() != subscription) return true;
    return lastChange_[pattern] > waitIndex;
  });
  --waiters_;
  if (!woken) {
    // Stopped: end the subscription when nobody else waits on it.
    if (waiters_ == 0 && psc_) {
      psc_->Send({"PUNSUBSCRIBE"});
      retire(false);
    }
    return waitIndex;
  }
  if (lastChange_[pattern] > waitIndex) return lastChange_[pattern];
  if (ends_ != ends && !endErr_.ok()) return endErr_;
  return uint64_t{0};
}

void Client::retire(bool wake) {
  if (!psc_) return;
  if (wake) psc_->Wake();
  retired_.push_back(std::move(psc_));
}

void Client::reapRetired() {
  for (auto it = retired_.begin(); it != retired_.end();) {
    if ((*it)->finished()) {
      (*it)->Join();
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

void Client::onChange(const std::string& pattern) {
  {
    std::lock_guard lock(watchMu_);
    lastChange_[pattern] = ++sequence_;
  }
  watchCv_.notify_all();
}

void Client::onSubscribed(Subscription* s, const std::string& pattern) {
  {
    std::lock_guard lock(watchMu_);
    if (psc_.get() != s) return;
    lastChange_[pattern] = ++sequence_;
  }
  watchCv_.notify_all();
}

void Client::onEnd(Subscription* s, const Error& err) {
  {
    std::lock_guard lock(watchMu_);
    if (psc_.get() != s) return;  // already retired: nobody relies on it
    ++ends_;
    endErr_ = err;
    retire(false);
  }
  watchCv_.notify_all();
}

void ClientListener::OnSubscriptionChange(const std::string& pattern) { c_->onChange(pattern); }

void ClientListener::OnSubscribed(Subscription* s, const std::string& pattern) {
  c_->onSubscribed(s, pattern);
}

void ClientListener::OnSubscriptionEnd(Subscription* s, const Error& err) { c_->onEnd(s, err); }

}  // namespace quillet::backends::redis
