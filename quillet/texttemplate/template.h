// A Go text/template-compatible template engine.
//
// The language is Go's text/template: actions between {{ and }}, pipelines,
// variables, if/else/range/with/break/continue, define/template/block, the
// built-in functions (and, or, not, len, index, slice, print, printf, println,
// html, js, urlquery, eq, ne, lt, le, gt, ge, call), and values printed as
// Go's fmt prints them. Output and error messages follow Go's:
//   template: NAME:LINE: unexpected "}" in operand                   (parse)
//   template: NAME:LINE:COL: executing "NAME" at <.a.b>: ...          (exec)
//
// Use:
//   texttemplate::Template t("nginx.conf.tmpl");
//   t.Funcs(funcs);                      // before parsing: names must exist
//   if (Error err = t.ParseFile(path); !err.ok()) ...
//   std::string out;
//   if (Error err = t.Execute(&out, data); !err.ok()) ...   // data optional
//
// Where it differs from the Go release at hand (1.19), it follows newer Go:
// range over an integer ({{range 3}}) and {{else with}} are accepted. Known
// gaps: lists have no capacity beyond their length (slice cannot reach past
// it); a function value prints as an address, which no two runs share
// anyway. Unicode classes (identifiers, %q, %#U, js) are Go 1.19's, that is
// Unicode 13.0.0.
//
// A Template is a handle on a set of associated templates (those created by
// {{define}} and {{block}} and those found with Lookup); copies share the set.
// Parse once, execute many times: parsed templates are immutable, and Execute
// may run on several threads at once. Funcs, Option, Delims, Limits and
// Parse must not run concurrently with anything else on the same set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "texttemplate/function.h"
#include "texttemplate/value.h"

namespace texttemplate {

namespace detail {
struct TemplateSet;
}

// Guards for untrusted or runaway templates. Zero means unlimited (as Go).
// The nesting of template calls is always limited (see kMaxExecDepth).
struct ExecLimits {
  size_t max_output_bytes = 0;  // "exceeded maximum output size (N bytes)"
  uint64_t max_steps = 0;       // evaluation steps (actions, loop turns, calls)
};

// Nesting of {{template}} calls before "exceeded maximum template depth (N)".
// The executor also stops, with the same error, before its thread's stack
// would run out.
inline constexpr int kMaxExecDepth = 100000;
// Nesting of parentheses and control structures before "max expression depth
// exceeded".
inline constexpr int kMaxParseDepth = 1000;

// Receives the output of ExecuteTo in pieces, in order (Go's io.Writer). An
// error ends the execution, which then returns that error as it is.
using OutputWriter = std::function<Error(std::string_view)>;

class Template {
 public:
  // Go's template.New(name).
  explicit Template(std::string name);
  Template(const Template&) = default;
  Template& operator=(const Template&) = default;
  Template(Template&&) noexcept = default;
  Template& operator=(Template&&) noexcept = default;
  ~Template();

  const std::string& Name() const { return name_; }

  // Adds the functions to the set, replacing same-named ones. Call before
  // Parse: parsing rejects unknown function names ("function %q not
  // defined"). A name that is not an identifier makes the next Parse fail.
  Template& Funcs(const FuncMap& funcs);
  // The same for a map that many templates share: its functions are
  // referred to rather than copied, and the set keeps the map alive. The
  // map must not change afterwards. Much cheaper than copying a large map
  // into every template that is parsed.
  Template& Funcs(std::shared_ptr<const FuncMap> funcs);

  // Action delimiters; empty strings restore "{{" and "}}".
  Template& Delims(std::string left, std::string right);

  // Go's Option: "missingkey=default", "missingkey=invalid",
  // "missingkey=zero" or "missingkey=error".
  Error Option(std::string_view option);

  // Guards applied by Execute (see ExecLimits).
  Template& Limits(ExecLimits limits);

  // Parses text as the body of this template; {{define}}s add associated
  // templates. A later Parse may redefine templates, as in Go.
  Error Parse(std::string_view text);

  // Go's ParseFiles with one file: the file's text becomes the template
  // named after the file's base name (this one when the names agree, as when
  // the template was created with that name). Read errors read as Go's:
  // "open PATH: no such file or directory".
  Error ParseFile(const std::string& path);

  // Executes this template with data as dot, appending to *out. Without
  // data, dot is the invalid value (prints as "<no value>"), as Go's nil.
  // On error *out holds what was written before the failure. A null out
  // discards the output.
  Error Execute(std::string* out, const Value& data = Value::NoValue()) const;
  Result<std::string> ExecuteToString(const Value& data = Value::NoValue()) const;
  // Executes this template handing the output to w as it is produced, in
  // pieces of bounded size, so that a large output is never held whole. On
  // error, w has received some or none of what was produced before it.
  Error ExecuteTo(const OutputWriter& w, const Value& data = Value::NoValue()) const;
  // Executes the associated template called name.
  Error ExecuteTemplate(std::string* out, std::string_view name,
                        const Value& data = Value::NoValue()) const;

  // The associated template of that name, if it is defined in the set.
  std::optional<Template> Lookup(std::string_view name) const;
  // Names of the defined templates of the set, sorted.
  std::vector<std::string> TemplateNames() const;
  // Go's DefinedTemplates: "; defined templates are: \"a\", \"b\"", or "".
  std::string DefinedTemplates() const;

 private:
  Template(std::shared_ptr<detail::TemplateSet> set, std::string name);

  std::shared_ptr<detail::TemplateSet> set_;
  std::string name_;
};

}  // namespace texttemplate
