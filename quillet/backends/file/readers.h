// The file backend's readers: a JSON or YAML document flattened into
// slash-separated key paths with text values.
//
// Data files are outside input, so every reader is bounded and none
// recurses per level of the document (the walks keep stacks of their own,
// which matters on threads with ordinary stacks):
//   - nesting: JSON deeper than kMaxDepth levels is refused while it is
//     parsed; YAML is limited by its parser (about 500 levels), and with
//     aliases followed it may nest at most kMaxDepth levels;
//   - aliases: an alias inside the node it names (a cycle, such as
//     "a: &x {b: *x}" or "a: &x {<<: *x}") is refused while the document is
//     parsed, as is a document whose aliases (merge keys included) expand it
//     to more than kMaxExpandedNodes nodes, beyond its own size (the
//     "billion laughs");
//   - output: keys and values of more than kMaxFlatBytes in all are refused
//     (a long name above many values repeats in every key).
// Errors name the place (line and column) but never the content, which may
// be secret; readFile (client.h) puts the file's path in front. Pure
// functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "backends/store_client.h"
#include "util/result.h"

namespace quillet::backends::file {

inline constexpr int kMaxDepth = 10000;
inline constexpr size_t kMaxExpandedNodes = size_t{1} << 20;
inline constexpr size_t kMaxFlatBytes = size_t{1} << 28;

// Flattens a JSON document (text) into vars under "/". The top level must
// be an object; every number is stored in its shortest plain decimal form.
Error readJSON(std::string_view text, ValueMap& vars);
// Flattens a YAML document (text) into vars under "/", typing plain scalars
// by the YAML 1.1 rules. The top level must be a mapping (or empty).
Error readYAML(std::string_view text, ValueMap& vars);

}  // namespace quillet::backends::file
