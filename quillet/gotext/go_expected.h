// For tests: what Go 1.19 says about a sample of runes and texts and about
// every code point, plane by plane (go_expected.inc, written by
// tests/oracles/unicode_tables.go), how it formats floats (go_floats.inc,
// written by tests/oracles/floats.go), and the helpers that rebuild the
// inputs the generators hashed.
#pragma once

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

struct GoFloatRow {
  uint64_t bits;  // of the double
  char fmt;
  int prec;
  const char* text;
};

struct GoFloatHashRow {
  char fmt;
  int prec;
  uint64_t hash;
};

#include "gotext/go_expected.inc"
#include "gotext/go_floats.inc"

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

// The doubles whose texts kGoFloatHashes hash, as floats.go draws them:
// splitmix64 from seed 1; even ones are bit patterns (NaNs and infinities
// drawn again), odd ones D * 10^E for a draw D mod 10^17 and E = (a second
// draw mod 37) - 28, read back correctly rounded.
inline std::vector<double> FloatStream() {
  uint64_t state = 1;
  auto next = [&state] {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  std::vector<double> out;
  while (out.size() < kGoFloatStreamSize) {
    if (out.size() % 2 == 0) {
      const double f = std::bit_cast<double>(next());
      if (std::isnan(f) || std::isinf(f)) continue;
      out.push_back(f);
    } else {
      const uint64_t digits = next() % 100000000000000000ULL;
      const int exp = static_cast<int>(next() % 37) - 28;
      const std::string text = std::to_string(digits) + "e" + std::to_string(exp);
      double f = 0;
      std::from_chars(text.data(), text.data() + text.size(), f);
      out.push_back(f);
    }
  }
  return out;
}

}  // namespace gotext::oracle
