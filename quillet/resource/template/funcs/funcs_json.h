// JSON decoding for the "json" and "jsonArray" template functions.
//
// Decodes as Go's encoding/json does into map[string]interface{} and
// []interface{}: objects become maps, arrays lists, every number a float64,
// true/false bools, null nil; invalid UTF-8 in strings becomes U+FFFD; a
// later duplicate key replaces an earlier one. Error texts are Go's, e.g.
// "invalid character 'x' looking for beginning of value",
// "unexpected end of JSON input",
// "json: cannot unmarshal array into Go value of type map[string]interface {}".
// Unlike Go, a JSON null is not accepted where an object or array is asked
// for. Nesting deeper than 10000 is refused ("exceeded max depth").
//
// Pure functions; thread-safe.
#pragma once

#include <string_view>

#include "texttemplate/value.h"
#include "util/result.h"

namespace quillet::resource::template_ {

// One JSON object: a map value.
Result<texttemplate::Value> DecodeJSONObject(std::string_view text);
// One JSON array: a list value.
Result<texttemplate::Value> DecodeJSONArray(std::string_view text);

}  // namespace quillet::resource::template_
