// Small text helpers shared by the daemon: case mapping and splitting.
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillet::util {

// Unicode upper/lower case of UTF-8 text (invalid bytes pass through).
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
// ASCII-only lower case.
std::string ToLowerASCII(std::string_view s);
// Case-insensitive equality, Unicode simple folding as Go's strings.EqualFold.
bool EqualFold(std::string_view a, std::string_view b);

// Splits at every occurrence of sep: n occurrences give n+1 pieces. An empty
// sep splits into UTF-8 characters.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// Decodes one UTF-8 rune at s[i] as Go's utf8.DecodeRuneInString (see
// gotext/utf8.h); returns the rune (U+FFFD on error) and sets width (1 for an
// invalid byte).
char32_t DecodeMultibyteRune(std::string_view s, size_t i, int* width);
inline char32_t DecodeRune(std::string_view s, size_t i, int* width) {
  // ASCII, the common case, without the call.
  if (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
    *width = 1;
    return static_cast<char32_t>(s[i]);
  }
  return DecodeMultibyteRune(s, i, width);
}
void AppendRune(std::string* out, char32_t r);

}  // namespace quillet::util
