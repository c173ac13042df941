/*
 * Answers metadata requests over HTTP from state that tests change while it runs. Each GET enters
 * through one catch-all route, is recorded, and is then answered from a fixed raw answer, the
 * version logic or a walk of the JSON document, in that order. The setters, the request handlers
 * and the delayed sending of bytes share mu_, and sleeping handlers wait on changed_, which
 * releases the lock so that setters can still get in.
 */
#include "rancher_double.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

namespace testdoubles {

RancherDouble::RancherDouble() {
  served_.server().Get(
      R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
  served_.Start();
}

// Sleeping handlers must see stopping_ before the server is stopped, or they would sleep out their
// full time. The lock is released first because they need it to wake.
RancherDouble::~RancherDouble() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  served_.Stop();
}

void RancherDouble::SetDocument(const std::string& json) {
  std::lock_guard lock(mu_);
  document_ = json;
}

// Notifying with an unchanged version is harmless: waiters compare the value and go back to sleep.
void RancherDouble::SetVersion(const std::string& version) {
  std::lock_guard lock(mu_);
  version_ = version;
  changed_.notify_all();
}

void RancherDouble::SetRaw(const std::string& path, int status, const std::string& body,
                           const std::string& contentType) {
  std::lock_guard lock(mu_);
  raw_[path] = {status, body, contentType};
}

void RancherDouble::HangVersionWaits(int n, std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  hangs_ = n;
  hold_ = hold;
}

void RancherDouble::IgnoreVersionWaits() {
  std::lock_guard lock(mu_);
  ignoreWaits_ = true;
}

void RancherDouble::SlowJsonAnswers(std::chrono::milliseconds perByte,
                                    std::chrono::milliseconds atMost) {
  std::lock_guard lock(mu_);
  perByte_ = perByte;
  atMost_ = atMost;
}

std::vector<RancherDouble::Request> RancherDouble::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Counts version requests inside ServeVersion, hung ones included, so a test can wait until a
// client is really blocked before it calls SetVersion.
int RancherDouble::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void RancherDouble::Serve(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(mu_);
  std::string target = req.path;
  if (!req.params.empty()) {
    std::string query;
    // The parameters are kept sorted by name, so the recorded target doesn't show the order in
    // which the client sent them.
    for (const auto& [k, v] : req.params) query += (query.empty() ? "?" : "&") + k + "=" + v;
    target += query;
  }
  requests_.push_back({target, req.get_header_value("Accept")});

  // The lookup uses the path without its query, so one raw answer covers every query on that path,
  // version requests included.
  if (auto raw = raw_.find(req.path); raw != raw_.end()) {
    res.status = raw->second.status;
    res.set_content(raw->second.body, raw->second.contentType.c_str());
    return;
  }
  // At most one element may precede "version": "/latest/version" matches, while "/a/b/version" is
  // looked up in the document.
  static const std::regex kVersion(R"(^(/[^/]+)?/+version$)");
  if (std::regex_match(req.path, kVersion)) {
    ServeVersion(req, res, lock);
    return;
  }

  // Walk the document along the path's elements.
  nlohmann::json node = nlohmann::json::parse(document_);
  std::string path = req.path;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string element = path.substr(pos, next - pos);
    pos = next + 1;
    if (element.empty()) continue;
    nlohmann::json child;
    bool found = false;
    if (node.is_object() && node.contains(element)) {
      child = node[element];
      found = true;
    } else if (node.is_array()) {
      // The first match wins, so an item named "1" at position 0 hides the item at position 1.
      for (size_t i = 0; i < node.size() && !found; ++i) {
        const auto& item = node[i];
        if ((item.is_object() && item.contains("name") && item["name"] == element) ||
            std::to_string(i) == element) {
          child = item;
          found = true;
        }
      }
    }
    if (!found) {
      res.status = 404;
      res.set_content("Not found", "text/plain");
      return;
    }
    node = child;
  }
  if (req.get_header_value("Accept") == "application/json") {
    if (perByte_.count() == 0) {
      res.set_content(node.dump(), "application/json");
      return;
    }
    // One byte per pause, the rest at once when the answer's time is up.
    auto body = std::make_shared<std::string>(node.dump());
    // The provider runs after Serve has returned, so the body and the progress are shared and mu_
    // can be locked again.
    auto sent = std::make_shared<size_t>(0);
    auto end = std::chrono::steady_clock::now() + atMost_;
    res.set_chunked_content_provider(
        "application/json", [this, body, sent, end](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(mu_);
          // With 1000 ms per byte and 1500 ms at most, one byte goes out after 1 s and the rest at
          // 1.5 s.
          auto next = std::min(end, std::chrono::steady_clock::now() + perByte_);
          if (changed_.wait_until(lock, next, [&] { return stopping_; })) return false;
          size_t n = std::chrono::steady_clock::now() >= end ? body->size() - *sent : 1;
          if (n > 0) sink.write(body->data() + *sent, n);
          *sent += n;
          if (*sent == body->size()) sink.done();
          return true;
        });
    return;
  }
  // {"a":{"b":1},"c":2} lists as "a/" and "c"; a string is sent without quotes.
  std::string text;
  if (node.is_object()) {
    for (auto& [k, v] : node.items()) text += k + (v.is_structured() ? "/" : "") + "\n";
  } else if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i) text += std::to_string(i) + "\n";
  } else {
    text = node.is_string() ? node.get<std::string>() : node.dump();
  }
  res.set_content(text, "text/plain");
}

// The caller must hold the lock; both waits release it while they sleep.
void RancherDouble::ServeVersion(const httplib::Request& req, httplib::Response& res,
                                 std::unique_lock<std::mutex>& lock) {
  ++waiting_;
  if (hangs_ > 0) {
    --hangs_;
    changed_.wait_for(lock, hold_, [&] { return stopping_; });
  }
  if (!ignoreWaits_ && req.get_param_value("wait") == "true" &&
      req.get_param_value("value") == version_) {
    int maxWait = 10;
    if (req.has_param("maxWait")) maxWait = std::stoi(req.get_param_value("maxWait"));
    // The copy lets the wait tell a real change from a spurious wake-up. On a time-out the
    // unchanged version is answered.
    std::string was = version_;
    changed_.wait_for(lock, std::chrono::seconds(maxWait),
                      [&] { return stopping_ || version_ != was; });
  }
  --waiting_;
  res.set_content(nlohmann::json(version_).dump(), "application/json");
}

}  // namespace testdoubles
