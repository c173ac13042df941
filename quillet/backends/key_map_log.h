// The debug line that names the keys a backend read.
#pragma once

#include <string>
#include <vector>

#include "backends/store_client.h"
#include "log/log.h"
#include "util/gofmt.h"

namespace quillet::backends {

// "Key Map: []string{...}" at debug level. Values are often secrets: the
// line names the keys only.
inline void LogKeyMap(const ValueMap& vars) {
  if (!log::Enabled(log::kDebug)) return;
  std::vector<std::string> names;
  names.reserve(vars.size());
  for (const auto& [k, v] : vars) names.push_back(k);
  log::Debug("Key Map: " + util::GoStringSlice(names));
}

}  // namespace quillet::backends
