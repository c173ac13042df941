// The Unicode classes, UTF-8 decoding and quoting against Go 1.19 itself
// (gotext/go_expected.h): sample rows, and per-plane hashes that cover every
// code point.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "gotext/go_expected.h"
#include "gotext/quote.h"
#include "gotext/strconv.h"
#include "gotext/unicode.h"
#include "gotext/utf8.h"

namespace gotext {
namespace {

using oracle::Fnv1a;
using oracle::GoPlaneRow;
using oracle::GoRuneRow;
using oracle::GoTextRow;
using oracle::kGoPlaneRows;
using oracle::kGoRuneRows;
using oracle::kGoTextRows;
using oracle::PlaneText;

TEST(UnicodeClasses, SampleRunesMatchGo) {
  for (const GoRuneRow& row : kGoRuneRows) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(row.r));
    EXPECT_EQ(IsLetter(row.r), row.letter);
    EXPECT_EQ(IsDigit(row.r), row.digit);
    EXPECT_EQ(IsSpace(row.r), row.space);
    EXPECT_EQ(IsPrint(row.r), row.print);
    EXPECT_EQ(QuoteRune(row.r), row.quote_rune);
    EXPECT_EQ(QuoteRuneToASCII(row.r), row.quote_rune_ascii);
  }
}

TEST(UnicodeClasses, EveryCodePointMatchesGo) {
  for (const GoPlaneRow& row : kGoPlaneRows) {
    std::string classes;
    for (char32_t r = row.plane << 16; r < (row.plane + 1) << 16; ++r) {
      classes.push_back(
          static_cast<char>(IsLetter(r) | IsDigit(r) << 1 | IsSpace(r) << 2 | IsPrint(r) << 3));
    }
    EXPECT_EQ(Fnv1a(classes), row.classes_hash) << "plane " << row.plane;
  }
}

TEST(UnicodeClasses, ValuesBeyondUnicodeAreInNoClass) {
  EXPECT_STREQ(UnicodeVersion(), "13.0.0");
  // The lexer's end-of-input marker among them.
  for (char32_t r : {char32_t{0x110000}, char32_t{0x7FFFFFFF}, char32_t{0xFFFFFFFF}}) {
    EXPECT_FALSE(IsLetter(r) || IsDigit(r) || IsSpace(r) || IsPrint(r))
        << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(Utf8, DecodingMatchesGo) {
  for (const GoTextRow& row : kGoTextRows) {
    SCOPED_TRACE(Quote(row.text));
    size_t w = 99;
    EXPECT_EQ(DecodeRune(row.text, 0, &w), row.first);
    EXPECT_EQ(w, row.first_width);
    w = 99;
    EXPECT_EQ(DecodeLastRune(row.text, row.text.size(), &w), row.last);
    EXPECT_EQ(w, row.last_width);
    EXPECT_EQ(RuneCount(row.text), row.runes);
  }
}

TEST(Utf8, EveryRuneRoundTripsAndInvalidOnesEncodeAsRuneError) {
  std::string s;
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    s.clear();
    AppendRune(&s, r);
    size_t w = 0;
    char32_t got = DecodeRune(s, 0, &w);
    char32_t want = ValidRune(r) ? r : kRuneError;
    if (got != want || w != s.size()) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(r) << " decodes as "
                    << static_cast<uint32_t>(got) << " width " << w;
      break;
    }
  }
  s.clear();
  AppendRune(&s, 0x110000);
  EXPECT_EQ(s, "\xEF\xBF\xBD");
  // Past the end: no rune, no width, in the middle of a string too.
  size_t w = 99;
  EXPECT_EQ(DecodeRune("ab", 2, &w), kRuneError);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(DecodeLastRune("ab", 0, &w), kRuneError);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(DecodeLastRune("\xC3\xA9x", 2, &w), U'\u00E9');
  EXPECT_EQ(w, 2u);
}

TEST(Quote, SampleTextsMatchGo) {
  for (const GoTextRow& row : kGoTextRows) {
    SCOPED_TRACE(row.quote_ascii);
    EXPECT_EQ(Quote(row.text), row.quote);
    EXPECT_EQ(QuoteToASCII(row.text), row.quote_ascii);
    EXPECT_EQ(CanBackquote(row.text), row.can_backquote);
  }
}

TEST(Quote, EveryCodePointMatchesGo) {
  for (const GoPlaneRow& row : kGoPlaneRows) {
    std::string text = PlaneText(row.plane);
    EXPECT_EQ(Fnv1a(Quote(text)), row.quote_hash) << "plane " << row.plane;
    EXPECT_EQ(Fnv1a(QuoteToASCII(text)), row.quote_ascii_hash) << "plane " << row.plane;
  }
}

TEST(Quote, AppendFormsAddToWhatIsThere) {
  std::string out = "x=";
  AppendQuote(&out, "\xE2\x81\xA0\xE2\x82\xAC");
  AppendQuoteToASCII(&out, "\xE2\x82\xAC");
  AppendQuoteRune(&out, U'\u20AC');
  AppendQuoteRuneToASCII(&out, 0xD800);
  EXPECT_EQ(out, "x=\"\\u2060\xE2\x82\xAC\"\"\\u20ac\"'\xE2\x82\xAC''\\ufffd'");
}

// Rows printed by Go 1.19's strconv (ParseUint, ParseInt, Atoi).
TEST(GoStrconv, IntegersParseAndFailAsGo) {
  struct UintCase {
    const char* s;
    int base, bits;
    uint64_t want;
    const char* err;
  };
  const UintCase uints[] = {
      {"0", 0, 64, 0u, ""},
      {"0x1F", 0, 64, 31u, ""},
      {"0o17", 0, 64, 15u, ""},
      {"017", 0, 64, 15u, ""},
      {"0b101", 0, 64, 5u, ""},
      {"1_000", 0, 64, 1000u, ""},
      {"1__0", 0, 64, 0u, "strconv.ParseUint: parsing \"1__0\": invalid syntax"},
      {"_1", 0, 64, 0u, "strconv.ParseUint: parsing \"_1\": invalid syntax"},
      {"0x_1f", 0, 64, 31u, ""},
      {"08", 0, 64, 0u, "strconv.ParseUint: parsing \"08\": invalid syntax"},
      {"", 0, 64, 0u, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"0x", 0, 64, 0u, "strconv.ParseUint: parsing \"0x\": invalid syntax"},
      {"18446744073709551615", 0, 64, 18446744073709551615u, ""},
      {"18446744073709551616", 0, 64, 18446744073709551615u,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"99999999999999999999x", 0, 64, 18446744073709551615u,
       "strconv.ParseUint: parsing \"99999999999999999999x\": value out of range"},
      {"4294967296", 0, 32, 4294967295u,
       "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"4294967295", 0, 32, 4294967295u, ""},
      {"1_0", 10, 64, 0u, "strconv.ParseUint: parsing \"1_0\": invalid syntax"},
      {"+5", 0, 64, 0u, "strconv.ParseUint: parsing \"+5\": invalid syntax"},
      {"12a", 10, 64, 0u, "strconv.ParseUint: parsing \"12a\": invalid syntax"},
      {"zz", 36, 64, 1295u, ""},
  };
  for (const auto& c : uints) {
    uint64_t n = 0;
    gotext::NumError e = gotext::ParseUint(c.s, c.base, c.bits, &n);
    EXPECT_EQ(n, c.want) << c.s;
    EXPECT_EQ(e == gotext::NumError::kNone ? "" : gotext::NumErrorText("ParseUint", c.s, e), c.err)
        << c.s;
  }
  struct IntCase {
    const char* s;
    int base, bits;
    int64_t want;
    const char* err;
  };
  const IntCase ints[] = {
      {"-0x10", 0, 64, -16, ""},
      {"+0b1", 0, 64, 1, ""},
      {"-9223372036854775808", 0, 64, INT64_MIN, ""},
      {"9223372036854775808", 0, 64, 9223372036854775807,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0, 64, INT64_MIN,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"-", 0, 64, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"+", 10, 64, 0, "strconv.ParseInt: parsing \"+\": invalid syntax"},
      {"-2147483649", 0, 32, -2147483648,
       "strconv.ParseInt: parsing \"-2147483649\": value out of range"},
      {"2147483647", 0, 32, 2147483647, ""},
      {"-1_2", 0, 64, -12, ""},
      {"--1", 0, 64, 0, "strconv.ParseInt: parsing \"--1\": invalid syntax"},
      {"99999999999999999999x", 10, 64, 9223372036854775807,
       "strconv.ParseInt: parsing \"99999999999999999999x\": value out of range"},
  };
  for (const auto& c : ints) {
    int64_t n = 0;
    gotext::NumError e = gotext::ParseInt(c.s, c.base, c.bits, &n);
    EXPECT_EQ(n, c.want) << c.s;
    EXPECT_EQ(e == gotext::NumError::kNone ? "" : gotext::NumErrorText("ParseInt", c.s, e), c.err)
        << c.s;
  }
  // Atoi is ParseInt(s, 10, 64) under its own name.
  struct AtoiCase {
    const char* s;
    int64_t want;
    const char* err;
  };
  const AtoiCase atois[] = {
      {"7", 7, ""},
      {"-7", -7, ""},
      {"+7", 7, ""},
      {"", 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"-", 0, "strconv.Atoi: parsing \"-\": invalid syntax"},
      {"1_0", 0, "strconv.Atoi: parsing \"1_0\": invalid syntax"},
      {"0x10", 0, "strconv.Atoi: parsing \"0x10\": invalid syntax"},
      {"9223372036854775807", 9223372036854775807, ""},
      {"9223372036854775808", 9223372036854775807,
       "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      {"12345678901234567890123", 9223372036854775807,
       "strconv.Atoi: parsing \"12345678901234567890123\": value out of range"},
      {"１", 0, "strconv.Atoi: parsing \"１\": invalid syntax"},
  };
  for (const auto& c : atois) {
    int64_t n = 0;
    gotext::NumError e = gotext::ParseInt(c.s, 10, 64, &n);
    if (e != gotext::NumError::kNone) n = e == gotext::NumError::kRange ? n : 0;
    EXPECT_EQ(n, c.want) << c.s;
    EXPECT_EQ(e == gotext::NumError::kNone ? "" : gotext::NumErrorText("Atoi", c.s, e), c.err)
        << c.s;
  }
}

}  // namespace
}  // namespace gotext
