// -render: one resource rendered to standard output with live values,
// then the process ends (status 0, or 1 with the error logged).
#pragma once

#include "config/config.h"

namespace quillet::daemon {

// Builds the store client of cfg, renders the resource cfg.Render names
// (resource/template/render.h) and ends the process.
[[noreturn]] void RenderAndExit(config::Config& cfg);

}  // namespace quillet::daemon
