// Go's fmt for template values: Sprint, Sprintln, Sprintf with Go's verbs,
// flags, width, precision and argument indexes, and the %v form in which an
// action prints its value. Error forms follow fmt: %!d(string=x),
// %!v(MISSING), %!(EXTRA int=1), %!(NOVERB), %!(BADWIDTH), %!(BADPREC),
// %!v(BADINDEX).
// Internal to the engine; pure and thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "texttemplate/value.h"

namespace texttemplate::detail {

// How an action prints its final value: %v, with the invalid value (a missing
// map key) as "<no value>".
void PrintAction(std::string* out, const Value& v);
// fmt.Sprint, fmt.Sprintln and fmt.Sprintf, appending to out.
void Sprint(std::string* out, std::span<const Value> args);
void Sprintln(std::string* out, std::span<const Value> args);
void Sprintf(std::string* out, std::string_view format, std::span<const Value> args);

}  // namespace texttemplate::detail
