// Go's strconv.FormatFloat(f, 'f', -1, 64): the shortest digits that read
// back to the same double, written as a plain decimal without exponent
// (1e6 -> "1000000", 1.5 -> "1.5", 1.2345678901234567e19 ->
// "12345678901234567000"); "+Inf", "-Inf" and "NaN" for the special values.
// Pure and thread-safe.
#pragma once

#include <string>

namespace quillet::util {

std::string FormatFloatPlain(double f);

}  // namespace quillet::util
