#include "resource/template/no_values.h"

#include <mutex>
#include <set>

#include "log/log.h"
#include "util/gofmt.h"

namespace quillet::resource::template_ {

bool NoteValuesRead(const std::string& path, const std::string& prefix,
                    const std::vector<std::string>& keys, size_t count) {
  static std::mutex mu;
  static auto* warned = new std::set<std::string, std::less<>>();  // guarded by mu; never destroyed
  {
    std::lock_guard lock(mu);
    if (count > 0) {
      if (!warned->empty()) warned->erase(path);
      return false;
    }
    if (!warned->insert(path).second) return false;
  }
  std::string names = "[";
  for (size_t i = 0; i < keys.size(); ++i) names += (i > 0 ? " " : "") + util::Quote(keys[i]);
  names += "]";
  log::Warning(path + ": keys " + names + " under prefix " + util::Quote(prefix) +
               " returned no value");
  return true;
}

}  // namespace quillet::resource::template_
