// Go's unicode/utf8 for the text helpers: decoding that agrees byte for byte
// with utf8.DecodeRuneInString and encoding as utf8.AppendRune.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gotext {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// utf8.ValidRune: a Unicode scalar value (no surrogates, at most U+10FFFF).
inline bool ValidRune(char32_t r) { return r <= kMaxRune && (r < 0xD800 || r > 0xDFFF); }

namespace detail {
char32_t DecodeMultiByte(std::string_view s, size_t i, size_t* width);
}

// Decodes the rune at s[i] as utf8.DecodeRuneInString(s[i:]): *width is its
// byte length. An invalid byte, a truncated sequence, an overlong form, a
// surrogate or a value above U+10FFFF all decode as kRuneError with width 1;
// at or past the end the result is kRuneError with width 0.
inline char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  if (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
    *width = 1;
    return static_cast<unsigned char>(s[i]);
  }
  return detail::DecodeMultiByte(s, i, width);
}

// utf8.DecodeLastRuneInString(s[:end]).
char32_t DecodeLastRune(std::string_view s, size_t end, size_t* width);

// utf8.AppendRune: an invalid rune is written as U+FFFD.
void AppendRune(std::string* out, char32_t r);

// utf8.RuneCountInString: each invalid byte counts as one rune.
size_t RuneCount(std::string_view s);

}  // namespace gotext
