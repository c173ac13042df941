// For tests: what Go 1.19 says about a sample of runes and texts and about
// every code point, plane by plane (go_expected.inc, written by
// tests/oracles/unicode_tables.go), and the helpers that rebuild the inputs
// the generator hashed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gotext/utf8.h"

namespace gotext::oracle {

using namespace std::string_view_literals;

struct GoRuneRow {
  char32_t r;
  bool letter, digit, space, print;
  const char* quote_rune;
  const char* quote_rune_ascii;
};

struct GoTextRow {
  std::string_view text;
  char32_t first;
  size_t first_width;
  char32_t last;
  size_t last_width;
  size_t runes;
  const char* quote;
  const char* quote_ascii;
  bool can_backquote;
};

struct GoPlaneRow {
  uint32_t plane;
  uint64_t classes_hash;
  uint64_t quote_hash;
  uint64_t quote_ascii_hash;
};

#include "gotext/go_expected.inc"

// FNV-1a, 64 bits (Go's hash/fnv New64a).
inline uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Code points lo..hi-1 in order, surrogates in UTF-8's bit pattern (which no
// decoder accepts), as the generator writes them.
inline std::string CodePointText(char32_t lo, char32_t hi) {
  std::string s;
  for (char32_t r = lo; r < hi; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) {
      s.push_back(static_cast<char>(0xE0 | (r >> 12)));
      s.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
      AppendRune(&s, r);
    }
  }
  return s;
}

inline std::string PlaneText(uint32_t plane) {
  return CodePointText(plane << 16, (plane + 1) << 16);
}

}  // namespace gotext::oracle
