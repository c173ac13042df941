/*
 * Turns the source text of Go literals into values: quoted strings and characters, integers and
 * floats. Unquoting checks the outer quotes and then decodes one character or escape at a time,
 * each step handing back the rest of the input. Integers go to the gotext library, while floats
 * are checked here against the literal grammar and copied without underscores for strtod.
 * Malformed input gives an empty optional, and the number parsers can also tell a value out of
 * range from a syntax error.
 */
#include "texttemplate/strconv.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gotext/strconv.h"

namespace texttemplate::detail {

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes one character or escape at the start of s; *multibyte reports
// whether the result must be written as UTF-8 (false for \x and octal
// escapes, which are single bytes).
std::optional<char32_t> UnquoteOne(std::string_view s, char quote, std::string_view* tail,
                                   bool* as_byte) {
  *as_byte = false;
  if (s.empty()) return std::nullopt;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // A bare closing quote may not appear inside its own literal; it has to be escaped.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) {
    return std::nullopt;
  }
  if (c >= 0x80) {
    size_t w;
    char32_t r = DecodeRune(s, 0, &w);
    *tail = s.substr(w);
    return r;
  }
  if (c != '\\') {
    *tail = s.substr(1);
    return c;
  }
  if (s.size() <= 1) return std::nullopt;
  char e = s[1];
  s = s.substr(2);
  switch (e) {
    case 'a':
      *tail = s;
      return U'\a';
    case 'b':
      *tail = s;
      return U'\b';
    case 'f':
      *tail = s;
      return U'\f';
    case 'n':
      *tail = s;
      return U'\n';
    case 'r':
      *tail = s;
      return U'\r';
    case 't':
      *tail = s;
      return U'\t';
    case 'v':
      *tail = s;
      return U'\v';
    case 'x':
    case 'u':
    case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return std::nullopt;
      char32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        int h = HexVal(s[i]);
        if (h < 0) return std::nullopt;
        // Eight hex digits fill the 32 bits exactly, so the shift loses nothing before the range
        // check.
        v = (v << 4) | static_cast<char32_t>(h);
      }
      *tail = s.substr(n);
      if (e == 'x') {
        *as_byte = true;
        return v;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      return v;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      char32_t v = static_cast<char32_t>(e - '0');
      if (s.size() < 2) return std::nullopt;
      for (size_t i = 0; i < 2; ++i) {
        if (s[i] < '0' || s[i] > '7') return std::nullopt;
        v = (v << 3) | static_cast<char32_t>(s[i] - '0');
      }
      // Three octal digits can exceed a byte: \377 is 255 and passes, \400 is 256 and fails.
      if (v > 255) return std::nullopt;
      *tail = s.substr(2);
      *as_byte = true;
      return v;
    }
    case '\\':
      *tail = s;
      return U'\\';
    case '\'':
    case '"':
      // Only the quote that delimits the literal may be escaped, so \' fails in a double-quoted
      // string.
      if (e != quote) return std::nullopt;
      *tail = s;
      return static_cast<char32_t>(e);
    default:
      return std::nullopt;
  }
}

std::optional<char32_t> UnquoteChar(std::string_view s, char quote, std::string_view* tail) {
  bool as_byte;
  return UnquoteOne(s, quote, tail, &as_byte);
}

std::optional<std::string> Unquote(std::string_view lit) {
  // Stops a lone quote from serving as both the opening and the closing one.
  if (lit.size() < 2) return std::nullopt;
  char q = lit.front();
  if (q != lit.back()) return std::nullopt;
  std::string_view body = lit.substr(1, lit.size() - 2);
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
      // Raw strings have no escapes, but carriage returns are removed.
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (q != '"' && q != '\'') return std::nullopt;
  if (body.find('\n') != std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(body.size());
  size_t runes = 0;
  while (!body.empty()) {
    std::string_view tail;
    bool as_byte;
    auto r = UnquoteOne(body, q, &tail, &as_byte);
    if (!r) return std::nullopt;
    // In a string, \x and octal escapes are raw bytes, so several of them can spell out one UTF-8
    // character: "\xe4\xb8\x96" is three bytes and one character.
    if (as_byte && q == '"') {
      out.push_back(static_cast<char>(*r));
    } else {
      AppendRune(&out, *r);
    }
    body = tail;
    ++runes;
    if (q == '\'' && runes > 1) return std::nullopt;
  }
  // The loop stops at a second character, so this catches the empty literal ''.
  if (q == '\'' && runes != 1) return std::nullopt;
  return out;
}

namespace {

// Useful only for comparing with a letter: setting the bit also alters other bytes, for example
// '\r' into '-'.
char Lower(char c) { return static_cast<char>(c | 0x20); }

}  // namespace

std::optional<uint64_t> ParseUint(std::string_view s, bool* range_error) {
  uint64_t n = 0;
  gotext::NumError e = gotext::ParseUint(s, 0, 64, &n);
  // Tells a number that is too large from one that is malformed; both return an empty optional.
  if (range_error) *range_error = e == gotext::NumError::kRange;
  if (e != gotext::NumError::kNone) return std::nullopt;
  return n;
}

std::optional<int64_t> ParseInt(std::string_view s, bool* range_error) {
  int64_t n = 0;
  gotext::NumError e = gotext::ParseInt(s, 0, 64, &n);
  if (range_error) *range_error = e == gotext::NumError::kRange;
  if (e != gotext::NumError::kNone) return std::nullopt;
  return n;
}

std::optional<double> ParseFloat(std::string_view s, bool* range_error) {
  if (range_error != nullptr) *range_error = false;
  // Validate Go's float literal grammar, then let strtod convert.
  std::string clean;
  clean.reserve(s.size());
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
  bool hex = false;
  if (i + 1 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    clean.append("0x");
    i += 2;
  }
  bool underscores = false;
  size_t mant_digits = 0;
  bool dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (dot) return std::nullopt;
      dot = true;
      clean.push_back(c);
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      ++mant_digits;
      clean.push_back(c);
      continue;
    }
    break;
  }
  // Words such as "inf" and "nan", which strtod would accept, have no digits here and are refused.
  if (mant_digits == 0) return std::nullopt;
  // In hex e is a digit and was taken by the loop above, so the exponent letter there is p.
  if (i < s.size() && ((!hex && Lower(s[i]) == 'e') || (hex && Lower(s[i]) == 'p'))) {
    clean.push_back(s[i++]);
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.push_back(s[i++]);
    size_t exp_digits = 0;
    for (; i < s.size(); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      if (s[i] < '0' || s[i] > '9') break;
      ++exp_digits;
      clean.push_back(s[i]);
    }
    if (exp_digits == 0) return std::nullopt;
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs a p exponent
  }
  if (i != s.size()) return std::nullopt;
  // The placement of underscores is checked on the original text because the copy no longer has
  // them.
  if (underscores && !gotext::UnderscoreOK(s)) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double f = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  // strtod may report ERANGE for tiny results too. Only overflow is an error, so 1e400 fails while
  // 1e-400 is returned as strtod gives it.
  if (errno == ERANGE && std::isinf(f)) {
    if (range_error != nullptr) *range_error = true;
    return std::nullopt;
  }
  return f;
}

}  // namespace texttemplate::detail
