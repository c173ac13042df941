// The template parser: builds the parse trees of one template text.
//
// Follows Go's text/template/parse grammar: a template body with
// {{define}}/{{block}} definitions, actions with pipelines and declarations,
// the control structures, and operands with field chains. Function names are
// checked as they are met (through FuncLookup) and variables are resolved to
// their slots on the execution stack. Errors read "template: NAME:LINE: ...".
// Internal to the engine; pure and thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "texttemplate/node.h"
#include "util/result.h"

namespace texttemplate::detail {

// Returns the function-table slot of a function name, or -1 when no function
// of that name exists.
using FuncLookup = std::function<int(std::string_view name)>;

struct ParseOutput {
  std::shared_ptr<ParseUnit> unit;
  // The trees of this text by name: the body (under the template's name)
  // and every definition. Empty bodies are included; the caller decides
  // whether they replace existing templates (Go's rule).
  std::map<std::string, Tree, std::less<>> trees;
};

quillet::Error ParseText(std::string_view name, std::string_view text, std::string_view left,
                         std::string_view right, const FuncLookup& lookup, ParseOutput* out);

}  // namespace texttemplate::detail
