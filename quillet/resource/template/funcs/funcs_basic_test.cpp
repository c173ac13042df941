/*
 * Pins the results and exact error texts of the plain-value helpers, mostly through tables of
 * inputs and expected outcomes. ASSERT on ok() usually guards the dereference of a Result, and
 * each table check streams its input so that a failure names the row. The environment and file
 * tests change real process and disk state, while the host name test compares with the system
 * call. Templates may depend on the message wording and byte offsets, so a changed expectation
 * here is a change in behaviour.
 */
#include "resource/template/funcs/funcs_basic.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>

namespace quillet::resource::template_ {
namespace {

// The int64_t extremes, where negation, division by -1 and inclusive loops need special handling.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Covers both loops of ReplaceText. The rows with an empty old_text check the insertion at each
// end, the stop after n insertions, the empty subject, and that a two-byte character is stepped
// over whole instead of being split.
TEST(ReplaceTextTest, MatchesGoStringsReplace) {
  struct Case {
    const char* s;
    const char* old_text;
    const char* new_text;
    int64_t n;
    const char* want;
  } cases[] = {
      {"a.b.c", ".", "/", -1, "a/b/c"},
      {"a.b.c", ".", "/", 1, "a/b.c"},
      {"a.b.c", ".", "/", 0, "a.b.c"},
      {"aaaa", "aa", "b", 1, "baa"},
      {"aaaa", "aa", "b", -1, "bb"},
      {"abc", "x", "y", -1, "abc"},
      {"abc", "", "-", -1, "-a-b-c-"},
      {"abc", "", "-", 2, "-a-bc"},
      {"h\xc3\xa9llo", "", "|", -1, "|h|\xc3\xa9|l|l|o|"},
      {"", "", "x", -1, "x"},
      {"abc", "b", "", -1, "ac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceText(c.s, c.old_text, c.new_text, c.n), c.want)
        << c.s << " " << c.old_text << " " << c.n;
  }
}

// The suffix is removed at most once and only at the very end. An empty suffix removes nothing,
// and a text equal to its suffix becomes empty.
TEST(TrimSuffixTest, RemovesOnlyATrailingSuffix) {
  EXPECT_EQ(TrimSuffix("name.conf", ".conf"), "name");
  EXPECT_EQ(TrimSuffix("name.conf.bak", ".conf"), "name.conf.bak");
  EXPECT_EQ(TrimSuffix("x", ""), "x");
  EXPECT_EQ(TrimSuffix(".conf", ".conf"), "");
}

// Set but empty must behave like unset. The names carry a prefix of their own because setenv acts
// on the whole process, and the first two stay set after the test.
TEST(GetenvTest, EmptyOrUnsetFallsBackToTheFirstDefault) {
  ::setenv("QUILLET_FUNCS_SET", "value", 1);
  ::setenv("QUILLET_FUNCS_EMPTY", "", 1);
  ::unsetenv("QUILLET_FUNCS_UNSET");
  EXPECT_EQ(Getenv("QUILLET_FUNCS_SET", {"d"}), "value");
  EXPECT_EQ(Getenv("QUILLET_FUNCS_EMPTY", {"d1", "d2"}), "d1");
  EXPECT_EQ(Getenv("QUILLET_FUNCS_UNSET", {"d1"}), "d1");
  EXPECT_EQ(Getenv("QUILLET_FUNCS_UNSET", {}), "");
  EXPECT_EQ(Getenv("QUILLET_FUNCS_EMPTY", {}), "");
}

TEST(HostnameTest, IsTheKernelsName) {
  // Zero-filled with the last byte withheld from the call, so the comparison below reads a
  // terminated string.
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  auto h = Hostname();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, buf);
}

// Any failure other than a missing target counts as existing, so a denied or malformed path gives
// true. A dangling link gives false because its target is what is looked up.
TEST(IsFileExistTest, OnlyAMissingPathIsFalse) {
  namespace fs = std::filesystem;
  // A writable array, since mkdtemp replaces the X characters in place with the name it made.
  char tmpl[] = "/tmp/quillet-funcs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir(tmpl);
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "file", dir / "good-link");
  fs::create_symlink(dir / "nowhere", dir / "dangling-link");
  fs::create_directory(dir / "locked");
  std::ofstream(dir / "locked" / "inner") << "x";

  EXPECT_TRUE(IsFileExist((dir / "file").string()));
  EXPECT_TRUE(IsFileExist(dir.string()));
  EXPECT_TRUE(IsFileExist((dir / "good-link").string()));
  EXPECT_FALSE(IsFileExist((dir / "missing").string()));
  EXPECT_FALSE(IsFileExist((dir / "dangling-link").string()));  // links are followed
  // A path through a regular file fails with ENOTDIR, which is not "missing".
  EXPECT_TRUE(IsFileExist((dir / "file" / "below").string()));
  // With mode 0 on the directory, nothing inside can be looked up, so present and absent names
  // fail alike and both must give true. The mode is put back afterwards so that remove_all can
  // enter the directory.
  if (geteuid() != 0) {  // root is never denied
    ::chmod((dir / "locked").c_str(), 0);
    EXPECT_TRUE(IsFileExist((dir / "locked" / "inner").string()));
    EXPECT_TRUE(IsFileExist((dir / "locked" / "absent").string()));
    ::chmod((dir / "locked").c_str(), 0700);
  }
  fs::remove_all(dir);
}

// Lengths 0 to 3 cover no output, two, one and no padding characters.
TEST(Base64Test, EncodesWithPadding) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  // The explicit length keeps the trailing zero byte. The first three bytes split into 63, 63, 59
  // and 61, giving "//79", and the lone zero byte gives "AA==".
  EXPECT_EQ(Base64Encode(std::string("\xff\xfe\xfd\x00", 4)), "//79AA==");
}

TEST(Base64Test, DecodesAndSkipsLineBreaks) {
  struct Case {
    const char* in;
    // A std::string rather than a const char*, because one expected value contains a zero byte
    // that would cut a C string short.
    std::string want;
  } cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"Y\r\nW\nJj", "abc"},
      {"YW\nI=\n", "ab"},
      {"YQ=\n=", "a"},
      {"YWJj\n", "abc"},
      {"\n\n", ""},
      {"YR==", "a"},  // unused trailing bits are allowed
      {"//79AA==", std::string("\xff\xfe\xfd\x00", 4)},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The offset depends on how decoding failed. An unpadded partial quantum names the position
// reached less the symbols read: "YWJjZA" stops at 6 with two, so 4. Missing second padding names
// the input's length, counting line breaks: "YQ=\n" gives 4. Data after the padding names its
// first byte that is no line break: "YQ==\n\nx" gives 6. A space is not skipped, so "YW Jj" fails
// at 2.
TEST(Base64Test, MalformedInputNamesTheByteAsGoDoes) {
  struct Case {
    const char* in;
    int offset;
  } cases[] = {
      {"YQ", 0},     {"YQ=", 3},   {"Y", 0},     {"YQ==YQ==", 4},  {"YQ=x", 2},
      {"Y===", 1},   {"=", 0},     {"YWJj!", 4}, {"YQ==\n\nx", 6}, {"YWJjZA=", 7},
      {"YWJjZA", 4}, {"YQ=\n", 4}, {"YW Jj", 2},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(),
              "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.in;
  }
}

// Matching is by exact spelling: mixed case such as "tRUE", surrounding blanks and other numbers
// are errors, not false.
TEST(ParseBoolTest, AcceptsGoSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto b = ParseBool(t);
    ASSERT_TRUE(b.ok()) << t;
    EXPECT_TRUE(*b) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto b = ParseBool(f);
    ASSERT_TRUE(b.ok()) << f;
    EXPECT_FALSE(*b) << f;
  }
  for (const char* bad : {"yes", "", "tRUE", " true", "2"}) {
    auto b = ParseBool(bad);
    ASSERT_FALSE(b.ok()) << bad;
  }
  EXPECT_EQ(ParseBool("yes").error().message(),
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

// Leading zeros do not switch to octal, and both extremes of the range must parse without
// overflowing on the way.
TEST(AtoiTest, ParsesSignedDecimal) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-5", -5},
      {"00012", 12},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
  };
  for (const auto& c : cases) {
    auto n = Atoi(c.in);
    ASSERT_TRUE(n.ok()) << c.in << ": " << n.error().message();
    EXPECT_EQ(*n, c.want) << c.in;
  }
}

// Digits are judged from left to right, so whichever problem comes first decides the message:
// "1x999..." is a syntax error although its digits are too many, while twenty nines followed by x
// are already out of range before the x is reached.
TEST(AtoiTest, ErrorsReadAsGoStrconv) {
  struct Case {
    const char* in;
    const char* why;
  } cases[] = {
      {"", "invalid syntax"},
      {"+", "invalid syntax"},
      {"-", "invalid syntax"},
      {"0x10", "invalid syntax"},
      {" 1", "invalid syntax"},
      {"1_000", "invalid syntax"},
      {"1.5", "invalid syntax"},
      {"\xd9\xa1", "invalid syntax"},  // a non-ASCII digit
      {"1x99999999999999999999", "invalid syntax"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"99999999999999999999x", "value out of range"},  // overflow is found first
      {"123456789012345678901234567890", "value out of range"},
  };
  for (const auto& c : cases) {
    auto n = Atoi(c.in);
    ASSERT_FALSE(n.ok()) << c.in;
    // Joining the raw input between quotes works only because no row needs escaping; a row with a
    // quote or control character belongs in the separate check below.
    EXPECT_EQ(n.error().message(), std::string("strconv.Atoi: parsing \"") + c.in + "\": " + c.why);
  }
  // The input is quoted as Go quotes it.
  EXPECT_EQ(Atoi("a\"b\n").error().message(),
            "strconv.Atoi: parsing \"a\\\"b\\n\": invalid syntax");
}

TEST(ArithmeticTest, WrapsAsTwosComplement) {
  EXPECT_EQ(AddInt(2, 3), 5);
  EXPECT_EQ(AddInt(kMax, 1), kMin);
  EXPECT_EQ(SubInt(kMin, 1), kMax);
  EXPECT_EQ(SubInt(3, 5), -2);
  EXPECT_EQ(MulInt(6, -7), -42);
  // Twice the maximum is 2^64 - 2, which reads as -2 in 64 bits.
  EXPECT_EQ(MulInt(kMax, 2), -2);
  EXPECT_EQ(MulInt(kMin, -1), kMin);
}

// In each row quotient * b + remainder gives back a, modulo 2^64: for -7 and 2, -3 * 2 - 1 = -7.
// The remainder follows the sign of a, not of b. The row kMin, -1 takes the special branches of
// both functions.
TEST(ArithmeticTest, DivAndModTruncateTowardZero) {
  struct Case {
    int64_t a, b, quotient, remainder;
  } cases[] = {
      {7, 2, 3, 1},         {7, -2, -3, 1},     {-7, 2, -3, -1},
      {-7, -2, 3, -1},      {0, 5, 0, 0},       {kMin, -1, kMin, 0},
      {kMax, -1, -kMax, 0}, {kMin, 1, kMin, 0}, {kMin, kMin, 1, 0},
  };
  for (const auto& c : cases) {
    auto q = DivInt(c.a, c.b);
    auto r = ModInt(c.a, c.b);
    ASSERT_TRUE(q.ok() && r.ok()) << c.a << " " << c.b;
    EXPECT_EQ(*q, c.quotient) << c.a << " / " << c.b;
    EXPECT_EQ(*r, c.remainder) << c.a << " % " << c.b;
  }
}

TEST(ArithmeticTest, DivisionByZeroIsAnError) {
  // Includes 0 / 0 and the minimum, as the divisor must be tested whatever the dividend is.
  for (int64_t a : {int64_t{1}, int64_t{0}, kMin}) {
    auto q = DivInt(a, 0);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().message(), "runtime error: integer divide by zero");
    auto r = ModInt(a, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "runtime error: integer divide by zero");
  }
}

TEST(SeqTest, CountsInclusively) {
  EXPECT_EQ(*Seq(1, 3), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(*Seq(2, 2), (std::vector<int64_t>{2}));
  EXPECT_TRUE(Seq(3, 1)->empty());
  EXPECT_EQ(*Seq(-2, 0), (std::vector<int64_t>{-2, -1, 0}));
  // The ends of the range neither loop forever nor overflow.
  EXPECT_EQ(*Seq(kMax - 1, kMax), (std::vector<int64_t>{kMax - 1, kMax}));
  EXPECT_EQ(*Seq(kMin, kMin + 1), (std::vector<int64_t>{kMin, kMin + 1}));
  // Guards the early return in Seq: unsigned, kMin - kMax wraps to 1, which would pass the length
  // check.
  EXPECT_TRUE(Seq(kMax, kMin)->empty());
}

TEST(SeqTest, RefusesRangesTooLongToHold) {
  // The widest possible range: the unsigned difference is 2^64 - 1, which still fits, so it is
  // refused before anything is reserved.
  auto huge = Seq(kMin, kMax);
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().message().find("too long"), std::string::npos);
  // The two sides of the limit: 0 to kMaxSeqLength has one element too many, and starting at 1
  // gives exactly the permitted number.
  EXPECT_FALSE(Seq(0, static_cast<int64_t>(kMaxSeqLength)).ok());
  EXPECT_TRUE(Seq(1, static_cast<int64_t>(kMaxSeqLength)).ok());
}

}  // namespace
}  // namespace quillet::resource::template_
