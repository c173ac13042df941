#include "gotext/quote.h"

#include "gotext/unicode.h"
#include "gotext/utf8.h"

namespace gotext {
namespace {

const char kLowerHex[] = "0123456789abcdef";

void AppendEscapedRune(std::string* out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out->push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out->append("\\a");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\v':
      out->append("\\v");
      return;
  }
  if (r < ' ' || r == 0x7F) {
    out->append("\\x");
    out->push_back(kLowerHex[(r >> 4) & 0xF]);
    out->push_back(kLowerHex[r & 0xF]);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out->append("\\u");
    for (int s = 12; s >= 0; s -= 4) out->push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    out->append("\\U");
    for (int s = 28; s >= 0; s -= 4) out->push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

void AppendQuoted(std::string* out, std::string_view s, bool ascii_only) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (w == 1 && r == kRuneError) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out->append("\\x");
      out->push_back(kLowerHex[c >> 4]);
      out->push_back(kLowerHex[c & 0xF]);
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    i += w;
  }
  out->push_back('"');
}

void AppendQuotedRune(std::string* out, char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = kRuneError;
  out->push_back('\'');
  AppendEscapedRune(out, r, '\'', ascii_only);
  out->push_back('\'');
}

}  // namespace

void AppendQuote(std::string* out, std::string_view s) { AppendQuoted(out, s, false); }
void AppendQuoteToASCII(std::string* out, std::string_view s) { AppendQuoted(out, s, true); }
void AppendQuoteRune(std::string* out, char32_t r) { AppendQuotedRune(out, r, false); }
void AppendQuoteRuneToASCII(std::string* out, char32_t r) { AppendQuotedRune(out, r, true); }

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(&out, s);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuoteToASCII(&out, s);
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out;
  AppendQuoteRune(&out, r);
  return out;
}

std::string QuoteRuneToASCII(char32_t r) {
  std::string out;
  AppendQuoteRuneToASCII(&out, r);
  return out;
}

bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    i += w;
    if (w > 1) {
      // Every other valid multi-byte rune is taken as printable.
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

}  // namespace gotext
