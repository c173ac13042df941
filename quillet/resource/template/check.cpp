#include "resource/template/check.h"

#include <memory>
#include <set>

#include "keystore/store.h"
#include "log/log.h"
#include "resource/template/command.h"
#include "resource/template/reload_group.h"
#include "resource/template/stage_dir.h"
#include "resource/template/template_resource.h"
#include "texttemplate/template.h"
#include "util/fileinfo.h"
#include "util/filelookup.h"
#include "util/gofmt.h"
#include "util/slashpath.h"
#include "util/tomldecode.h"

namespace quillet::resource::template_ {
namespace {

// Stands in for the backend while resources load: loading needs a client,
// but the check never reads a value.
class NoBackend : public backends::StoreClient {
 public:
  Result<backends::ValueMap> GetValues(const std::vector<std::string>&) override {
    return Error("the configuration check contacts no backend");
  }
  Result<uint64_t> WatchPrefix(const std::string&, const std::vector<std::string>&, uint64_t,
                               std::stop_token) override {
    return Error("the configuration check contacts no backend");
  }
};

// A problem of the resource file at path: the message as it is when it
// names the file already, else with the path in front.
std::string About(const std::string& path, const std::string& message) {
  if (message.find(path) != std::string::npos) return message;
  return path + ": " + message;
}

// What a render of t would trip over, short of reading values.
void CheckResource(const std::string& path, const TemplateResource& t,
                   std::vector<std::string>* problems) {
  auto problem = [&](const std::string& message) { problems->push_back(About(path, message)); };

  if (auto parsed = t.parseTemplate(); !parsed.ok()) problem(parsed.error().message());

  if (Error err = parseCheckCommand(t.CheckCmd, t.CheckArgv); !err.ok()) {
    problem("check_cmd: " + err.message());
  }

  if (!t.Mode.empty()) {
    auto mode = ParseUintBase0(t.Mode, 32);
    if (!mode.ok()) problem("mode: " + mode.error().message());
    if (std::string decimal = DecimalModeWarning(t.Mode); !decimal.empty()) problem(decimal);
  }

  if (t.Dest.empty()) {
    problem("no dest");
    return;
  }
  // The staged file is made in dest's directory and renamed over dest.
  const std::string dir = util::DirPath(t.Dest);
  auto is_dir = util::IsDirectory(dir);
  if (!util::IsFileExist(dir)) {
    problem("dest directory " + dir + " does not exist");
  } else if (!is_dir.ok()) {
    problem("dest directory: " + is_dir.error().message());
  } else if (!*is_dir) {
    problem("dest directory " + dir + " is not a directory");
  } else if (auto dest_dir = util::IsDirectory(t.Dest); dest_dir.ok() && *dest_dir) {
    problem("dest " + t.Dest + " is a directory");
  } else if (Error err = util::RefuseSpecialFile(t.Dest); !err.ok()) {
    problem(err.message());
  }
}

}  // namespace

CheckResult checkConfiguration(const Config& config) {
  CheckResult result;
  auto& problems = result.problems;
  if (!util::IsFileExist(config.ConfDir)) {
    problems.push_back("confdir '" + config.ConfDir + "' does not exist");
    return result;
  }
  auto paths = util::RecursiveLookup(config.ConfigDir, "*toml", false, keystore::MatchGlob);
  if (!paths.ok()) {
    problems.push_back(config.ConfigDir + ": " + paths.error().message());
    return result;
  }
  if (paths->empty()) problems.push_back(config.ConfigDir + ": no template resources found");
  result.resources = paths->size();

  Config loading = config;
  loading.StoreClient = std::make_shared<NoBackend>();
  if (loading.Backends) {
    backends::NamedClients named = *loading.Backends;
    for (auto& [name, c] : named) c.client = loading.StoreClient;
    loading.Backends = std::make_shared<const backends::NamedClients>(std::move(named));
  }
  std::set<std::string, std::less<>> read;  // backends some resource reads
  DestinationClaims claims;
  std::vector<std::string> groups;  // the reload groups the resources name
  for (const auto& path : *paths) {
    util::tomldecode::KeepWarnings warnings;
    auto t = NewTemplateResource(path, loading);
    problems.insert(problems.end(), warnings.warnings().begin(), warnings.warnings().end());
    if (!t.ok()) {
      problems.push_back(About(path, t.error().message()));
      continue;
    }
    CheckResource(path, **t, &problems);
    for (const BackendUse& b : BackendsRead(**t)) read.insert(b.name);
    groups.push_back((*t)->ReloadGroup);
    if (std::string shared = claims.Claim(path, (*t)->Dest); !shared.empty()) {
      problems.push_back(shared);
    }
  }
  if (loading.Backends) {
    for (const auto& [name, c] : *loading.Backends) {
      if (name != backends::kDefaultBackend && !read.contains(name)) {
        problems.push_back("backend " + util::Quote(name) + " ([backends." + name +
                           "]) is read by no template resource");
      }
    }
  }
  for (auto& p : CheckReloadGroups(config, groups)) problems.push_back(std::move(p));
  // One line each, whatever the names and messages hold.
  for (auto& p : problems) p = log::LineText(p);
  return result;
}

}  // namespace quillet::resource::template_
