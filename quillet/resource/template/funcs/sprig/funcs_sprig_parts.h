// The pieces of the Sprig function group (funcs_sprig.h), one per source
// file, and the Go behaviours they share: Sprig's strval, reflect's idea of
// emptiness, kinds and deep equality on template values.
// Internal to the function library; pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "texttemplate/function.h"
#include "texttemplate/value.h"

namespace quillet::resource::template_::sprig {

// Adds each group's functions to m.
void AddTextFuncs(texttemplate::FuncMap& m);     // strings, defaults and flow
void AddRegexFuncs(texttemplate::FuncMap& m);    // regular expressions
void AddEncodeFuncs(texttemplate::FuncMap& m);   // encodings, hashes, JSON
void AddNumberFuncs(texttemplate::FuncMap& m);   // numbers and conversion
void AddCollectFuncs(texttemplate::FuncMap& m);  // lists and dicts
void AddURLFuncs(texttemplate::FuncMap& m);      // URLs
void AddSemverFuncs(texttemplate::FuncMap& m);   // semantic versions

// Sprig's strval: a string as it is, a Stringer's String(), else fmt's %v.
std::string Strval(const texttemplate::Value& v);

// Sprig's empty: nil, false, zero, and empty strings, lists and maps.
bool Empty(const texttemplate::Value& v);

// reflect.Kind's name of v's type, as Sprig's messages print it: "string",
// "int64", "map", "slice", "struct", "ptr", ...
std::string_view KindName(const texttemplate::Value& v);

// reflect.DeepEqual: same Go type and equal contents.
bool DeepEqual(const texttemplate::Value& a, const texttemplate::Value& b);

// The text Go's template engine reports when a function panics with a nil
// pointer dereference, as reflect does for Sprig's list functions given nil.
inline constexpr std::string_view kNilDereference =
    "runtime error: invalid memory address or nil pointer dereference";

}  // namespace quillet::resource::template_::sprig
