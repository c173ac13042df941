// Go's strconv quoting, byte for byte: Quote, QuoteToASCII, QuoteRune,
// QuoteRuneToASCII and CanBackquote, with Go's escapes and Go 1.19's idea of
// a printable rune (gotext/unicode.h). Invalid UTF-8 bytes become \x
// escapes; U+FFFD that the text encodes validly counts as printable.
#pragma once

#include <string>
#include <string_view>

namespace gotext {

// strconv.Quote: printable runes stay as they are.
std::string Quote(std::string_view s);
// strconv.QuoteToASCII: everything outside printable ASCII is escaped.
std::string QuoteToASCII(std::string_view s);
// strconv.QuoteRune / QuoteRuneToASCII: a single-quoted rune; an invalid
// rune (a surrogate, above U+10FFFF) is quoted as U+FFFD.
std::string QuoteRune(char32_t r);
std::string QuoteRuneToASCII(char32_t r);

// The same, appended to *out (strconv.AppendQuote and friends).
void AppendQuote(std::string* out, std::string_view s);
void AppendQuoteToASCII(std::string* out, std::string_view s);
void AppendQuoteRune(std::string* out, char32_t r);
void AppendQuoteRuneToASCII(std::string* out, char32_t r);

// strconv.CanBackquote: s fits in a `raw string` unchanged (valid UTF-8, no
// control character other than tab, no backquote, no byte order mark).
bool CanBackquote(std::string_view s);

}  // namespace gotext
