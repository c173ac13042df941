#include "consul_double.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

namespace testdoubles {
namespace {

std::string Base64(const std::string& in) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += kChars[n >> 18];
    out += kChars[(n >> 12) & 63];
    out += kChars[(n >> 6) & 63];
    out += kChars[n & 63];
  }
  if (i + 1 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16;
    out += kChars[n >> 18];
    out += kChars[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += kChars[n >> 18];
    out += kChars[(n >> 12) & 63];
    out += kChars[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Go-style durations as Consul accepts them: "250ms", "10s", "5m", "1h".
std::chrono::milliseconds ParseWait(const std::string& text) {
  using namespace std::chrono;
  size_t digits = 0;
  while (digits < text.size() && isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0) return minutes(5);
  long n = std::stol(text.substr(0, digits));
  std::string unit = text.substr(digits);
  if (unit == "ms") return milliseconds(n);
  if (unit == "s" || unit.empty()) return seconds(n);
  if (unit == "m") return minutes(n);
  if (unit == "h") return hours(n);
  return minutes(5);
}

}  // namespace

ConsulDouble::ConsulDouble(Options options)
    : options_(std::move(options)),
      served_(options_.tlsCert.empty()
                  ? ServedHttp()
                  : ServedHttp(options_.tlsCert, options_.tlsKey, options_.clientCa)) {
  served_.ServeAtOnce(64);  // tests run many clients and waits at once
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  served_.server().Get(R"(/v1/kv/?(.*))", handler);
  served_.server().Put(R"(/v1/kv/?(.*))", handler);
  served_.server().Delete(R"(/v1/kv/?(.*))", handler);
  served_.Start();
}

ConsulDouble::~ConsulDouble() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  served_.Stop();
}

void ConsulDouble::Put(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  Entry& e = kv_[key];
  ++index_;
  if (e.createIndex == 0) e.createIndex = index_;
  e.modifyIndex = index_;
  e.value = value;
  tombstones_.erase(key);
  changed_.notify_all();
}

void ConsulDouble::PutNoValue(const std::string& key) {
  std::lock_guard lock(mu_);
  Entry& e = kv_[key];
  ++index_;
  if (e.createIndex == 0) e.createIndex = index_;
  e.modifyIndex = index_;
  e.value.reset();
  changed_.notify_all();
}

void ConsulDouble::Delete(const std::string& key) {
  std::lock_guard lock(mu_);
  if (kv_.erase(key) == 0) return;
  tombstones_[key] = ++index_;
  changed_.notify_all();
}

uint64_t ConsulDouble::Index() const {
  std::lock_guard lock(mu_);
  return index_;
}

void ConsulDouble::FailWith(int status) {
  std::lock_guard lock(mu_);
  failStatus_ = status;
}

std::vector<std::string> ConsulDouble::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int ConsulDouble::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

int ConsulDouble::Queries(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = queries_.find(key);
  return it == queries_.end() ? 0 : it->second;
}

int ConsulDouble::BlockingQueries(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = blockingQueries_.find(key);
  return it == blockingQueries_.end() ? 0 : it->second;
}

// The index Consul reports for a read: the highest modify index among the
// keys read (deletions included), or the store's index when there are none.
uint64_t ConsulDouble::PrefixIndexLocked(const std::string& prefix, bool recurse) const {
  uint64_t best = 0;
  auto consider = [&](const std::string& key, uint64_t index) {
    bool match = recurse ? key.compare(0, prefix.size(), prefix) == 0 : key == prefix;
    if (match) best = std::max(best, index);
  };
  for (const auto& [k, e] : kv_) consider(k, e.modifyIndex);
  for (const auto& [k, i] : tombstones_) consider(k, i);
  return best == 0 ? index_ : best;
}

void ConsulDouble::AnswerBlockingAtOnce(Instant how) {
  std::lock_guard lock(mu_);
  instant_ = how;
}

void ConsulDouble::Serve(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(mu_);
  std::string target = req.method + " " + req.path;
  if (!req.params.empty()) {
    std::string query;
    for (const auto& [k, v] : req.params) query += (query.empty() ? "?" : "&") + k + "=" + v;
    target += query;
  }
  requests_.push_back(target);
  if (req.method == "GET") {
    ++queries_[req.matches[1]];
    if (req.has_param("index") && req.get_param_value("index") != "0") {
      ++blockingQueries_[req.matches[1]];
    }
  }

  if (!options_.basicUser.empty()) {
    std::string want = "Basic " + Base64(options_.basicUser + ":" + options_.basicPassword);
    if (req.get_header_value("Authorization") != want) {
      res.status = 401;
      return;
    }
  }
  if (!options_.aclToken.empty() && req.get_header_value("X-Consul-Token") != options_.aclToken) {
    res.status = 403;
    res.set_content("Permission denied", "text/plain");
    return;
  }
  if (failStatus_ != 0) {
    res.status = failStatus_;
    return;
  }

  const std::string key = req.matches[1];
  const bool recurse = req.has_param("recurse");
  if (req.method == "PUT") {
    lock.unlock();
    Put(key, req.body);
    res.set_content("true", "application/json");
    return;
  }
  if (req.method == "DELETE") {
    if (recurse) {
      for (auto it = kv_.lower_bound(key); it != kv_.end() && it->first.rfind(key, 0) == 0;) {
        tombstones_[it->first] = ++index_;
        it = kv_.erase(it);
      }
      changed_.notify_all();
    } else {
      lock.unlock();
      Delete(key);
    }
    res.set_content("true", "application/json");
    return;
  }

  uint64_t wantIndex = 0;
  if (req.has_param("index")) {
    try {
      wantIndex = std::stoull(req.get_param_value("index"));
    } catch (const std::exception&) {
      res.status = 400;
      res.set_content("Invalid index", "text/plain");
      return;
    }
  }
  if (wantIndex > 0 && instant_ != Instant::kOff) {
    switch (instant_) {
      case Instant::kSameIndex:
        res.set_header("X-Consul-Index", std::to_string(wantIndex));
        break;
      case Instant::kZeroIndex:
        res.set_header("X-Consul-Index", "0");
        break;
      case Instant::kLowerIndex:
        res.set_header("X-Consul-Index", std::to_string(wantIndex - 1));
        break;
      default:
        break;
    }
    res.set_content("[]", "application/json");
    return;
  }
  if (wantIndex > 0) {
    auto wait = std::min<std::chrono::milliseconds>(
        req.has_param("wait") ? ParseWait(req.get_param_value("wait")) : std::chrono::minutes(5),
        std::chrono::minutes(10));
    auto deadline = std::chrono::steady_clock::now() + wait;
    ++waiting_;
    changed_.wait_until(lock, deadline,
                        [&] { return stopping_ || PrefixIndexLocked(key, recurse) > wantIndex; });
    --waiting_;
  }

  nlohmann::json list = nlohmann::json::array();
  for (auto it = kv_.lower_bound(key); it != kv_.end(); ++it) {
    if (recurse ? it->first.rfind(key, 0) != 0 : it->first != key) {
      if (it->first.rfind(key, 0) != 0) break;
      continue;
    }
    const Entry& e = it->second;
    list.push_back({{"LockIndex", 0},
                    {"Key", it->first},
                    {"Flags", 0},
                    {"Value", e.value ? nlohmann::json(Base64(*e.value)) : nlohmann::json()},
                    {"CreateIndex", e.createIndex},
                    {"ModifyIndex", e.modifyIndex}});
  }
  res.set_header("X-Consul-Index", std::to_string(PrefixIndexLocked(key, recurse)));
  res.set_header("X-Consul-Knownleader", "true");
  res.set_header("X-Consul-Lastcontact", "0");
  if (list.empty()) {
    res.status = 404;
    return;
  }
  res.set_content(list.dump(), "application/json");
}

}  // namespace testdoubles
