// The processing settings: what the processors and template-resource loading
// need from the daemon configuration.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "backends/store_client.h"

namespace quillet::resource::template_ {

struct Config {
  std::string ConfDir;
  std::string ConfigDir;  // ConfDir + "/conf.d", set by start-up
  bool KeepStageFile = false;
  bool Noop = false;
  std::string Prefix;
  std::shared_ptr<backends::StoreClient> StoreClient;  // filled by the run loop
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
  std::string TemplateDir;  // ConfDir + "/templates", set by start-up
  // Called once by a polling or watching processor when every resource has
  // been processed once (polling: the first pass; watching: the first render
  // of each resource after its first wait), on the processor's thread or a
  // render thread. Empty: nobody asks.
  std::function<void()> FirstPassDone;
};

}  // namespace quillet::resource::template_
