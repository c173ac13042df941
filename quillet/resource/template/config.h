// The processing settings: what the processors and template-resource loading
// need from the daemon configuration.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backends/named.h"
#include "backends/store_client.h"
#include "util/result.h"

namespace quillet::resource::template_ {

// A [reload_groups.NAME] table of the settings file: the commands run once
// for all of the group's members (resource/template/reload_group.h). Each
// command is a text run by the shell, or a list of words (Argv) run without
// one; both are templates over {{.staged}} and {{.dests}}.
struct ReloadGroupSettings {
  std::string CheckCmd;
  std::vector<std::string> CheckArgv;
  std::string ReloadCmd;
  std::vector<std::string> ReloadArgv;
  std::string Wait;  // a Go duration, as written; empty: none
};

struct Config {
  std::string ConfDir;
  std::string ConfigDir;  // ConfDir + "/conf.d", set by start-up
  bool KeepStageFile = false;
  bool Noop = false;
  // A destination that would change is shown as a diff on standard output
  // (diff.h).
  bool Diff = false;
  std::string Prefix;
  std::shared_ptr<backends::StoreClient> StoreClient;  // filled by the run loop
  // With [backends.NAME] tables: every backend by name, "default" (the
  // StoreClient) included; null without (every resource reads StoreClient).
  std::shared_ptr<const backends::NamedClients> Backends;
  bool SyncOnly = false;
  // Installs are flushed to disk (fsync of the staged file before the
  // rename, of the directory after it).
  bool Durable = true;
  // Limit on each check and reload command; zero: none. A resource's own
  // command_timeout wins.
  std::chrono::nanoseconds CommandTimeout = std::chrono::seconds(30);
  // Debounce, "MIN" or "MIN:MAX" (util::ParseWait); empty: none. A
  // resource's own wait wins.
  std::string Wait;
  // Map lookups of a missing key: "default", "zero" or "error" (Go's
  // missingkey option); empty: default. A resource's own missing_key wins.
  std::string MissingKey;
  std::string TemplateDir;  // ConfDir + "/templates", set by start-up
  // Watching: every resource is re-read and re-rendered about this often
  // (jittered by 10%), as a safety net for missed events and destinations
  // changed by hand; zero: only on changes.
  std::chrono::nanoseconds Resync{0};
  // The reload groups of the settings file, by name.
  std::map<std::string, ReloadGroupSettings> ReloadGroups;
  // Called once by a polling or watching processor when every resource has
  // been processed once (polling: the first pass; watching: the first render
  // of each resource after its first wait), on the processor's thread or a
  // render thread. Empty: nobody asks.
  std::function<void()> FirstPassDone;
  // Called after every pass over one resource by a polling or watching
  // processor, on the thread that ran it: the resource file, whether the
  // pass ended with its destination installed or in sync, and whether it
  // installed the destination. A pass that installs several destinations
  // at once calls it with installed true once for them all. Empty: nobody
  // asks.
  std::function<void(const std::string& resource, bool ok, bool installed)> PassEnded;
};

// The engine's option for a missing_key setting: null for "default" (and
// for an empty one), "missingkey=zero" or "missingkey=error"; an Error
// naming the accepted values for anything else.
inline Result<const char*> MissingKeyOption(std::string_view setting) {
  if (setting.empty() || setting == "default") return static_cast<const char*>(nullptr);
  if (setting == "zero") return "missingkey=zero";
  if (setting == "error") return "missingkey=error";
  return Error("missing_key: \"" + std::string(setting) +
               "\" is not one of \"default\", \"zero\", \"error\"");
}

}  // namespace quillet::resource::template_
