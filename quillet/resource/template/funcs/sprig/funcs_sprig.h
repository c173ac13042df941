// The Sprig functions that operators bring from other Go-template tools:
// the part of Sprig v3 (github.com/Masterminds/sprig, as Debian ships 3.2.3)
// whose names the daemon's own functions do not already take, under Sprig's
// names, with Sprig's argument order, results, Go types and error texts
// (tests/sprig/cases.txt holds the expectations, written by Sprig itself).
//
//   strings   trim trimAll trimPrefix upper lower title repeat substr trunc
//             abbrev nospace initials wrap quote squote cat indent nindent
//             plural snakecase camelcase kebabcase hasPrefix hasSuffix
//             splitList splitn toString toStrings
//   defaults  default empty coalesce ternary fail
//   regexps   regexMatch regexFindAll regexFind regexReplaceAll
//             regexReplaceAllLiteral regexSplit regexQuoteMeta
//   encoding  b64enc b64dec b32enc b32dec sha1sum sha256sum adler32sum
//             toJson toPrettyJson toRawJson fromJson
//   numbers   int int64 float64 add1 max min floor ceil round until untilStep
//   lists     list first last rest initial append prepend concat uniq without
//             has compact sortAlpha
//   dicts     dict hasKey keys values pluck pick omit merge set unset
//   URLs      urlParse urlJoin
//   versions  semver semverCompare
//
// Where Sprig panics (regexFind on a bad expression, first of a string),
// the function fails with the text Go's template engine reports for that
// panic. Differences from Go + Sprig: results that would need more than
// kMaxSprigResult bytes or elements (repeat, indent, until, untilStep) fail
// instead of exhausting the daemon's memory; keys and values come in key
// order, one of the orders Go's random map iteration can give; splitn's
// dict has Go type map[string]interface {} rather than map[string]string
// (visible only through %T); a semver comparison method given something
// other than a version fails when called, with another text than Go's.
//
// "set", "unset" and "merge" change the dict they are given, as Sprig does
// (Go maps are references): every holder of that dict in the render sees
// the change.
//
// The map is built once and shared. The functions keep no state; calling
// them from several threads at once is safe as long as no dict that "set",
// "unset" or "merge" changes is shared between those threads (each render
// makes its own).
#pragma once

#include <cstddef>

#include "texttemplate/function.h"

namespace quillet::resource::template_ {

// The largest string (bytes) or list (elements) a Sprig function builds.
inline constexpr size_t kMaxSprigResult = size_t{1} << 26;

// The Sprig functions above, by name.
const texttemplate::FuncMap& SprigFuncs();

}  // namespace quillet::resource::template_
