// Decoding [[template.sources]] (resource/template/resource_file.cpp).
#pragma once

#include <toml++/toml.h>

#include <string>
#include <vector>

#include "resource/template/sources.h"

namespace quillet::resource::template_ {

// Decodes the array of tables node, named key in errors, into sources;
// unknown keys of a table are ignored with a warning naming path.
Error DecodeSources(const std::string& path, const toml::node& node, const std::string& key,
                    std::vector<Source>* sources);

}  // namespace quillet::resource::template_
