// The Unicode classes, UTF-8 decoding and quoting against Go 1.19 itself
// (gotext/go_expected.h): sample rows, and per-plane hashes that cover every
// code point.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "gotext/go_expected.h"
#include "gotext/quote.h"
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

}  // namespace
}  // namespace gotext
