// Names that a server hands out (Vault LIST keys, Rancher "name" members)
// and that become parts of request paths and keys. A name is accepted only
// when it is one path segment, so that joining it to a path stays below
// that path: never empty, ".", "..", nor containing "/".
#pragma once

#include <string>
#include <string_view>

#include "log/log.h"
#include "util/gofmt.h"

namespace quillet::backends {

inline bool IsPathSegment(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The warning for a name that is skipped: the name itself, never a value.
inline void WarnNotPathSegment(const std::string& name, const std::string& under) {
  log::Warning("skipping " + util::Quote(name) + " under '" + under +
               "': not a single path segment");
}

}  // namespace quillet::backends
