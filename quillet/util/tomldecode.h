// Decoding flat TOML tables into settings records, shared by the daemon's
// configuration file and the template-resource files.
//
// Keys are matched as the daemon documents: a key equal to a field's name
// wins, otherwise the first field whose name equals it without regard to
// letter case. Values must have the field's type; mismatches read
//   toml: line 3 (last key "interval"): incompatible types: TOML value has
//   type string; destination has type integer
// Pure functions; thread-safe.
#pragma once

#include <toml++/toml.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace quillet::util::tomldecode {

// A field of a record: its key name and where its value goes. monostate
// marks a name that is matched but never stored.
struct Field {
  const char* name;
  std::variant<std::string*, bool*, int64_t*, std::vector<std::string>*, std::chrono::nanoseconds*,
               std::monostate>
      target;
};

// Bounds that no real settings or resource file reaches; beyond them a
// document is refused before the parser, which recurses, sees it.
inline constexpr size_t kMaxDocumentBytes = 1 << 20;
inline constexpr int kMaxDepth = 128;  // tables, arrays and dotted-key parts

// Parses a TOML document; a syntax error reads "toml: line L, column C: ...".
// A document over kMaxDocumentBytes, or nested deeper than kMaxDepth, is
// refused with an error of the same form.
Result<toml::table> Parse(const std::string& text, const std::string& path);

// Reads and parses the file at path; read errors are PathErrors ("open ...",
// "read ...").
Result<toml::table> ParseFile(const std::string& path);

const Field* Match(const std::vector<Field>& fields, std::string_view key);

// Stores node into the field; key names the value in error messages.
Error Assign(const Field& field, const toml::node& node, std::string_view key);

Error Incompatible(const toml::node& node, std::string_view key, std::string_view dest);

}  // namespace quillet::util::tomldecode
