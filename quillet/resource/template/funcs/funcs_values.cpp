/*
 * Turns key-store pairs, SRV records and times into objects that the template engine reads through
 * field lookup, printing, equality and method lookup. The Make functions and MatchingKVPairs build
 * these values. A time answers method calls from one shared table, and some of its methods build
 * further values, such as a month that prints as its name or the same instant in another zone. The
 * objects have no members that change them, and the table is filled once, so lookups take no lock.
 */
#include "resource/template/funcs/funcs_values.h"

#include <cstdint>
#include <string>
#include <utility>

namespace quillet::resource::template_ {
namespace {

using texttemplate::Function;
using texttemplate::List;
using texttemplate::MakeMethod;
using texttemplate::Struct;
using texttemplate::Value;

// Indexed from 0 while months count from 1, so readers subtract one.
const char* const kMonthNames[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
// Starts at Sunday, which is weekday 0 in Go, so the day number is the index itself.
const char* const kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

// Go's time.Month and time.Weekday: numbers that print as their names.
class NamedNumber final : public texttemplate::Object {
 public:
  // Both texts are kept as views, so they must outlive the object. The callers here pass literals
  // and entries of the name tables.
  NamedNumber(std::string_view type, int64_t n, std::string_view name)
      : type_(type), n_(n), name_(name) {}
  std::string_view TypeName() const override { return type_; }
  bool String(std::string* out) const override {
    *out = name_;
    return true;
  }
  bool Equal(const Object& other) const override {
    // The type name is compared as well as the number, so month 2 and weekday 2 are not equal.
    const auto* o = dynamic_cast<const NamedNumber*>(&other);
    return o != nullptr && o->type_ == type_ && o->n_ == n_;
  }

 private:
  std::string_view type_;
  int64_t n_;
  std::string_view name_;
};

// Go's keystore.KVPair{Key, Value}: a struct of two fields, as Struct would
// make it, without Struct's separate list of fields. gets makes one for
// every key it finds, so this is the shape a large render is made of.
class KVPairValue final : public texttemplate::Object {
 public:
  KVPairValue(std::string key, std::string value)
      : key_(std::move(key)), value_(std::move(value)) {}
  // Takes the views that the store lends during a visit, so MatchingKVPairs needs no KVPair in
  // between.
  KVPairValue(std::string_view key, std::string_view value) : key_(key), value_(value) {}
  std::string_view TypeName() const override { return kKVPairType; }
  bool Field(std::string_view name, Value* out) const override {
    if (name == "Key") {
      *out = key_;
    } else if (name == "Value") {
      *out = value_;
    } else {
      // An unknown name leaves out untouched.
      return false;
    }
    return true;
  }
  size_t NumFields() const override { return 2; }
  // Any index but 0 is answered as the second field, so callers must stay below NumFields.
  // FieldValue follows the same order.
  std::string_view FieldName(size_t i) const override { return i == 0 ? "Key" : "Value"; }
  Value FieldValue(size_t i) const override { return i == 0 ? key_ : value_; }

 private:
  Value key_;
  Value value_;
};

}  // namespace

Value MakeKVPair(keystore::KVPair pair) {
  return Value::Make<KVPairValue>(std::move(pair.Key), std::move(pair.Value));
}

Result<Value> MatchingKVPairs(const keystore::Store& store, std::string_view pattern) {
  List list;
  // Each match becomes a pair within the callback, while the two views are at hand.
  Error err = store.VisitAll(pattern, [&](std::string_view key, std::string_view value) {
    list.push_back(Value::Make<KVPairValue>(key, value));
  });
  // On an error the pairs gathered so far are dropped, so the caller gets the whole list or none.
  if (!err.ok()) return err;
  return Value::TypedList(std::move(list), kKVPairsType);
}

bool IsKVPairList(const Value& v) {
  // An empty list passes, since no element contradicts it. Elements are judged by their type name
  // alone.
  if (!v.is_list()) return false;
  for (const Value& e : v.list()) {
    if (!e.is_object() || e.object().TypeName() != kKVPairType) return false;
  }
  return true;
}

Value MakeSRV(const net::SRVRecord& r) {
  // The numbers carry a width of 16 because Go declares these three fields as uint16.
  return Struct::Make(kSRVType, {{"Target", r.Target},
                                 {"Port", Value::SizedUint(r.Port, 16)},
                                 {"Priority", Value::SizedUint(r.Priority, 16)},
                                 {"Weight", Value::SizedUint(r.Weight, 16)}});
}

Value MakeTime(TimeOfDay t) { return Value::Make<TimeValue>(std::move(t)); }

bool TimeValue::String(std::string* out) const {
  *out = t_.String();
  return true;
}

bool TimeValue::Equal(const Object& other) const {
  // Stricter than comparing instants: 12:00 at offset 0 and 13:00 one hour east share their Unix
  // seconds but are unequal, because offset and zone name count too.
  const auto* o = dynamic_cast<const TimeValue*>(&other);
  return o != nullptr && o->t_.Unix() == t_.Unix() && o->t_.Nanosecond() == t_.Nanosecond() &&
         o->t_.Offset() == t_.Offset() && o->t_.ZoneName() == t_.ZoneName();
}

// The pointer handed out stays valid for the life of the process, because the table is neither
// changed nor destroyed after it is built.
const Function* TimeValue::Method(std::string_view name) const {
  using T = TimeValue;
  // Never destroyed: renders may run on other threads while the process ends.
  static const std::map<std::string_view, Function>& kMethods =
      *new std::map<std::string_view, Function>{
          {"Format",
           MakeMethod<T>([](const T& t, std::string_view layout) { return t.t_.Format(layout); })},
          {"String", MakeMethod<T>([](const T& t) { return t.t_.String(); })},
          // The Unix counts are Go int64s, which a parameter of type int
          // does not take.
          {"Unix", MakeMethod<T>([](const T& t) { return Value::SizedInt(t.t_.Unix(), 64); })},
          {"UnixMilli", MakeMethod<T>([](const T& t) {
             // The sum is made in unsigned arithmetic, where overflow wraps as in Go instead of
             // being undefined. Seconds -1 with 250000000 nanoseconds gives -1000 + 250 = -750.
             return Value::SizedInt(
                 static_cast<int64_t>(static_cast<uint64_t>(t.t_.Unix()) * 1000u +
                                      static_cast<uint64_t>(t.t_.Nanosecond() / 1000000)),
                 64);
           })},
          {"UnixMicro", MakeMethod<T>([](const T& t) {
             // Same wrapping sum as UnixMilli: 1 second and 1500 nanoseconds give 1000000 + 1 =
             // 1000001, the odd 500 nanoseconds being cut off.
             return Value::SizedInt(
                 static_cast<int64_t>(static_cast<uint64_t>(t.t_.Unix()) * 1000000u +
                                      static_cast<uint64_t>(t.t_.Nanosecond() / 1000)),
                 64);
           })},
          {"UnixNano",
           MakeMethod<T>([](const T& t) { return Value::SizedInt(t.t_.UnixNano(), 64); })},
          {"Year", MakeMethod<T>([](const T& t) { return t.t_.Year(); })},
          {"Month", MakeMethod<T>([](const T& t) {
             // Must be 1 to 12: 11 reads entry 10, "November".
             int m = t.t_.Month();
             return Value::Make<NamedNumber>("time.Month", m, kMonthNames[m - 1]);
           })},
          {"Day", MakeMethod<T>([](const T& t) { return int64_t{t.t_.Day()}; })},
          {"Hour", MakeMethod<T>([](const T& t) { return int64_t{t.t_.Hour()}; })},
          {"Minute", MakeMethod<T>([](const T& t) { return int64_t{t.t_.Minute()}; })},
          {"Second", MakeMethod<T>([](const T& t) { return int64_t{t.t_.Second()}; })},
          {"Nanosecond", MakeMethod<T>([](const T& t) { return int64_t{t.t_.Nanosecond()}; })},
          {"YearDay", MakeMethod<T>([](const T& t) { return int64_t{t.t_.YearDay()}; })},
          {"Weekday", MakeMethod<T>([](const T& t) {
             // Must be 0 to 6: 2 reads "Tuesday" with no shift.
             int d = t.t_.Weekday();
             return Value::Make<NamedNumber>("time.Weekday", d, kDayNames[d]);
           })},
          {"UTC", MakeMethod<T>([](const T& t) { return MakeTime(t.t_.UTC()); })},
          {"Local", MakeMethod<T>([](const T& t) {
             // Rebuilt from seconds and nanoseconds, so the instant stays the same and only the
             // zone it is shown in changes.
             return MakeTime(TimeOfDay::InLocal(t.t_.Unix(), t.t_.Nanosecond()));
           })},
      };
  // A name outside the table gives null, which tells the caller that there is no such method.
  auto it = kMethods.find(name);
  return it == kMethods.end() ? nullptr : &it->second;
}

}  // namespace quillet::resource::template_
