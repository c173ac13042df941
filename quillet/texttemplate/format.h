// Go's fmt for template values, for function libraries outside the engine
// that format values as Go's fmt would (fmt.Sprint, fmt.Sprintf with the
// engine's verbs and error forms; see print.h). Pure and thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "texttemplate/value.h"

namespace texttemplate {

// fmt.Sprint(v) of one value: %v, nil as "<nil>".
std::string Sprint(const Value& v);
// fmt.Sprintf(format, args...).
std::string Sprintf(std::string_view format, std::span<const Value> args);

}  // namespace texttemplate
