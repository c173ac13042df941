#include "util/strings.h"

#include <locale.h>
#include <wctype.h>

#include <clocale>

#include "gotext/utf8.h"

namespace quillet::util {
namespace {

locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return l;
  }();
  return loc;
}

template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(map(static_cast<char32_t>(c)));
      ++i;
      continue;
    }
    int w = 0;
    char32_t r = DecodeRune(s, i, &w);
    if (r == 0xFFFD && w == 1) {
      out += s[i];  // keep invalid bytes as they are
    } else {
      AppendRune(&out, map(r));
    }
    i += static_cast<size_t>(w);
  }
  return out;
}

char32_t Upper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t l = Utf8Locale();
  return l ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), l)) : r;
}

char32_t Lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t l = Utf8Locale();
  return l ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), l)) : r;
}

}  // namespace

char32_t DecodeMultibyteRune(std::string_view s, size_t i, int* width) {
  size_t w = 0;
  char32_t r = gotext::DecodeRune(s, i, &w);
  *width = static_cast<int>(w);
  return r;
}

void AppendRune(std::string* out, char32_t r) { gotext::AppendRune(out, r); }

std::string ToUpper(std::string_view s) { return MapRunes(s, Upper); }
std::string ToLower(std::string_view s) { return MapRunes(s, Lower); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    int wa = 0, wb = 0;
    char32_t ra = DecodeRune(a, i, &wa);
    char32_t rb = DecodeRune(b, j, &wb);
    if (ra != rb && Lower(ra) != Lower(rb) && Upper(ra) != Upper(rb)) return false;
    i += static_cast<size_t>(wa);
    j += static_cast<size_t>(wb);
  }
  return i == a.size() && j == b.size();
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      int w = 0;
      DecodeRune(s, i, &w);
      out.emplace_back(s.substr(i, static_cast<size_t>(w)));
      i += static_cast<size_t>(w);
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace quillet::util
