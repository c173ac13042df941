// The pieces of Go's strconv and unicode/utf8 that the engine needs:
// unquoting of template string literals and number literals with Go's syntax
// here; float formatting, UTF-8 decoding, Unicode classes and quoting (%q)
// from gotext, under the names the engine uses.
// Internal to the engine; pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gotext/floatfmt.h"
#include "gotext/quote.h"
#include "gotext/unicode.h"
#include "gotext/utf8.h"

namespace texttemplate::detail {

using gotext::AppendFloat;
using gotext::AppendRune;
using gotext::CanBackquote;
using gotext::DecodeLastRune;
using gotext::DecodeRune;
using gotext::IsDigit;
using gotext::IsLetter;
using gotext::IsPrint;
using gotext::kRuneError;
using gotext::Quote;
using gotext::RuneCount;

// strconv.Quote / QuoteToASCII.
inline void AppendQuoted(std::string* out, std::string_view s, bool ascii_only) {
  if (ascii_only) {
    gotext::AppendQuoteToASCII(out, s);
  } else {
    gotext::AppendQuote(out, s);
  }
}
// strconv.QuoteRune / QuoteRuneToASCII.
inline void AppendQuotedRune(std::string* out, char32_t r, bool ascii_only) {
  if (ascii_only) {
    gotext::AppendQuoteRuneToASCII(out, r);
  } else {
    gotext::AppendQuoteRune(out, r);
  }
}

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
// *range_error (when given) tells a value out of range from bad syntax.
std::optional<double> ParseFloat(std::string_view s, bool* range_error = nullptr);

}  // namespace texttemplate::detail
