// The file backend ("file"): values from local YAML and JSON files.
//
// The configured paths name files or directories; every file found (in a
// directory: at any depth, base name matching the filter) is parsed afresh
// on each GetValues call and flattened into slash-separated key paths with
// text values. WatchPrefix waits for a write, create or remove under the
// configured paths; all calls share the client's one inotify instance (see
// watcher.h) and return the generation of the latest change.
//
// Thread-safe: GetValues keeps no state between calls, and any number of
// WatchPrefix calls may wait at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backends/file/readers.h"
#include "backends/file/watcher.h"
#include "backends/store_client.h"

namespace quillet::backends::file {

class Client : public StoreClient {
 public:
  Client(std::vector<std::string> filepath, std::string filter)
      : filepath_(std::move(filepath)), filter_(std::move(filter)), watcher_(filepath_) {}

  Result<ValueMap> GetValues(const std::vector<std::string>& keys) override;
  // prefix and keys are not used. Index 0 places the watches and returns 1
  // at once; otherwise waits for a change after waitIndex and returns its
  // generation, or waitIndex itself when stop is requested. Fails while a
  // configured directory (or the directory of a configured file) is missing.
  Result<uint64_t> WatchPrefix(const std::string& prefix, const std::vector<std::string>& keys,
                               uint64_t waitIndex, std::stop_token stop) override;

 private:
  std::vector<std::string> filepath_;
  std::string filter_;
  Watcher watcher_;
};

// Parses one file into vars: ".json" as JSON, ".yml", ".yaml" or no
// extension as YAML; anything else fails with
// "Invalid file extentsion. YAML or JSON only.".
Error readFile(const std::string& path, ValueMap& vars);

}  // namespace quillet::backends::file
