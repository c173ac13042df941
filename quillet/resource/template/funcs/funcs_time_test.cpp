/*
 * Checks the formatting, the calendar fields and the local-zone lookup against fixed texts and
 * numbers. Three shared instants (an ordinary one, one with a negative year and no abbreviation,
 * one with a five-digit year and an offset with odd seconds) go through the layout table and the
 * String test. They carry explicit offsets, so those results don't depend on the machine's zone.
 * Only the local-zone test changes the process-wide TZ variable, and it puts it back before
 * checking its results.
 */
#include "resource/template/funcs/funcs_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace quillet::resource::template_ {
namespace {

// 2009-11-10 23:04:05.12 UTC, a Tuesday.
const TimeOfDay kUTC(1257894245, 120000000, 0, "UTC");
// Year -5: -0005-01-02 03:04:05.000000006 at -03:30, a Monday, with no
// zone abbreviation.
const TimeOfDay kAncient(-62324875555, 6, -(3 * 3600 + 30 * 60), "");
// 12345-12-31 12:00:00 at +05:45:07 called XYZ.
const TimeOfDay kFar(327434854493, 0, 5 * 3600 + 45 * 60 + 7, "XYZ");

// One layout with the text expected for each of the three shared instants. A new row needs all
// three, in this order.
struct LayoutCase {
  const char* layout;
  const char* utc;
  const char* ancient;
  const char* far;
};

// Expected texts are Go's time.Format output for the same instants.
const LayoutCase kLayouts[] = {
    {"2006-01-02T15:04:05Z07:00", "2009-11-10T23:04:05Z", "-0005-01-02T03:04:05-03:30",
     "12345-12-31T12:00:00+05:45"},
    {"2006-01-02T15:04:05.999999999Z07:00", "2009-11-10T23:04:05.12Z",
     "-0005-01-02T03:04:05.000000006-03:30", "12345-12-31T12:00:00+05:45"},
    {"Jan _2 15:04:05", "Nov 10 23:04:05", "Jan  2 03:04:05", "Dec 31 12:00:00"},
    {"Mon Jan _2 15:04:05 MST 2006", "Tue Nov 10 23:04:05 UTC 2009",
     "Mon Jan  2 03:04:05 -0330 -0005", "Mon Dec 31 12:00:00 XYZ 12345"},
    {"02 Jan 06 15:04 -0700", "10 Nov 09 23:04 +0000", "02 Jan 05 03:04 -0330",
     "31 Dec 45 12:00 +0545"},
    {"Monday, 02-Jan-06 15:04:05 MST", "Tuesday, 10-Nov-09 23:04:05 UTC",
     "Monday, 02-Jan-05 03:04:05 -0330", "Monday, 31-Dec-45 12:00:00 XYZ"},
    {"3:04PM", "11:04PM", "3:04AM", "12:00PM"},
    {"Jan _2 15:04:05.000000", "Nov 10 23:04:05.120000", "Jan  2 03:04:05.000000",
     "Dec 31 12:00:00.000000"},
    {"Janx Monx", "Janx Monx", "Janx Monx", "Janx Monx"},
    {"January Monday MST", "November Tuesday UTC", "January Monday -0330", "December Monday XYZ"},
    {"_2 __2 002 _2006", "10 314 314 _2009", " 2   2 002 _-0005", "31 365 365 _12345"},
    {"3 03 PM pm 4 04 5 05 06", "11 11 PM pm 4 04 5 05 09", "3 03 AM am 4 04 5 05 05",
     "12 12 PM pm 0 00 0 00 45"},
    {"-070000 -07:00:00 -0700 -07:00 -07", "+000000 +00:00:00 +0000 +00:00 +00",
     "-033000 -03:30:00 -0330 -03:30 -03", "+054507 +05:45:07 +0545 +05:45 +05"},
    {"Z070000 Z07:00:00 Z0700 Z07:00 Z07", "Z Z Z Z Z", "-033000 -03:30:00 -0330 -03:30 -03",
     "+054507 +05:45:07 +0545 +05:45 +05"},
    {".000 .999 ,000 ,999 .99 .0009 05.999999999 .123", ".120 .12 ,120 ,12 .12 .0009 05.12 .111011",
     ".000  ,000   .0009 05.000000006 .123", ".000  ,000   .0009 00 .123112"},
    {"1 01 2 02 15", "11 11 10 10 23", "1 01 2 02 03", "12 12 31 31 12"},
    {"no elements here", "no elements here", "no elements here", "no elements here"},
    {"", "", "", ""},
};

TEST(TimeOfDayTest, FormatsGoLayouts) {
  for (const auto& c : kLayouts) {
    // A failed EXPECT doesn't stop the loop, so the layout is added to the message to tell which
    // row failed.
    EXPECT_EQ(kUTC.Format(c.layout), c.utc) << c.layout;
    EXPECT_EQ(kAncient.Format(c.layout), c.ancient) << c.layout;
    EXPECT_EQ(kFar.Format(c.layout), c.far) << c.layout;
  }
}

TEST(TimeOfDayTest, StringIsGosDefaultForm) {
  EXPECT_EQ(kUTC.String(), "2009-11-10 23:04:05.12 +0000 UTC");
  // This instant has no abbreviation, so the numeric offset is printed for both "-0700" and "MST".
  EXPECT_EQ(kAncient.String(), "-0005-01-02 03:04:05.000000006 -0330 -0330");
  EXPECT_EQ(kFar.String(), "12345-12-31 12:00:00 +0545 XYZ");
}

TEST(TimeOfDayTest, CivilFields) {
  EXPECT_EQ(kUTC.Year(), 2009);
  EXPECT_EQ(kUTC.Month(), 11);
  EXPECT_EQ(kUTC.Day(), 10);
  EXPECT_EQ(kUTC.Hour(), 23);
  EXPECT_EQ(kUTC.Minute(), 4);
  EXPECT_EQ(kUTC.Second(), 5);
  EXPECT_EQ(kUTC.Weekday(), 2);
  EXPECT_EQ(kUTC.YearDay(), 314);
  EXPECT_EQ(kUTC.Unix(), 1257894245);
  EXPECT_EQ(kUTC.UnixNano(), 1257894245120000000);
  // Before the epoch, seconds count down but fields stay calendar fields.
  TimeOfDay before(-1, 500000000, 0, "UTC");
  EXPECT_EQ(before.Format("2006-01-02 15:04:05.000"), "1969-12-31 23:59:59.500");
  // The day before Thursday 1970-01-01 is a Wednesday. This covers the negative day count in the
  // weekday formula.
  EXPECT_EQ(before.Weekday(), 3);
  // 2000 is divisible by 400 and keeps its leap day; 31 + 29 makes it day 60.
  EXPECT_EQ(TimeOfDay(951782400, 0, 0, "UTC").Format("2006-01-02 002"), "2000-02-29 060");
}

TEST(TimeOfDayTest, LocalZoneComesFromTZ) {
  const char* old = getenv("TZ");
  // The text is copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  // A rule written out in full, so no zone database is needed: daylight saving runs from the
  // second Sunday in March to the first Sunday in November.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  // localtime_r isn't required to reread TZ, so the change has to be applied explicitly, and again
  // after restoring it.
  tzset();
  const TimeOfDay winter = TimeOfDay::InLocal(1257894245, 0);
  const TimeOfDay summer = TimeOfDay::InLocal(1247266800, 0);
  // Restoring before the checks is possible because both values already hold their offset and
  // abbreviation.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // A variable that was unset is removed again; setting it to "" would not be the same state.
    unsetenv("TZ");
  }
  tzset();
  const char* layout = "Mon, 02 Jan 2006 15:04:05 -0700 MST";
  EXPECT_EQ(winter.Format(layout), "Tue, 10 Nov 2009 18:04:05 -0500 EST");
  EXPECT_EQ(summer.Format(layout), "Fri, 10 Jul 2009 19:00:00 -0400 EDT");
}

TEST(TimeOfDayTest, NowIsTheCurrentInstant) {
  // time() reads a coarser clock that may lag; compare with the same clock.
  struct timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  const TimeOfDay now = TimeOfDay::Now();
  clock_gettime(CLOCK_REALTIME, &after);
  // Now must fall between the two readings. Whole seconds are compared, so both bounds are
  // inclusive.
  EXPECT_GE(now.Unix(), before.tv_sec);
  EXPECT_LE(now.Unix(), after.tv_sec);
  EXPECT_GE(now.Nanosecond(), 0);
  EXPECT_LT(now.Nanosecond(), 1000000000);
}

}  // namespace
}  // namespace quillet::resource::template_
