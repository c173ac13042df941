// -check-config: the configuration as start-up assembles it, then every
// template resource (resource/template/check.h). Problems go to standard
// output, one a line, then a summary; log records stay on standard error.
// No backend client is made.
#pragma once

#include "config/config.h"

namespace quillet::daemon {

// Exits 0 when there is no problem, else 1.
[[noreturn]] void CheckConfigAndExit(config::Config& cfg);

}  // namespace quillet::daemon
