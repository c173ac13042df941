/*
 * Turns an instant plus a zone offset into calendar fields and prints them through a layout
 * string. Format computes the fields once with ToCivil, then repeatedly asks NextChunk for the
 * next element, copies the literal text before it and appends the element's value. Both date
 * conversions count days in 400-year eras that begin on 1 March, and FloorDiv keeps them right
 * before the epoch. The system's local zone is consulted in InLocal, which Now also goes through;
 * from then on the object carries its own offset and abbreviation.
 */
#include "resource/template/funcs/funcs_time.h"

#include <time.h>

#include <cstdlib>
#include <utility>

namespace quillet::resource::template_ {
namespace {

// Indexed by month - 1. Format takes the first three letters of an entry as the short name, so
// there is no second table; the weekday names work the same way.
const char* const kLongMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
// Sunday must stay first, because ToCivil numbers it 0.
const char* const kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

// The elements of a layout, named after the reference time
// "Mon Jan 2 15:04:05 MST 2006" piece they stand for.
enum class Elem {
  kNone,
  kLongMonth,              // January
  kMonth,                  // Jan
  kNumMonth,               // 1
  kZeroMonth,              // 01
  kLongWeekDay,            // Monday
  kWeekDay,                // Mon
  kDay,                    // 2
  kUnderDay,               // _2
  kZeroDay,                // 02
  kUnderYearDay,           // __2
  kZeroYearDay,            // 002
  kHour,                   // 15
  kHour12,                 // 3
  kZeroHour12,             // 03
  kMinute,                 // 4
  kZeroMinute,             // 04
  kSecond,                 // 5
  kZeroSecond,             // 05
  kLongYear,               // 2006
  kYear,                   // 06
  kPM,                     // PM
  kLowerPM,                // pm
  kTZ,                     // MST
  kISO8601TZ,              // Z0700
  kISO8601SecondsTZ,       // Z070000
  kISO8601ShortTZ,         // Z07
  kISO8601ColonTZ,         // Z07:00
  kISO8601ColonSecondsTZ,  // Z07:00:00
  kNumTZ,                  // -0700
  kNumSecondsTz,           // -070000
  kNumShortTZ,             // -07
  kNumColonTZ,             // -07:00
  kNumColonSecondsTZ,      // -07:00:00
  kFracSecond0,            // .0, .00, ... (also with ",")
  kFracSecond9,            // .9, .99, ... trailing zeros dropped
};

struct Chunk {
  size_t start = 0;  // where the element begins in the layout
  size_t length = 0;
  Elem elem = Elem::kNone;
  char separator = '.';  // fractional seconds only
  int digits = 0;        // fractional seconds only
};

// Guards the short names: "Jan" in "Janx" is plain text. An empty rest gives false, so "Jan" at
// the very end of a layout still counts as an element.
bool StartsWithLowerCase(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Finds the first layout element at or after from; Elem::kNone when none.
Chunk NextChunk(std::string_view layout, size_t from) {
  // substr clamps at the end of the layout, so a word that would run past it compares unequal
  // instead of reading out of bounds.
  auto at = [&](size_t i, std::string_view word) { return layout.substr(i, word.size()) == word; };
  for (size_t i = from; i < layout.size(); ++i) {
    auto found = [&](Elem e, size_t len) { return Chunk{i, len, e}; };
    switch (layout[i]) {
      case 'J':
        if (at(i, "Jan")) {
          if (at(i, "January")) return found(Elem::kLongMonth, 7);
          if (!StartsWithLowerCase(layout.substr(i + 3))) return found(Elem::kMonth, 3);
        }
        break;
      case 'M':
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return found(Elem::kLongWeekDay, 6);
          if (!StartsWithLowerCase(layout.substr(i + 3))) return found(Elem::kWeekDay, 3);
        }
        if (at(i, "MST")) return found(Elem::kTZ, 3);
        break;
      case '0':
        // The second digit picks the element: "01" is index 0, the month, and "06" is index 5, the
        // two-digit year. The table order must therefore follow the digits.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static const Elem kZeroElems[] = {Elem::kZeroMonth,  Elem::kZeroDay,    Elem::kZeroHour12,
                                            Elem::kZeroMinute, Elem::kZeroSecond, Elem::kYear};
          return found(kZeroElems[layout[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return found(Elem::kZeroYearDay, 3);
        break;
      case '1':
        // Longer words are tried before their prefixes here and in the other cases; otherwise "15"
        // would be read as the month "1" followed by the second "5".
        if (at(i, "15")) return found(Elem::kHour, 2);
        return found(Elem::kNumMonth, 1);
      case '2':
        if (at(i, "2006")) return found(Elem::kLongYear, 4);
        return found(Elem::kDay, 1);
      case '_':
        if (at(i, "_2")) {
          // "_2006" is a literal underscore before the year.
          if (at(i, "_2006")) return Chunk{i + 1, 4, Elem::kLongYear};
          return found(Elem::kUnderDay, 2);
        }
        if (at(i, "__2")) return found(Elem::kUnderYearDay, 3);
        break;
      case '3':
        // A bare digit is an element wherever it stands, even inside other digits: ".123" is a
        // literal dot, then month, day and 12-hour hour.
        return found(Elem::kHour12, 1);
      case '4':
        return found(Elem::kMinute, 1);
      case '5':
        return found(Elem::kSecond, 1);
      case 'P':
        if (at(i, "PM")) return found(Elem::kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return found(Elem::kLowerPM, 2);
        break;
      case '-':
        // "-0700" is a prefix of "-070000", and "-07" of all the others, so each form must be
        // tested before its own prefixes. The "Z" forms below follow the same order.
        if (at(i, "-070000")) return found(Elem::kNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return found(Elem::kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return found(Elem::kNumTZ, 5);
        if (at(i, "-07:00")) return found(Elem::kNumColonTZ, 6);
        if (at(i, "-07")) return found(Elem::kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return found(Elem::kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return found(Elem::kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return found(Elem::kISO8601TZ, 5);
        if (at(i, "Z07:00")) return found(Elem::kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return found(Elem::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A run of one repeated digit, 0 or 9, not followed by another digit.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char digit = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == digit) ++j;
          // ".000" gives three digits, while ".0009" is rejected because a 9 follows the zeros;
          // the scan then goes on with the next character.
          if (!IsDigitAt(layout, j)) {
            Chunk c{i, j - i, digit == '0' ? Elem::kFracSecond0 : Elem::kFracSecond9};
            c.separator = layout[i];
            c.digits = static_cast<int>(j - i - 1);
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // Starting the empty chunk at the layout's end makes Format copy the whole remaining text before
  // it stops.
  return Chunk{layout.size(), 0, Elem::kNone};
}

// Appends x in decimal, zero-padded to width; a negative x gets a leading "-".
void AppendInt(std::string* out, int64_t x, int width) {
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value
  // doesn't fit the signed type.
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    *out += '-';
    u = uint64_t{0} - u;
  }
  std::string digits = std::to_string(u);
  // The sign isn't counted in the width: -5 at width 4 becomes "-0005".
  for (int pad = width - static_cast<int>(digits.size()); pad > 0; --pad) *out += '0';
  *out += digits;
}

// Writes all nine digits into buf first, then cuts, so the value is truncated and never rounded.
// With 120000000 ns, ".000" gives ".120" and ".999" gives ".12". The count is capped at nine
// because buf holds no more digits.
void AppendFraction(std::string* out, int32_t nanos, const Chunk& c) {
  char buf[10];
  uint32_t v = static_cast<uint32_t>(nanos);
  for (int i = 8; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = c.digits > 9 ? 9 : c.digits;
  if (c.elem == Elem::kFracSecond9) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return;  // no fraction at all: the separator goes too
  }
  *out += c.separator;
  out->append(buf, static_cast<size_t>(n));
}

void AppendZone(std::string* out, Elem elem, int32_t offset) {
  const bool iso = elem == Elem::kISO8601TZ || elem == Elem::kISO8601SecondsTZ ||
                   elem == Elem::kISO8601ShortTZ || elem == Elem::kISO8601ColonTZ ||
                   elem == Elem::kISO8601ColonSecondsTZ;
  // Only the "Z" forms shorten a zero offset to "Z"; the "-07" family prints "+00", "+0000" and so
  // on.
  if (iso && offset == 0) {
    *out += 'Z';
    return;
  }
  int32_t minutes = offset / 60;
  int32_t abs_offset = offset;
  if (minutes < 0) {
    *out += '-';
    minutes = -minutes;
    abs_offset = -abs_offset;
  } else {
    *out += '+';
  }
  // An offset of 20707 s is 345 minutes, giving hours 5 and minutes 45; the seconds forms add
  // 20707 % 60 = 7, hence "+05:45:07".
  AppendInt(out, minutes / 60, 2);
  const bool colon = elem == Elem::kISO8601ColonTZ || elem == Elem::kNumColonTZ ||
                     elem == Elem::kISO8601ColonSecondsTZ || elem == Elem::kNumColonSecondsTZ;
  if (colon) *out += ':';
  if (elem != Elem::kNumShortTZ && elem != Elem::kISO8601ShortTZ) AppendInt(out, minutes % 60, 2);
  const bool seconds = elem == Elem::kISO8601SecondsTZ || elem == Elem::kNumSecondsTz ||
                       elem == Elem::kISO8601ColonSecondsTZ || elem == Elem::kNumColonSecondsTZ;
  if (seconds) {
    if (elem == Elem::kNumColonSecondsTZ || elem == Elem::kISO8601ColonSecondsTZ) *out += ':';
    AppendInt(out, abs_offset % 60, 2);
  }
}

// Rounds toward negative infinity where C++ division rounds toward zero: -1 / 86400 is 0, but the
// second before the epoch belongs to day -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as months of the previous year, which puts the leap day at the end
  // of the year, where it can't shift any later month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day of the year counted from 1 March as 0. Five months from March span 153 days, so the
  // integer formula yields the month starts: March 0, April 31, May 61.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the day number of 1970-01-01 counted from 0000-03-01.
  // For 1970-01-01 itself: 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

// Values are stored as given, with no normalising: nanos must already be in range, since
// AppendFraction prints it as an unsigned nine-digit number.
TimeOfDay::TimeOfDay(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds,
                     std::string zone_name)
    : unixSeconds_(unix_seconds),
      nanos_(nanos),
      offsetSeconds_(offset_seconds),
      zoneName_(std::move(zone_name)) {}

TimeOfDay TimeOfDay::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return InLocal(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

TimeOfDay TimeOfDay::InLocal(int64_t unix_seconds, int32_t nanos) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  // When the system can't express the instant as a calendar date, the same instant is kept and
  // shown in UTC.
  if (localtime_r(&t, &tm) == nullptr) return TimeOfDay(unix_seconds, nanos, 0, "UTC");
  // The offset and abbreviation are those in force at this instant, daylight saving included. The
  // name is copied into a string, so a later zone change doesn't affect the object.
  return TimeOfDay(unix_seconds, nanos, static_cast<int32_t>(tm.tm_gmtoff),
                   tm.tm_zone != nullptr ? tm.tm_zone : "");
}

int64_t TimeOfDay::UnixNano() const {
  // Computed unsigned because signed overflow would be undefined behaviour; this way it wraps.
  return static_cast<int64_t>(static_cast<uint64_t>(unixSeconds_) * 1000000000u +
                              static_cast<uint64_t>(nanos_));
}

TimeOfDay::Civil TimeOfDay::ToCivil() const {
  // Shifting by the offset first lets the rest of the calculation ignore zones.
  const int64_t local = unixSeconds_ + offsetSeconds_;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  Civil c;
  // Civil date from a day count (proleptic Gregorian, 400-year eras).
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on an era's final day:
  // for 146096, (146096 - 100 + 4 - 1) / 365 is 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of DaysFromCivil, with March as 0. For 10 November doy is 254: mp =
  // 1272 / 153 = 8, day = 254 - 245 + 1 = 10, month = 11.
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end a March-based year, so they belong to the next calendar year.
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  // A modulo that stays in 0..6 for negative days: day -5 gives 7 - 1 = 6, a Saturday.
  c.weekday = static_cast<int>(FloorDiv(days + 4, 7) * -7 + days + 4);  // 1970-01-01: Thursday
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

// Each of these accessors redoes the full conversion, which matters to callers that read many
// fields in a loop.
int64_t TimeOfDay::Year() const { return ToCivil().year; }
int TimeOfDay::Month() const { return ToCivil().month; }
int TimeOfDay::Day() const { return ToCivil().day; }
int TimeOfDay::Hour() const { return ToCivil().hour; }
int TimeOfDay::Minute() const { return ToCivil().minute; }
int TimeOfDay::Second() const { return ToCivil().second; }
int TimeOfDay::Weekday() const { return ToCivil().weekday; }
int TimeOfDay::YearDay() const { return ToCivil().yday; }

std::string TimeOfDay::Format(std::string_view layout) const {
  const Civil c = ToCivil();
  std::string out;
  out.reserve(layout.size() + 10);
  size_t pos = 0;
  while (pos < layout.size()) {
    const Chunk chunk = NextChunk(layout, pos);
    // Copies the literal text in front of the element. For "_2006" the chunk starts at the "2", so
    // the underscore is copied here.
    out.append(layout.substr(pos, chunk.start - pos));
    if (chunk.elem == Elem::kNone) break;
    // Every real element has a length of at least 1, so the loop always advances.
    pos = chunk.start + chunk.length;
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    const int hour12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (chunk.elem) {
      case Elem::kNone:
        break;
      case Elem::kLongMonth:
        out += kLongMonths[c.month - 1];
        break;
      case Elem::kMonth:
        out.append(kLongMonths[c.month - 1], 3);
        break;
      case Elem::kNumMonth:
        AppendInt(&out, c.month, 0);
        break;
      case Elem::kZeroMonth:
        AppendInt(&out, c.month, 2);
        break;
      case Elem::kLongWeekDay:
        out += kLongDays[c.weekday];
        break;
      case Elem::kWeekDay:
        out.append(kLongDays[c.weekday], 3);
        break;
      case Elem::kDay:
        AppendInt(&out, c.day, 0);
        break;
      case Elem::kUnderDay:
        if (c.day < 10) out += ' ';
        AppendInt(&out, c.day, 0);
        break;
      case Elem::kZeroDay:
        AppendInt(&out, c.day, 2);
        break;
      case Elem::kUnderYearDay:
        if (c.yday < 100) out += c.yday < 10 ? "  " : " ";
        AppendInt(&out, c.yday, 0);
        break;
      case Elem::kZeroYearDay:
        AppendInt(&out, c.yday, 3);
        break;
      case Elem::kHour:
        AppendInt(&out, c.hour, 2);
        break;
      case Elem::kHour12:
        AppendInt(&out, hour12, 0);
        break;
      case Elem::kZeroHour12:
        AppendInt(&out, hour12, 2);
        break;
      case Elem::kMinute:
        AppendInt(&out, c.minute, 0);
        break;
      case Elem::kZeroMinute:
        AppendInt(&out, c.minute, 2);
        break;
      case Elem::kSecond:
        AppendInt(&out, c.second, 0);
        break;
      case Elem::kZeroSecond:
        AppendInt(&out, c.second, 2);
        break;
      case Elem::kLongYear:
        AppendInt(&out, c.year, 4);
        break;
      case Elem::kYear:
        // The absolute value is taken first so that year -5 prints "05" without a sign; 12345
        // prints "45".
        AppendInt(&out, std::llabs(c.year) % 100, 2);
        break;
      case Elem::kPM:
        out += c.hour >= 12 ? "PM" : "AM";
        break;
      case Elem::kLowerPM:
        out += c.hour >= 12 ? "pm" : "am";
        break;
      case Elem::kTZ:
        if (!zoneName_.empty()) {
          out += zoneName_;
        } else {
          // No abbreviation known: the numeric form stands in.
          int32_t minutes = offsetSeconds_ / 60;
          if (minutes < 0) {
            out += '-';
            minutes = -minutes;
          } else {
            out += '+';
          }
          AppendInt(&out, minutes / 60, 2);
          AppendInt(&out, minutes % 60, 2);
        }
        break;
      case Elem::kFracSecond0:
      case Elem::kFracSecond9:
        AppendFraction(&out, nanos_, chunk);
        break;
      // What remains are the numeric zone elements. An Elem added without its own case would also
      // end up here and print as an offset.
      default:
        AppendZone(&out, chunk.elem, offsetSeconds_);
        break;
    }
  }
  return out;
}

// Without an abbreviation the offset appears twice, as in "-0330 -0330", because "MST" falls back
// to the numeric form.
std::string TimeOfDay::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

}  // namespace quillet::resource::template_
