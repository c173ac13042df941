// Values that templates compute with.
//
// A `Value` is what Go's text/template would hold in an interface{}: no value
// at all (a missing map key), nil, a bool, an int, a uint, a float64, a
// complex128, a string, a list, a map from string to value, an opaque object
// (a struct such as KVPair or an SRV record, or a time), or a function.
// Scalars are stored inline; complex numbers, strings, lists, maps, objects
// and functions live in shared,
// reference-counted payloads, so copying a Value never copies text or
// elements. Values print, compare and test for truth as Go does (see
// print.h for the printer).
//
// Sharing: a payload is immutable once shared, with two deliberate exceptions
// that mirror Go's slices and maps: MutableList() and MutableMap() change the
// list or map in place, and every copy of the Value sees the change (as every
// copy of a Go slice or map does). Only functions that Go would let change
// their argument use them, on values of the render that calls them. A Value
// may be read from several threads at once; reference counts are atomic.
//
// Making an object type: derive from `Object` (or use `Struct` for plain
// records) and create values with `Value::Make<T>(...)`:
//
//   // Prints as {host 80}, answers .Target and .Port, %+v gives field names.
//   Value srv = Struct::Make("net.SRV", {{"Target", "host."}, {"Port", 80u}});
//
//   class TimeValue : public texttemplate::Object {
//    public:
//     std::string_view TypeName() const override { return "time.Time"; }
//     bool String(std::string* out) const override { ...; return true; }
//     const Function* Method(std::string_view name) const override {
//       static const Function format = MakeMethod<TimeValue>(
//           [](const TimeValue& t, std::string_view layout) { return t.Format(layout); });
//       return name == "Format" ? &format : nullptr;
//     }
//   };
//   Value now = Value::Make<TimeValue>(...);
#pragma once

#include <atomic>
#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace texttemplate {

class Value;
class Object;
class Function;

// A list of values ([]interface{} in Go terms).
using List = std::vector<Value>;
// A map from string to value (map[string]interface{}); iterates in key order,
// which is the order Go prints and ranges over maps.
using Map = std::map<std::string, Value, std::less<>>;

enum class Kind : uint8_t {
  kInvalid,  // no value at all: a missing map key, or Execute without data
  kNil,      // Go's untyped nil (a JSON null, the nil keyword)
  kBool,
  kInt,    // Go int (64-bit)
  kUint,   // Go uint (64-bit); unsigned C++ integers become this
  kFloat,  // Go float64
  kString,
  kList,
  kMap,
  kObject,
  kFunc,
  kComplex,  // Go complex128 (from constants such as 1i or 1+2i)
};

namespace detail {

// The shared payload of strings, lists, maps, objects and functions.
class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  virtual ~RefCounted() = default;

  void Ref() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  mutable std::atomic<uint32_t> refs_{0};
};

struct StringBox;
struct ComplexBox;
struct ListBox;
struct MapBox;
struct FuncBox;

}  // namespace detail

class Value {
 public:
  // nil.
  Value() noexcept : kind_(Kind::kNil) { u_.i = 0; }
  Value(std::nullptr_t) noexcept : Value() {}  // NOLINT: implicit by design

  // Implicit conversions so that functions can simply return C++ values.
  template <typename T>
  requires std::is_same_v<T, bool> Value(T b)
  noexcept : kind_(Kind::kBool) {  // NOLINT
    u_.i = 0;
    u_.b = b;
  }
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool> &&
           !std::is_same_v<T, char>) Value(T i)
  noexcept : kind_(Kind::kInt) {  // NOLINT
    u_.i = static_cast<int64_t>(i);
  }
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) Value(T u)
  noexcept : kind_(Kind::kUint) {  // NOLINT
    u_.u = static_cast<uint64_t>(u);
  }
  Value(double f) noexcept : kind_(Kind::kFloat) { u_.f = f; }  // NOLINT
  Value(std::complex<double> c);                                // NOLINT
  Value(std::string_view s);                                    // NOLINT
  Value(const std::string& s) : Value(std::string_view(s)) {}   // NOLINT
  Value(std::string&& s);                                       // NOLINT
  Value(const char* s) : Value(std::string_view(s)) {}          // NOLINT
  Value(List list);                                             // NOLINT
  Value(Map map);                                               // NOLINT
  Value(const std::vector<std::string>& strings);               // NOLINT
  Value(const std::vector<int64_t>& ints);                      // NOLINT
  Value(Function fn);                                           // NOLINT

  // The "no value" of a missing map key (prints as "<no value>").
  static Value NoValue() noexcept {
    Value v;
    v.kind_ = Kind::kInvalid;
    return v;
  }
  // An integer of a sized Go type: bits 8, 16, 32 or 64 make %T and messages
  // say int8/uint8 ... int64/uint64 (a byte of a string is a uint8); the
  // value computes and compares as an int or uint, but, as in Go, a
  // parameter of type int or uint refuses it ("wrong type for value;
  // expected int; got int64").
  static Value SizedInt(int64_t i, int bits) noexcept {
    Value v(i);
    v.bits_ = static_cast<uint8_t>(bits);
    return v;
  }
  static Value SizedUint(uint64_t u, int bits) noexcept {
    Value v(u);
    v.bits_ = static_cast<uint8_t>(bits);
    return v;
  }
  // A list whose Go element type is named, e.g. "[]string" or
  // "[]keystore.KVPair"; the name only shows in messages and %T.
  static Value TypedList(List list, std::string_view type_name);
  // The same list under another Go type, as a Go conversion between a
  // named list type and its underlying one (keystore.KVPairs to
  // []keystore.KVPair) shares the elements: a change through either shows
  // in both. type_name must outlive the process (use literals).
  Value AsListType(std::string_view type_name) const;
  // A nil slice of the named type (Go's var s []T): behaves as an empty list
  // everywhere; only encoders that tell nil from empty (JSON's null) ask
  // is_nil_list().
  static Value NilList(std::string_view type_name);
  // A nil map (Go's var m map[string]interface{}), as nil becomes when
  // passed for a map parameter: reads as an empty map; is_nil_map() lets a
  // function that would store into it fail as Go does.
  static Value NilMap();
  // Wraps an object created here; T derives from Object.
  template <typename T, typename... Args>
  static Value Make(Args&&... args);
  // Wraps an object; takes a reference. obj must have been allocated with new.
  static Value FromObject(const Object* obj);

  Value(const Value& o) noexcept : kind_(o.kind_), bits_(o.bits_), u_(o.u_) {
    if (is_boxed()) u_.p->Ref();
  }
  Value(Value&& o) noexcept : kind_(o.kind_), bits_(o.bits_), u_(o.u_) { o.kind_ = Kind::kNil; }
  Value& operator=(const Value& o) noexcept {
    if (o.is_boxed()) o.u_.p->Ref();
    Release();
    kind_ = o.kind_;
    bits_ = o.bits_;
    u_ = o.u_;
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Release();
      kind_ = o.kind_;
      bits_ = o.bits_;
      u_ = o.u_;
      o.kind_ = Kind::kNil;
    }
    return *this;
  }
  ~Value() { Release(); }

  Kind kind() const { return kind_; }
  bool valid() const { return kind_ != Kind::kInvalid; }
  bool is_nil() const { return kind_ == Kind::kNil; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_int() const { return kind_ == Kind::kInt; }
  bool is_uint() const { return kind_ == Kind::kUint; }
  bool is_float() const { return kind_ == Kind::kFloat; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_list() const { return kind_ == Kind::kList; }
  bool is_map() const { return kind_ == Kind::kMap; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_func() const { return kind_ == Kind::kFunc; }
  bool is_complex() const { return kind_ == Kind::kComplex; }
  // A sized integer's bits (8, 16, 32 or 64, see SizedInt); 0 for Go's int
  // and uint, whose values Go does not assign to the sized types (nor the
  // sized ones to int or uint).
  int bits() const { return bits_; }

  // Accessors; calling one for another kind is a programming error.
  bool boolean() const { return u_.b; }
  int64_t int_value() const { return u_.i; }
  uint64_t uint_value() const { return u_.u; }
  double float_value() const { return u_.f; }
  std::complex<double> complex_value() const;
  std::string_view str() const;
  const List& list() const;
  const Map& map() const;
  const Object& object() const;
  Function func() const;  // defined in function.h
  // The list itself, shared by every copy of this Value (Go slice semantics).
  List& MutableList() const;
  // The map itself, shared by every copy of this Value (Go map semantics).
  Map& MutableMap() const;
  // Whether this list was made by NilList.
  bool is_nil_list() const;
  // Whether this map was made by NilMap.
  bool is_nil_map() const;

  // A function's identity, which prints as its address.
  const void* func_address() const { return u_.p; }

  // The object as T when it is one, else nullptr.
  template <typename T>
  const T* As() const;

  // Go's type name: "int", "string", "[]interface {}", "keystore.KVPair", ...
  // The invalid value and nil give "<nil>".
  std::string_view TypeName() const;

  // Go's truth: false, 0, nil, the empty string/list/map are false; objects
  // and functions are true. The invalid value is false.
  bool Truth() const;

 private:
  friend class Function;
  bool is_boxed() const { return kind_ >= Kind::kString; }
  void Release() noexcept {
    if (is_boxed()) u_.p->Unref();
  }
  void SetBox(Kind kind, const detail::RefCounted* p) noexcept {
    kind_ = kind;
    u_.p = p;
    p->Ref();
  }

  Kind kind_;
  // Sized integers: 8, 16, 32 or 64; 0 for int and uint. Lists: 0, or the
  // number of the type name that AsListType gave this view of the list.
  uint8_t bits_ = 0;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    const detail::RefCounted* p;
  } u_;
};

// An opaque value that templates can read fields of, call methods on and
// print. Implementations must be immutable once wrapped in a Value (they may
// be shared across threads).
class Object : public detail::RefCounted {
 public:
  // Go's type name, shown in error messages and by %T ("keystore.KVPair").
  virtual std::string_view TypeName() const = 0;

  // .Name on this object. The default looks the name up in the struct fields
  // below. Return false when there is no such field.
  virtual bool Field(std::string_view name, Value* out) const;

  // A method callable as .Name args...; the Function's first argument is the
  // receiver (this object, as a Value) and its declared parameters describe
  // the remaining arguments (see MakeMethod in function.h). Methods are
  // looked up before fields, as in Go. nullptr: no such method.
  virtual const Function* Method(std::string_view /*name*/) const { return nullptr; }

  // Go's Stringer: when it returns true, out holds the text printed for %v,
  // %s, %q, %x and %X (as Go calls String() for those verbs).
  virtual bool String(std::string* /*out*/) const { return false; }

  // Struct fields in declaration order; Go prints a struct as {v1 v2},
  // with %+v as {Name1:v1 Name2:v2}, each field printed with the same verb.
  virtual size_t NumFields() const { return 0; }
  virtual std::string_view FieldName(size_t /*i*/) const { return {}; }
  virtual Value FieldValue(size_t /*i*/) const { return {}; }

  // eq/ne between two objects of the same TypeName. The default compares
  // the struct fields (Go's == on structs of comparable fields).
  virtual bool Equal(const Object& other) const;
};

// A plain record: a Go struct value with named fields, e.g. KVPair
// ({Key, Value}) or an SRV record ({Target, Port, Priority, Weight}).
class Struct final : public Object {
 public:
  using FieldList = std::vector<std::pair<std::string_view, Value>>;

  // type_name and the field names must outlive the value (use literals).
  Struct(std::string_view type_name, FieldList fields)
      : typeName_(type_name), fields_(std::move(fields)) {}
  static Value Make(std::string_view type_name, FieldList fields) {
    return Value::Make<Struct>(type_name, std::move(fields));
  }

  std::string_view TypeName() const override { return typeName_; }
  bool Field(std::string_view name, Value* out) const override;
  size_t NumFields() const override { return fields_.size(); }
  std::string_view FieldName(size_t i) const override { return fields_[i].first; }
  Value FieldValue(size_t i) const override { return fields_[i].second; }
  // Direct access for functions that know the layout (e.g. field 0 is Key).
  const Value& field(size_t i) const { return fields_[i].second; }

 private:
  std::string_view typeName_;
  FieldList fields_;
};

namespace detail {

// A text: view points into the box itself (InlineStringBox, for a text
// copied in) or at a std::string the box owns (OwnedStringBox, for a text
// moved in), so a copied text costs one allocation, not two.
struct StringBox : RefCounted {
  std::string_view view;
};
struct OwnedStringBox final : StringBox {
  explicit OwnedStringBox(std::string text) : s(std::move(text)) { view = s; }
  std::string s;
};
struct InlineStringBox final : StringBox {
  // The box with a copy of text right behind it, in one allocation.
  static const InlineStringBox* Make(std::string_view text);
  // Frees what Make allocated; the box is not created by a plain new.
  static void operator delete(void* p) { ::operator delete(p); }

 private:
  InlineStringBox() = default;
};
struct ComplexBox final : RefCounted {
  explicit ComplexBox(std::complex<double> c) : c(c) {}
  std::complex<double> c;
};
struct ListBox final : RefCounted {
  ListBox(List l, std::string_view type) : items(std::move(l)), type_name(type) {}
  mutable List items;  // mutable: Go slice semantics, see MutableList
  std::string type_name;
  bool nil_slice = false;  // made by NilList
};
struct MapBox final : RefCounted {
  explicit MapBox(Map m) : items(std::move(m)) {}
  mutable Map items;     // mutable: Go map semantics, see MutableMap
  bool nil_map = false;  // made by NilMap
};

}  // namespace detail

inline std::string_view Value::str() const {
  return static_cast<const detail::StringBox*>(u_.p)->view;
}
inline std::complex<double> Value::complex_value() const {
  return static_cast<const detail::ComplexBox*>(u_.p)->c;
}
inline const List& Value::list() const { return static_cast<const detail::ListBox*>(u_.p)->items; }
inline List& Value::MutableList() const { return static_cast<const detail::ListBox*>(u_.p)->items; }
inline const Map& Value::map() const { return static_cast<const detail::MapBox*>(u_.p)->items; }
inline Map& Value::MutableMap() const { return static_cast<const detail::MapBox*>(u_.p)->items; }
inline bool Value::is_nil_list() const {
  return static_cast<const detail::ListBox*>(u_.p)->nil_slice;
}
inline bool Value::is_nil_map() const { return static_cast<const detail::MapBox*>(u_.p)->nil_map; }
inline const Object& Value::object() const { return *static_cast<const Object*>(u_.p); }

template <typename T, typename... Args>
Value Value::Make(Args&&... args) {
  static_assert(std::is_base_of_v<Object, T>, "Value::Make needs an Object type");
  return FromObject(new T(std::forward<Args>(args)...));
}

template <typename T>
const T* Value::As() const {
  if (kind_ != Kind::kObject) return nullptr;
  return dynamic_cast<const T*>(&object());
}

// For a and b of one kind: whether they hold the same scalar (invalid,
// nil, bool, number, complex number, text). None for lists, maps, objects
// and functions, which callers compare by a rule of their own.
std::optional<bool> SameScalar(const Value& a, const Value& b);

}  // namespace texttemplate
