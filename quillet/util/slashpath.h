// Slash-separated path helpers with Go's path package semantics. Used for
// key paths and, since the daemon runs on POSIX systems only, file paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillet::util {

// Shortest equivalent path: repeated slashes collapse, "." segments vanish,
// ".." removes the segment before it, a trailing slash goes, "" becomes ".".
std::string CleanPath(std::string_view p);
// Whether CleanPath(p) == p, without making the cleaned copy.
bool IsCleanPath(std::string_view p);
// Joins the non-empty elements with "/" and cleans; all empty gives "".
std::string JoinPath(const std::vector<std::string_view>& elems);
inline std::string JoinPath(std::string_view a, std::string_view b) { return JoinPath({a, b}); }
// Last element: trailing slashes removed; "" gives "."; only slashes give "/".
std::string BasePath(std::string_view p);
// All but the last element, cleaned.
std::string DirPath(std::string_view p);

}  // namespace quillet::util
