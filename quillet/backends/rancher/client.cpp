#include "backends/rancher/client.h"

#include <thread>

#include "backends/path_segment.h"
#include "log/log.h"
#include "util/floatfmt.h"
#include "util/gofmt.h"

namespace quillet::backends::rancher {

NewResult NewRancherClient(const std::vector<std::string>& nodes, const Settings& settings) {
  std::string url = "http://" + (nodes.empty() ? settings.defaultHost : nodes.front());
  log::Info("Using Rancher Metadata URL: " + url);
  net::HttpClientOptions options;
  options.timeout = settings.requestTimeout;
  auto http = net::HttpClient::New(std::move(options));
  if (!http.ok()) return {nullptr, http.error()};
  auto client = std::make_unique<Client>(std::move(url), std::move(*http), settings);
  Error err = client->testConnection();
  return {std::move(client), std::move(err)};
}

Result<std::string> Client::makeMetaDataRequest(const std::string& path, std::stop_token stop,
                                                std::chrono::milliseconds timeout,
                                                net::HttpFailure* failure) {
  net::HttpRequest request;
  request.url = url_ + path;
  request.headers.emplace_back("Accept", "application/json");
  request.timeout = timeout.count() > 0 ? timeout : settings_.requestTimeout;
  auto response = httpClient_->Do(request, stop, failure);
  if (!response.ok()) return response.error();
  return std::move(response->body);
}

Error Client::testConnection() {
  Error last;
  auto sleep = settings_.connectRetryUnit;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto body = makeMetaDataRequest("/");
    if (body.ok()) return Error::None();
    last = body.error();
    std::this_thread::sleep_for(sleep);
    sleep *= 2;
  }
  return last;
}

Result<std::string> Client::waitVersion(const std::string& prefix, const std::string& version,
                                        std::stop_token stop) {
  const std::string path =
      prefix + "/version?wait=true&value=" + net::QueryEscape(version) + "&maxWait=10";
  while (true) {
    net::HttpFailure failure = net::HttpFailure::kNone;
    auto body = makeMetaDataRequest(path, stop, settings_.versionWaitTimeout, &failure);
    if (!body.ok()) {
      if (failure == net::HttpFailure::kTimeout && !stop.stop_requested()) continue;
      return body.error();
    }
    auto doc = net::ParseJson(*body);
    if (!doc.ok()) return doc.error();
    if (!doc->is_string()) return Error("Rancher metadata version is not a JSON text");
    return doc->text();
  }
}

Result<ValueMap> Client::GetValues(const std::vector<std::string>& keys) {
  ValueMap vars;
  for (const std::string& key : keys) {
    auto body = makeMetaDataRequest(key);
    if (!body.ok()) return body.error();
    auto doc = net::ParseJson(*body);
    if (!doc.ok()) return doc.error();
    if (Error err = treeWalk(key, *doc, vars); !err.ok()) return err;
  }
  return vars;
}

Result<uint64_t> Client::WatchPrefix(const std::string& prefix, const std::vector<std::string>&,
                                     uint64_t waitIndex, std::stop_token stop) {
  if (waitIndex == 0) return uint64_t{1};
  std::string version = "init";
  while (true) {
    if (!pacer_.Wait(stop)) return waitIndex;
    auto started = WatchPacer::Clock::now();
    auto next = waitVersion(prefix, version, stop);
    if (stop.stop_requested()) return waitIndex;
    if (!next.ok()) return next.error();
    // The first read ("init") is answered at once by design.
    if (version != "init") {
      pacer_.Answered(WatchPacer::Clock::now() - started, *next != version);
    }
    if (*next == version || version == "init") {
      version = std::move(*next);
      continue;
    }
    return uint64_t{1};
  }
}

Error treeWalk(const std::string& root, const net::JsonValue& node, ValueMap& vars) {
  switch (node.kind()) {
    case net::JsonValue::Kind::kNull:
      vars[root] = "null";
      return Error::None();
    case net::JsonValue::Kind::kBool:
      vars[root] = node.boolean() ? "true" : "false";
      return Error::None();
    case net::JsonValue::Kind::kNumber: {
      auto d = net::NumberAsDouble(node);
      if (!d.ok()) return d.error();
      vars[root] = util::FormatFloatPlain(*d);
      return Error::None();
    }
    case net::JsonValue::Kind::kString:
      vars[root] = node.text();
      return Error::None();
    case net::JsonValue::Kind::kObject:
      for (const auto& [name, member] : node.members()) {
        if (!IsPathSegment(name)) {
          WarnNotPathSegment(name, root);
          continue;
        }
        if (Error err = treeWalk(root + "/" + name, member, vars); !err.ok()) return err;
      }
      return Error::None();
    case net::JsonValue::Kind::kArray:
      for (size_t i = 0; i < node.items().size(); ++i) {
        const net::JsonValue& item = node.items()[i];
        const net::JsonValue* name = item.Find("name");
        std::string element = name && name->is_string() ? name->text() : std::to_string(i);
        if (!IsPathSegment(element)) {
          WarnNotPathSegment(element, root);
          continue;
        }
        if (Error err = treeWalk(root + "/" + element, item, vars); !err.ok()) return err;
      }
      return Error::None();
  }
  return Error::None();
}

}  // namespace quillet::backends::rancher
