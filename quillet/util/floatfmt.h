// Go's strconv.FormatFloat(f, 'f', -1, 64): the shortest digits that read
// back to the same double, written as a plain decimal without exponent
// (1e6 -> "1000000", 1.5 -> "1.5", 1.2345678901234567e19 ->
// "12345678901234567000"); "+Inf", "-Inf" and "NaN" for the special values.
// Go's float formatter itself is gotext/floatfmt.h. Pure and thread-safe.
#pragma once

#include <string>

#include "gotext/floatfmt.h"

namespace quillet::util {

inline std::string FormatFloatPlain(double f) { return gotext::FormatFloat(f, 'f', -1); }

}  // namespace quillet::util
