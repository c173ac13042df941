// How the function library's records look to templates: key-store pairs,
// SRV records and time values wrapped as engine values, with the Go type
// names that show in messages and %T.
//
// Values are immutable once made and may be shared between threads.
#pragma once

#include <string_view>

#include "keystore/store.h"
#include "net/dns.h"
#include "resource/template/funcs/funcs_time.h"
#include "texttemplate/function.h"
#include "texttemplate/value.h"

namespace quillet::resource::template_ {

inline constexpr std::string_view kKVPairType = "keystore.KVPair";
inline constexpr std::string_view kKVPairsType = "keystore.KVPairs";
inline constexpr std::string_view kKVPairListType = "[]keystore.KVPair";
inline constexpr std::string_view kSRVType = "net.SRV";
inline constexpr std::string_view kSRVListType = "[]net.SRV";

// {Key Value}: .Key and .Value. The texts are taken over, not copied.
texttemplate::Value MakeKVPair(keystore::KVPair pair);
// The pairs of store whose keys match pattern, as gets gives them (a list
// typed keystore.KVPairs), made straight from the store's own texts.
Result<texttemplate::Value> MatchingKVPairs(const keystore::Store& store, std::string_view pattern);
// Whether v is a list whose elements are all KVPair values.
bool IsKVPairList(const texttemplate::Value& v);

// {Target Port Priority Weight}.
texttemplate::Value MakeSRV(const net::SRVRecord& record);

// A time.Time. Prints in Go's default form; methods: Format(layout),
// String, Unix, UnixMilli, UnixMicro, UnixNano, Year, Month, Day, Hour,
// Minute, Second, Nanosecond, YearDay, Weekday, UTC, Local. Month and
// Weekday print as names ("November", "Tuesday").
class TimeValue final : public texttemplate::Object {
 public:
  explicit TimeValue(TimeOfDay t) : t_(std::move(t)) {}

  std::string_view TypeName() const override { return "time.Time"; }
  bool String(std::string* out) const override;
  const texttemplate::Function* Method(std::string_view name) const override;
  bool Equal(const texttemplate::Object& other) const override;

  const TimeOfDay& time() const { return t_; }

 private:
  TimeOfDay t_;
};

texttemplate::Value MakeTime(TimeOfDay t);

}  // namespace quillet::resource::template_
