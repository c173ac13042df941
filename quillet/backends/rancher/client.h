// The Rancher metadata backend ("rancher"): values from the Rancher
// metadata service over plain HTTP.
//
// Each requested key is fetched as a JSON document from the service (GET of
// the base URL followed by the key, "Accept: application/json") and flattened
// into slash paths; in lists, an object's "name" member stands in for its
// position. Changes are seen through the service's version resource, polled
// with a server-side wait of up to 10 s.
//
// Thread-safe: the HTTP client is shared; every WatchPrefix call runs its own
// version wait.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backends/store_client.h"
#include "backends/watch_pacer.h"
#include "net/http.h"
#include "net/json.h"

namespace quillet::backends::rancher {

struct Settings {
  // The metadata service's conventional host name, used when no backend
  // node is configured.
  std::string defaultHost = "rancher-metadata";
  // testConnection sleeps 1, 2, 4, 8 and 16 times this after its failures.
  std::chrono::milliseconds connectRetryUnit{std::chrono::seconds(1)};
  // A version wait that has not been answered in this time (the service
  // answers within 10 s) counts as timed out and is sent again.
  std::chrono::milliseconds versionWaitTimeout{std::chrono::seconds(30)};
  // Every other request (the connection test, the data requests) fails
  // when it has not been answered in this time.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
  // Pacing of version waits that the service answers at once.
  WatchPacing pacing;
};

class Client : public StoreClient {
 public:
  Client(std::string url, std::shared_ptr<net::HttpClient> httpClient, Settings settings)
      : url_(std::move(url)),
        httpClient_(std::move(httpClient)),
        settings_(std::move(settings)),
        pacer_(settings_.pacing) {}

  Result<ValueMap> GetValues(const std::vector<std::string>& keys) override;
  // Returns 1 at once for waitIndex 0; otherwise 1 after the service's
  // version has changed. keys is not used. A stop request returns waitIndex.
  // Version waits that the service answers at once (it ignores the wait)
  // are paced by one WatchPacer shared by every watch, since the version is
  // global to the service.
  Result<uint64_t> WatchPrefix(const std::string& prefix, const std::vector<std::string>& keys,
                               uint64_t waitIndex, std::stop_token stop) override;

  // The body of GET url + path, whatever the status code. A zero timeout
  // means requestTimeout.
  Result<std::string> makeMetaDataRequest(const std::string& path, std::stop_token stop = {},
                                          std::chrono::milliseconds timeout = {},
                                          net::HttpFailure* failure = nullptr);
  // Requests "/" until it answers: five tries with sleeps of 1, 2, 4, 8 and
  // 16 units after the failures, then the last error.
  Error testConnection();
  // The service's version once it differs from version (or its wait ran
  // out). Time-outs are retried; on a decoding failure the given version
  // comes back together with the error.
  Result<std::string> waitVersion(const std::string& prefix, const std::string& version,
                                  std::stop_token stop = {});

  const std::string& url() const { return url_; }

 private:
  std::string url_;  // scheme and host, no trailing "/"
  std::shared_ptr<net::HttpClient> httpClient_;
  Settings settings_;
  WatchPacer pacer_;
};

// The client for the first node ("http://" + node), or for the conventional
// host name when there is none. Logs "Using Rancher Metadata URL: " + URL
// and tests the connection; the client is returned even when the test fails,
// together with its error.
struct NewResult {
  std::unique_ptr<Client> client;
  Error error;
};
NewResult NewRancherClient(const std::vector<std::string>& nodes, const Settings& settings = {});

// Flattens node under root into vars: null as "null", booleans as
// "true"/"false", numbers in plain decimal, texts as they are. Joins are plain
// "/" concatenations. A member name or list element "name" is one path
// segment: an empty one, ".", ".." or one with a "/" is skipped, with its
// subtree, after a warning, so that every key stays below root. Fails only
// on a number beyond a double's range.
Error treeWalk(const std::string& root, const net::JsonValue& node, ValueMap& vars);

}  // namespace quillet::backends::rancher
