// The time value that "datetime" gives templates: an instant with the local
// zone it was read in, formatted with Go's reference-time layouts
// ("2006-01-02T15:04:05Z07:00", "Jan _2 15:04:05", ...) so that existing
// templates keep their output.
//
// A TimeOfDay is an immutable value; every method is const and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillet::resource::template_ {

class TimeOfDay {
 public:
  // The instant unix_seconds + nanos (0..999999999) seen in a zone that is
  // offset_seconds east of UTC and abbreviated zone_name ("" when unknown).
  TimeOfDay(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds, std::string zone_name);

  // The current time in the process's local zone (TZ, else /etc/localtime).
  static TimeOfDay Now();
  // The instant in the local zone, as Now does for the current time.
  static TimeOfDay InLocal(int64_t unix_seconds, int32_t nanos);

  // Go's Time.Format: the layout's reference-time elements are replaced by
  // this time's; everything else is copied.
  std::string Format(std::string_view layout) const;
  // Go's default form, "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;

  int64_t Unix() const { return unixSeconds_; }
  int64_t UnixNano() const;  // wraps outside Go's representable range, as Go's does
  int32_t Nanosecond() const { return nanos_; }
  int32_t Offset() const { return offsetSeconds_; }
  const std::string& ZoneName() const { return zoneName_; }

  // Civil fields in this time's zone.
  int64_t Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1..366

  // The same instant in UTC.
  TimeOfDay UTC() const { return TimeOfDay(unixSeconds_, nanos_, 0, "UTC"); }

 private:
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second, weekday, yday;
  };
  Civil ToCivil() const;

  int64_t unixSeconds_;
  int32_t nanos_;
  int32_t offsetSeconds_;
  std::string zoneName_;
};

}  // namespace quillet::resource::template_
