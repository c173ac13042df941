// A template resource's backends: `backend = "NAME"` for its keys and
// [[template.sources]] tables for values from other backends, all in the one
// key store of the resource. A source's values enter at their own paths
// (less its prefix), or below its `as` mount; a key that two sources both
// give fails the pass, naming both backends.
#pragma once

#include <string>
#include <vector>

#include "resource/template/config.h"
#include "util/result.h"

namespace quillet::resource::template_ {

// One [[template.sources]] table, as written.
struct Source {
  std::string Backend;  // empty: "default"
  std::vector<std::string> Keys;
  std::string Prefix;
  std::string As;  // empty: the values' own paths
};

// A backend a resource reads: its name and its kind ("vault", ...).
struct BackendUse {
  std::string name;
  std::string type;
};

struct TemplateResource;

// Picks the clients of t's backends from config and sets t's prefix (the
// daemon's prefix for the default backend, a named backend's own when it has
// one, else the resource's). Without [backends] tables, a resource that
// names no backend reads config.StoreClient exactly as before; naming one
// then fails. An unknown backend name, a source without keys or an `as`
// that is not a clean absolute path fails.
Error BindBackends(TemplateResource* t, const Config& config);

// The backends t reads, for the commands that must not show values of
// secret stores. Without [backends] tables: "default" alone, with an empty
// kind (the top-level backend's, config::Config::Backend.Backend).
std::vector<BackendUse> BackendsRead(const TemplateResource& t);

}  // namespace quillet::resource::template_
