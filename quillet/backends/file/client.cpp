#include "backends/file/client.h"

#include <vector>

#include "backends/key_map_log.h"
#include "keystore/store.h"
#include "util/filelookup.h"
#include "util/slashpath.h"
#include "util/strings.h"
#include "util/syserror.h"

namespace quillet::backends::file {

Error readFile(const std::string& path, ValueMap& vars) {
  Result<std::string> read = util::ReadWholeFile(path);
  if (!read.ok()) return read.error();
  const std::string& text = *read;
  const std::string base = util::BasePath(path);
  const size_t dot = base.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  Error err;
  if (ext == ".json") {
    err = readJSON(text, vars);
  } else if (ext == ".yml" || ext == ".yaml" || ext.empty()) {
    err = readYAML(text, vars);
  } else {
    return Error("Invalid file extentsion. YAML or JSON only.");
  }
  if (!err.ok()) return Error(path + ": " + err.message());
  return Error();
}

Result<ValueMap> Client::GetValues(const std::vector<std::string>& keys) {
  std::vector<std::string> paths;
  for (const auto& p : filepath_) {
    auto found = util::RecursiveLookup(p, filter_, false, keystore::MatchGlob);
    if (!found.ok()) return found.error();
    paths.insert(paths.end(), found->begin(), found->end());
  }

  ValueMap vars;
  for (const auto& p : paths) {
    if (Error err = readFile(p, vars); !err.ok()) return err;
  }

  for (auto it = vars.begin(); it != vars.end();) {
    bool wanted = false;
    for (const auto& k : keys) {
      if (util::HasPrefix(it->first, k)) {
        wanted = true;
        break;
      }
    }
    it = wanted ? std::next(it) : vars.erase(it);
  }

  LogKeyMap(vars);
  return vars;
}

Result<uint64_t> Client::WatchPrefix(const std::string&, const std::vector<std::string>&,
                                     uint64_t waitIndex, std::stop_token stop) {
  if (waitIndex == 0) {
    // The watches go in place before the caller's first read, so that a
    // change made while it renders is reported by its next call. A failure
    // is reported by that call too.
    (void)watcher_.Start();
    return uint64_t{1};
  }
  return watcher_.Wait(waitIndex, stop);
}

}  // namespace quillet::backends::file
