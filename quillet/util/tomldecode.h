// Decoding flat TOML tables into settings records, shared by the daemon's
// configuration file and the template-resource files.
//
// Keys are matched as the daemon documents: a key equal to a field's name
// wins, otherwise the first field whose name equals it without regard to
// letter case. Values must have the field's type; mismatches read
//   toml: line 3 (last key "interval"): incompatible types: TOML value has
//   type string; destination has type integer
// Thread-safe; the only state is each thread's own KeepWarnings.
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

// A text that holds Go durations (wait's "MIN:MAX"), stored as written and
// read later; a TOML number there is refused as a duration is.
struct DurationText {
  std::string* text;
};

// A field of a record: its key name and where its value goes. monostate
// marks a name that is matched but never stored. A duration field takes a
// text (util::ParseSettingDuration); a TOML number there, or in a
// DurationText, is refused with what to write instead (BareNumberDuration).
struct Field {
  const char* name;
  std::variant<std::string*, bool*, int64_t*, std::vector<std::string>*, std::chrono::nanoseconds*,
               DurationText, std::monostate>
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

// A command setting (check_cmd, reload_cmd): a text into line, or a list of
// words into words, which must name a program (not be empty); the other
// form is cleared.
Error AssignCommand(const toml::node& node, std::string_view key, std::string* line,
                    std::vector<std::string>* words);

// Unknown keys. A key that matches no field is ignored, but its file gets a
// warning, made here so that every file reads alike:
//   <path>: unknown <what> "<key>"[ <where>][ (did you mean "<name>"?)]
// for example
//   /etc/quillet/conf.d/app.toml: unknown key "mdoe" in [template] (did you
//   mean "mode"?)
// The suggestion is the name of known closest to key, letter case ignored,
// when it is at most two edits away (an edit: a character added, removed,
// replaced, or two neighbours swapped) and fewer edits than key has
// characters; on a tie the earlier name wins. Callers log the text.
std::string UnknownKeyWarning(std::string_view path, std::string_view what, std::string_view key,
                              std::string_view where, const std::vector<std::string>& known);

// The suggestion of UnknownKeyWarning, or empty when no name is close.
std::string ClosestName(std::string_view key, const std::vector<std::string>& known);

// While a KeepWarnings lives on a thread, every UnknownKeyWarning made on
// that thread is also kept in it (in each one, when they nest), so that a
// check of the configuration can count them as problems. Not for use across
// threads; objects must end in the reverse order of their start.
class KeepWarnings {
 public:
  KeepWarnings();
  ~KeepWarnings();
  KeepWarnings(const KeepWarnings&) = delete;
  KeepWarnings& operator=(const KeepWarnings&) = delete;
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  friend std::string UnknownKeyWarning(std::string_view, std::string_view, std::string_view,
                                       std::string_view, const std::vector<std::string>&);
  KeepWarnings* outer_;
  std::vector<std::string> warnings_;
};

}  // namespace quillet::util::tomldecode
