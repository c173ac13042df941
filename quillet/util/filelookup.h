// Recursive lookup of files or directories by name pattern: the walk that
// finds template-resource files and the file backend's YAML/JSON files.
//
// The walk is depth first in ascending byte order of names, the root
// included, and does not descend into symbolic links; matches are resolved
// through their symbolic links. Thread-safe (no shared state).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quillet::util {

// Matches one name against a glob pattern; an error for a malformed pattern.
using NameMatcher = Result<bool> (*)(std::string_view pattern, std::string_view name);

// Paths below root (resolved) whose last segment matches pattern: files when
// dirs is false, directories when it is true. A root that is not a
// directory is returned alone in files mode (the pattern is not applied) and
// gives nothing in directories mode. A directory that cannot be read is
// passed over, as is an entry that vanishes during the walk. Resolution
// failures and a malformed pattern end the walk with that error.
Result<std::vector<std::string>> RecursiveLookup(const std::string& root, std::string_view pattern,
                                                 bool dirs, NameMatcher match);

}  // namespace quillet::util
