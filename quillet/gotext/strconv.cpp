#include "gotext/strconv.h"

#include "gotext/quote.h"

namespace gotext {
namespace {

char Lower(char c) { return static_cast<char>(c | 0x20); }

}  // namespace

NumError ParseUint(std::string_view s, int base, int bits, uint64_t* out) {
  *out = 0;
  if (s.empty()) return NumError::kSyntax;
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  // The smallest n for which n*base overflows 64 bits.
  const uint64_t cutoff = UINT64_MAX / static_cast<uint64_t>(base) + 1;
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumError::kSyntax;
    }
    if (d >= static_cast<unsigned>(base)) return NumError::kSyntax;
    if (n >= cutoff) {
      *out = max;
      return NumError::kRange;
    }
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + d;
    if (n1 < n || n1 > max) {
      *out = max;
      return NumError::kRange;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return NumError::kSyntax;
  *out = n;
  return NumError::kNone;
}

NumError ParseInt(std::string_view s, int base, int bits, int64_t* out) {
  *out = 0;
  if (s.empty()) return NumError::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  NumError e = ParseUint(s, base, bits, &un);
  if (e == NumError::kSyntax) return e;
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && un >= cutoff) {
    *out = static_cast<int64_t>(cutoff - 1);
    return NumError::kRange;
  }
  if (neg && un > cutoff) {
    *out = static_cast<int64_t>(0 - cutoff);
    return NumError::kRange;
  }
  *out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return NumError::kNone;
}

std::string NumErrorText(std::string_view fn, std::string_view s, NumError e) {
  std::string text = "strconv.";
  text += fn;
  text += ": parsing ";
  AppendQuote(&text, s);
  text += e == NumError::kRange ? ": value out of range" : ": invalid syntax";
  return text;
}

bool UnderscoreOK(std::string_view s) {
  // The class of the last character: '^' the start, '0' a digit or base
  // prefix, '_' an underscore, '!' anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace gotext
