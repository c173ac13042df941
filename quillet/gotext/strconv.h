// Go's strconv integer parsing: ParseUint, ParseInt and Atoi with Go's
// syntax (base 0 takes the base from a "0x", "0o", "0b" or "0" prefix and
// allows "_" between digits), Go's order of checks (an overflow is reported
// as soon as it happens, before a bad character further on) and Go's error
// texts ("strconv.ParseInt: parsing \"x\": invalid syntax").
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gotext {

enum class NumError : uint8_t { kNone, kSyntax, kRange };

// strconv.ParseUint(s, base, bits) for base 0 or 2..36 and bits 1..64. On a
// range error *out holds the largest value of that size, as Go returns.
NumError ParseUint(std::string_view s, int base, int bits, uint64_t* out);
// strconv.ParseInt(s, base, bits): an optional sign, then as ParseUint. On a
// range error *out holds the nearest limit.
NumError ParseInt(std::string_view s, int base, int bits, int64_t* out);

// Go's text of a NumError: "strconv." + fn + ": parsing " + Quote(s) + ": "
// + "invalid syntax" or "value out of range".
std::string NumErrorText(std::string_view fn, std::string_view s, NumError e);

// Go's underscoreOK: in a number literal (optionally signed), "_" stands only
// between digits or right after a base prefix.
bool UnderscoreOK(std::string_view s);

}  // namespace gotext
