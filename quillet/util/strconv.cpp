#include "util/strconv.h"

#include <string>

#include "util/gofmt.h"

namespace quillet::util {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Go's rule for "_" in number literals: only between digits, or right
// after a base prefix.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      hex = p == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && DigitValue(c) < 16)) {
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

}  // namespace

Result<uint64_t> ParseUintBase0(std::string_view text, int bits) {
  const std::string quoted = util::Quote(text);
  auto syntax = [&] { return Error("strconv.ParseUint: parsing " + quoted + ": invalid syntax"); };
  auto range = [&] {
    return Error("strconv.ParseUint: parsing " + quoted + ": value out of range");
  };
  std::string_view s = text;
  if (s.empty()) return syntax();
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  bool underscores = false;
  bool overflow = false;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return syntax();
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoreOK(text)) return syntax();
  if (overflow || n > max) return range();
  return n;
}

Result<int64_t> ParseIntBase0(std::string_view text, int bits) {
  const std::string quoted = util::Quote(text);
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto un = ParseUintBase0(s, 64);
  const bool range = !un.ok() && un.error().message().ends_with("value out of range");
  if (!un.ok() && !range) {
    return Error("strconv.ParseInt: parsing " + quoted + ": invalid syntax");
  }
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (range || (!neg && *un >= cutoff) || (neg && *un > cutoff)) {
    return Error("strconv.ParseInt: parsing " + quoted + ": value out of range");
  }
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

}  // namespace quillet::util
