// Number parsing with the rules of Go's strconv package (gotext/strconv.h,
// as errors): a base taken from the prefix ("0x", "0o", "0b", a plain
// leading "0" for octal), "_" allowed between digits, and Go's error texts:
//   strconv.ParseUint: parsing "abc": invalid syntax
//   strconv.ParseInt: parsing "99999999999999999999": value out of range
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace quillet::util {

// Go's strconv.ParseUint(text, 0, bits).
Result<uint64_t> ParseUintBase0(std::string_view text, int bits);
// Go's strconv.ParseInt(text, 0, bits): an optional sign, then as above.
Result<int64_t> ParseIntBase0(std::string_view text, int bits);
// Go's strconv.Atoi (64-bit int): an optional sign and decimal digits.
Result<int64_t> Atoi(std::string_view text);

}  // namespace quillet::util
