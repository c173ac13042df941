#include "backends/env/client.h"

#include <algorithm>
#include <map>

#include "backends/key_map_log.h"
#include "util/strings.h"

extern char** environ;

namespace quillet::backends::env {
namespace {

std::string ReplaceAll(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// The environment as name -> value; a later duplicate wins.
std::map<std::string, std::string> Environment() {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return vars;
}

}  // namespace

std::string transform(std::string_view key) {
  if (!key.empty() && key[0] == '/') key.remove_prefix(1);
  return util::ToUpper(ReplaceAll(std::string(key), '/', '_'));
}

std::string clean(std::string_view name) {
  return ReplaceAll(util::ToLower("/" + std::string(name)), '_', '/');
}

Result<ValueMap> Client::GetValues(const std::vector<std::string>& keys) {
  const auto vars = Environment();
  ValueMap result;
  for (const auto& key : keys) {
    const std::string want = transform(key);
    for (auto it = vars.lower_bound(want); it != vars.end() && util::HasPrefix(it->first, want);
         ++it) {
      result[clean(it->first)] = it->second;
    }
  }
  LogKeyMap(result);
  return result;
}

}  // namespace quillet::backends::env
