#include "util/gofmt.h"

#include <wctype.h>

#include <cstdio>

#include "util/strings.h"

namespace quillet::util {
namespace {

// Printable as Go's strconv.IsPrint: letters, marks, numbers, punctuation,
// symbols and the ASCII space. iswprint in C.UTF-8 is a close stand-in.
bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r == 0xFFFD) return true;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xA0 || r == 0xAD) return false;
  if (r >= 0x2028 && r <= 0x2029) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and format marks
  return true;
}

void AppendHex(std::string* out, const char* prefix, unsigned v, int digits) {
  char buf[16];
  snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, v);
  *out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    int w = 0;
    char32_t r = DecodeRune(s, i, &w);
    if (r == 0xFFFD && w == 1) {
      AppendHex(&out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += static_cast<size_t>(w);
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintRune(r)) {
      AppendRune(&out, r);
    } else if (r < 0x20 || r == 0x7F) {
      AppendHex(&out, "\\x", static_cast<unsigned>(r), 2);
    } else if (r < 0x10000) {
      AppendHex(&out, "\\u", static_cast<unsigned>(r), 4);
    } else {
      AppendHex(&out, "\\U", static_cast<unsigned>(r), 8);
    }
  }
  out += '"';
  return out;
}

std::string GoStringSlice(const std::vector<std::string>& items) {
  std::string out = "[]string{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += Quote(items[i]);
  }
  out += "}";
  return out;
}

std::string BracketList(const std::vector<std::string>& items) {
  return "[" + Join(items, " ") + "]";
}

}  // namespace quillet::util
