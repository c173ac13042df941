// One resource rendered to a stream instead of its destination (-render):
// its keys are read, its template rendered once; nothing is staged or
// installed and no command runs.
#pragma once

#include <cstdio>
#include <string>

#include "resource/template/config.h"
#include "util/result.h"

namespace quillet::resource::template_ {

// The resource file that name stands for: name itself when it is a file,
// else name under config.ConfigDir, with ".toml" added when it has none.
std::string FindResourceFile(const Config& config, const std::string& name);

// Loads the resource file name (FindResourceFile), reads its keys through
// config.StoreClient and writes the rendering to out as it is made. An
// error names what failed; out may then hold part of the rendering.
Error RenderToStream(const Config& config, const std::string& name, std::FILE* out);

}  // namespace quillet::resource::template_
