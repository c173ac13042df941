#include "util/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quillet::util {
namespace {

// Rows printed by Go itself: go run tests/oracles/durations.go
TEST(GoDuration, ParseAndFormatAgreeWithGo) {
  struct Case {
    const char* text;
    bool ok;
    int64_t ns;
    const char* out;  // Duration.String() of the value, or the error
  } cases[] = {
      {"0", true, 0LL, "0s"},
      {"5s", true, 5000000000LL, "5s"},
      {"30s", true, 30000000000LL, "30s"},
      {"1478s", true, 1478000000000LL, "24m38s"},
      {"-5s", true, -5000000000LL, "-5s"},
      {"+5s", true, 5000000000LL, "5s"},
      {"-0", true, 0LL, "0s"},
      {"+0", true, 0LL, "0s"},
      {"5.0s", true, 5000000000LL, "5s"},
      {"5.6s", true, 5600000000LL, "5.6s"},
      {"5.s", true, 5000000000LL, "5s"},
      {".5s", true, 500000000LL, "500ms"},
      {"1.0s", true, 1000000000LL, "1s"},
      {"1.00s", true, 1000000000LL, "1s"},
      {"1.004s", true, 1004000000LL, "1.004s"},
      {"1.0040s", true, 1004000000LL, "1.004s"},
      {"100.00100s", true, 100001000000LL, "1m40.001s"},
      {"10ns", true, 10LL, "10ns"},
      {"11us", true, 11000LL, "11µs"},
      {"12µs", true, 12000LL, "12µs"},
      {"12μs", true, 12000LL, "12µs"},
      {"13ms", true, 13000000LL, "13ms"},
      {"14s", true, 14000000000LL, "14s"},
      {"15m", true, 900000000000LL, "15m0s"},
      {"16h", true, 57600000000000LL, "16h0m0s"},
      {"3h30m", true, 12600000000000LL, "3h30m0s"},
      {"10.5s4m", true, 250500000000LL, "4m10.5s"},
      {"-2m3.4s", true, -123400000000LL, "-2m3.4s"},
      {"1h2m3s4ms5us6ns", true, 3723004005006LL, "1h2m3.004005006s"},
      {"39h9m14.425s", true, 140954425000000LL, "39h9m14.425s"},
      {"52763797000ns", true, 52763797000LL, "52.763797s"},
      {"0.3333333333333333333h", true, 1200000000000LL, "20m0s"},
      {"9007199254740993ns", true, 9007199254740993LL, "2501h59m59.254740993s"},
      {"9223372036854775807ns", true, 9223372036854775807LL, "2562047h47m16.854775807s"},
      {"9223372036.854775807s", true, 9223372036854775807LL, "2562047h47m16.854775807s"},
      {"-9223372036854775808ns", true, std::numeric_limits<int64_t>::min(),
       "-2562047h47m16.854775808s"},
      {"0.100000000000000000000h", true, 360000000000LL, "6m0s"},
      {"0.830103483285477580700h", true, 2988372539827LL, "49m48.372539827s"},
      {"2562047h47m16.854775807s", true, 9223372036854775807LL, "2562047h47m16.854775807s"},
      {"", false, 0, "time: invalid duration \"\""},
      {"3", false, 0, "time: missing unit in duration \"3\""},
      {"-", false, 0, "time: invalid duration \"-\""},
      {"s", false, 0, "time: invalid duration \"s\""},
      {".", false, 0, "time: invalid duration \".\""},
      {"-.", false, 0, "time: invalid duration \"-.\""},
      {".s", false, 0, "time: invalid duration \".s\""},
      {"+.s", false, 0, "time: invalid duration \"+.s\""},
      {"1d", false, 0, "time: unknown unit \"d\" in duration \"1d\""},
      {"\x85\x85", false, 0, "time: invalid duration \"\\x85\\x85\""},
      {"\xff"
       "ff",
       false, 0, "time: invalid duration \"\\xffff\""},
      {"1\"s", false, 0, "time: unknown unit \"\\\"s\" in duration \"1\\\"s\""},
      {"9223372036854775810ns", false, 0, "time: invalid duration \"9223372036854775810ns\""},
      {"9223372036854775808ns", false, 0, "time: invalid duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", false, 0, "time: invalid duration \"-9223372036854775809ns\""},
      {"9223372036854776us", false, 0, "time: invalid duration \"9223372036854776us\""},
      {"3000000h", false, 0, "time: invalid duration \"3000000h\""},
      {"9223372036854775.808us", false, 0, "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", false, 0,
       "time: invalid duration \"9223372036854ms775us808ns\""},
      {"1.5h", true, 5400000000000LL, "1h30m0s"},
      {"250ms", true, 250000000LL, "250ms"},
      {"0.5us", true, 500LL, "500ns"},
      {"1000000000ns", true, 1000000000LL, "1s"},
      {"59.999999999s", true, 59999999999LL, "59.999999999s"},
      {"-1ns", true, -1LL, "-1ns"},
  };
  for (const auto& c : cases) {
    auto d = ParseGoDuration(c.text);
    ASSERT_EQ(d.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(d.error().message(), c.out) << c.text;
      continue;
    }
    EXPECT_EQ(d->count(), c.ns) << c.text;
    EXPECT_EQ(FormatGoDuration(*d), c.out) << c.text;
  }
}

TEST(ParseWait, MinAndMaxWithTheirErrors) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* text;
    std::chrono::nanoseconds min, max;
    const char* error;
  } cases[] = {
      {"", {}, {}, ""},
      {"2s", seconds(2), seconds(8), ""},
      {"500ms:3s", milliseconds(500), seconds(3), ""},
      {"1s:1s", seconds(1), seconds(1), ""},
      {"2562047h", kMaxWait, kMaxWait, ""},  // beyond what a clock can add: as good as forever
      {"5",
       {},
       {},
       "invalid wait \"5\": time: missing unit in duration \"5\"; write \"5s\" for 5 seconds"},
      {"2s:1s", {}, {}, "invalid wait \"2s:1s\": MAX is less than MIN"},
      {"-1s",
       {},
       {},
       "invalid wait \"-1s\": negative duration \"-1s\"; write \"0s\" or more, such as \"30s\""},
      {"1s:-1s",
       {},
       {},
       "invalid wait \"1s:-1s\": negative duration \"-1s\"; write \"0s\" or more, such as "
       "\"30s\""},
      {"1s:", {}, {}, "invalid wait \"1s:\": time: invalid duration \"\""},
  };
  for (const auto& c : cases) {
    auto w = ParseWait(c.text);
    if (*c.error != '\0') {
      ASSERT_FALSE(w.ok()) << c.text;
      EXPECT_EQ(w.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(w.ok()) << c.text << ": " << w.error().message();
    EXPECT_EQ(w->min, c.min) << c.text;
    EXPECT_EQ(w->max, c.max) << c.text;
  }
}

// The durations of the daemon's own settings: Go durations of zero or more,
// with a hint of what to write instead of a bare number or a negative one.
TEST(SettingDuration, RefusesBareNumbersAndNegativesWithAHint) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
    const char* error;
  } cases[] = {
      {"30s", seconds(30), ""},
      {"0", seconds(0), ""},
      {"-0s", seconds(0), ""},
      {"1m30.5s", milliseconds(90500), ""},
      {"30", {}, "time: missing unit in duration \"30\"; write \"30s\" for 30 seconds"},
      {"1", {}, "time: missing unit in duration \"1\"; write \"1s\" for 1 second"},
      {"2.5", {}, "time: missing unit in duration \"2.5\"; write \"2.5s\" for 2.5 seconds"},
      {"-5", {}, "time: missing unit in duration \"-5\"; write \"0s\" or more, such as \"30s\""},
      {"-5s", {}, "negative duration \"-5s\"; write \"0s\" or more, such as \"30s\""},
      {"-1ns", {}, "negative duration \"-1ns\"; write \"0s\" or more, such as \"30s\""},
      {"1d", {}, "time: unknown unit \"d\" in duration \"1d\""},
      {"", {}, "time: invalid duration \"\""},
  };
  for (const auto& c : cases) {
    auto d = ParseSettingDuration(c.text);
    if (*c.error != '\0') {
      ASSERT_FALSE(d.ok()) << c.text;
      EXPECT_EQ(d.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  EXPECT_EQ(BareNumberDuration("30"),
            "a duration is a text with a unit, not the number 30; write \"30s\" for 30 seconds");
  EXPECT_EQ(BareNumberDuration("-5"),
            "a duration is a text with a unit, not the number -5; write \"0s\" or more, such as "
            "\"30s\"");
}

TEST(SecondsToWait, SaturatesInsteadOfWrapping) {
  EXPECT_EQ(SecondsToWait(-5), std::chrono::nanoseconds::zero());
  EXPECT_EQ(SecondsToWait(0), std::chrono::nanoseconds::zero());
  EXPECT_EQ(SecondsToWait(600), std::chrono::seconds(600));
  EXPECT_EQ(SecondsToWait(9223372037), kMaxWait);
  EXPECT_EQ(SecondsToWait(std::numeric_limits<int64_t>::max()), kMaxWait);
}

}  // namespace
}  // namespace quillet::util
