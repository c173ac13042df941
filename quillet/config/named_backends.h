// The [backends.NAME] tables of the settings file (backends/named.h): their
// decoding, and their checks and defaults at start-up and reload, the same
// as those of the top-level backend.
#pragma once

#include <toml++/toml.h>

#include <vector>

#include "config/config.h"
#include "util/tomldecode.h"

namespace quillet::config {

// The backend settings of a settings-file table (top level or named), in
// the order the daemon documents them (config/settings_file.cpp).
std::vector<util::tomldecode::Field> BackendFileSettings(backends::Config* b);

// A name a [backends] table may have: letters, digits, '-', '_' and '.',
// not "default"; otherwise the error saying so.
Error CheckBackendName(std::string_view name);

// Decodes the value of the key "backends" into cfg->NamedBackends.
Error DecodeNamedBackends(Config* cfg, const toml::node& node);

// The nodes a backend of b's kind uses when none are given.
void ApplyDefaultNodes(backends::Config* b);

// The checks and defaults of every named backend (kind, nodes, table).
Error CheckNamedBackends(Config* cfg);

}  // namespace quillet::config
