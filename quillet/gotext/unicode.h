// Go's unicode classes (unicode.IsLetter, IsDigit, IsSpace, IsPrint) for
// every code point, from tables that Go 1.19 generated (Unicode 13.0.0, see
// unicode_tables.inc). Latin-1 takes one table lookup; the rest a binary
// search over the class's ranges. Values above U+10FFFF are in no class.
#pragma once

#include <cstdint>

namespace gotext {

// The Unicode version of the tables (Go's unicode.Version).
const char* UnicodeVersion();

namespace detail {

enum : uint8_t { kClassLetter = 1, kClassDigit = 2, kClassSpace = 4, kClassPrint = 8 };
// The classes of U+0000..U+00FF as kClass* bits.
extern const uint8_t kLatin1Classes[256];

// Binary searches over the tables; right for every r, used above Latin-1.
bool InLetterRanges(char32_t r);
bool InDigitRanges(char32_t r);
bool InSpaceRanges(char32_t r);
bool InPrintRanges(char32_t r);

}  // namespace detail

// unicode.IsLetter: category L.
inline bool IsLetter(char32_t r) {
  return r < 0x100 ? (detail::kLatin1Classes[r] & detail::kClassLetter) != 0
                   : detail::InLetterRanges(r);
}

// unicode.IsDigit: category Nd.
inline bool IsDigit(char32_t r) {
  return r < 0x100 ? (detail::kLatin1Classes[r] & detail::kClassDigit) != 0
                   : detail::InDigitRanges(r);
}

// unicode.IsSpace: '\t' '\n' '\v' '\f' '\r' ' ' U+0085 U+00A0 and, above
// Latin-1, the White_Space property.
inline bool IsSpace(char32_t r) {
  return r < 0x100 ? (detail::kLatin1Classes[r] & detail::kClassSpace) != 0
                   : detail::InSpaceRanges(r);
}

// unicode.IsPrint (the same set as strconv.IsPrint): categories L, M, N, P,
// S and the ASCII space.
inline bool IsPrint(char32_t r) {
  return r < 0x100 ? (detail::kLatin1Classes[r] & detail::kClassPrint) != 0
                   : detail::InPrintRanges(r);
}

}  // namespace gotext
