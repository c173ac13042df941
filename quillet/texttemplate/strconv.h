// The pieces of Go's strconv and unicode/utf8 that the engine needs: UTF-8
// decoding, quoting (%q), unquoting of template string literals, number
// literals with Go's syntax, and float formatting with Go's digits.
// Internal to the engine; pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace texttemplate::detail {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at s[i]; *width is its byte length (1 for an invalid
// byte, which decodes as kRuneError; 0 at the end).
char32_t DecodeRune(std::string_view s, size_t i, size_t* width);
// Decodes the rune that ends at s[end].
char32_t DecodeLastRune(std::string_view s, size_t end, size_t* width);
void AppendRune(std::string* out, char32_t r);
size_t RuneCount(std::string_view s);
bool IsPrint(char32_t r);
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);

// strconv.Quote / QuoteToASCII / QuoteRune / QuoteRuneToASCII.
void AppendQuoted(std::string* out, std::string_view s, bool ascii_only);
void AppendQuotedRune(std::string* out, char32_t r, bool ascii_only);
std::string Quote(std::string_view s);
// strconv.CanBackquote.
bool CanBackquote(std::string_view s);

// strconv.Unquote of a "..." , `...` or '...' literal; nullopt on a syntax
// error (reported by callers as "invalid syntax").
std::optional<std::string> Unquote(std::string_view lit);
// strconv.UnquoteChar for the body of a character constant; on success
// returns the rune and stores the rest in *tail.
std::optional<char32_t> UnquoteChar(std::string_view s, char quote, std::string_view* tail);

// strconv.ParseInt / ParseUint with base 0 (Go literal prefixes 0x 0o 0b 0,
// underscores between digits) into 64 bits. Range errors give nullopt too;
// *range_error tells them apart when given.
std::optional<int64_t> ParseInt(std::string_view s, bool* range_error = nullptr);
std::optional<uint64_t> ParseUint(std::string_view s, bool* range_error = nullptr);
// strconv.ParseFloat(s, 64), including hexadecimal floats and underscores.
std::optional<double> ParseFloat(std::string_view s);

// strconv.AppendFloat(f, fmt, prec, 64) for fmt in e E f F g G, prec -1 for
// the shortest representation that reads back the same.
void AppendFloat(std::string* out, double f, char fmt, int prec);

}  // namespace texttemplate::detail
