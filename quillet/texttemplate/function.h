// Functions that templates call, and the map of named functions.
//
// A `Function` is a callable with a Go-like signature: a list of parameter
// types, optionally variadic in the last one. Before calling, the engine
// checks and converts the arguments as Go's text/template does and reports
// mismatches with Go's messages ("wrong number of args for join: want 2 got
// 1", "wrong type for value; expected int; got string", "expected integer;
// found 1.5"). The callable then receives exactly one Value per argument,
// each of its declared type (kString arguments are strings, kStringList
// arguments are lists of strings, kAny arguments are anything but the
// invalid value). Returning an Error stops the render with "error calling
// NAME: <message>", as a Go function's non-nil error does.
//
// Adding a function: wrap a C++ lambda with MakeFunc; the parameter types of
// the lambda become the declared signature and the result is converted to a
// Value.
//
//   FuncMap funcs;
//   funcs["split"] = MakeFunc([](std::string_view s, std::string_view sep) {
//     return SplitText(s, sep);                    // std::vector<std::string>
//   });
//   funcs["add"] = MakeFunc([](int64_t a, int64_t b) { return a + b; });
//   funcs["getenv"] = MakeFunc([](std::string name, Variadic<std::string> defaults) {
//     return ...;                                  // std::string
//   });
//   funcs["atoi"] = MakeFunc([](std::string_view s) -> Result<int64_t> {
//     if (...) return Error("strconv.Atoi: parsing \"x\": invalid syntax");
//     return n;
//   });
//   funcs["reverse"] = MakeFunc([](Value v) { ...; return v; });  // interface{}
//
// Parameter types: bool -> bool; int64_t/int -> int; uint64_t/unsigned -> uint;
// double -> float64; std::string/std::string_view -> string;
// std::vector<std::string> -> []string; List/const List& -> []interface {};
// Map/const Map& -> map[string]interface {}; Value/const Value& -> interface {};
// TypedList<Tag> -> the named list type Tag::kName (below);
// Variadic<T> as the last parameter -> ...T. Results: anything a Value can be
// made from, or Result<T> of such a T for (T, error).
//
// Methods of objects (see Object::Method) are made with MakeMethod<T>, whose
// lambda takes the receiver first:
//   MakeMethod<TimeValue>([](const TimeValue& t, std::string_view layout) {...})
//
// Thread safety: a Function is immutable; calling it from several threads is
// safe when its callable is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "texttemplate/value.h"
#include "util/result.h"

namespace texttemplate {

using Error = quillet::Error;
template <typename T>
using Result = quillet::Result<T>;

// The declared type of a parameter, named as Go names it in messages.
struct Type {
  enum Base : uint8_t {
    kAny,         // interface {}
    kBool,        // bool
    kInt,         // int
    kUint,        // uint
    kFloat,       // float64
    kString,      // string
    kStringList,  // []string
    kList,        // []interface {}
    kMap,         // map[string]interface {}
    kTypedList,   // a list of a named Go type, e.g. []keystore.KVPair
  };
  constexpr Type(Base b) : base(b) {}  // NOLINT: implicit by design
  constexpr Type(Base b, std::string_view name, std::string_view named = {})
      : base(b), list_type(name), named_type(named) {}
  friend constexpr bool operator==(Type a, Type b) {
    return a.base == b.base && a.list_type == b.list_type && a.named_type == b.named_type;
  }

  Base base;
  // kTypedList: the list's Go type ("[]keystore.KVPair"), which a value
  // made by Value::TypedList under that name has, and optionally a named
  // type defined as that list ("keystore.KVPairs"), which Go assigns to it
  // as well. Static storage.
  std::string_view list_type;
  std::string_view named_type;
};

// "interface {}", "bool", "int", ... as above; a typed list's own name.
std::string_view TypeName(Type type);

// A parameter of a typed list type: Tag::kName is its Go type and
// Tag::kNamed a named type defined as that list ("" for none), e.g.
//   struct KVPairList {
//     static constexpr std::string_view kName = "[]keystore.KVPair";
//     static constexpr std::string_view kNamed = "keystore.KVPairs";
//   };
//   MakeFunc([](TypedList<KVPairList> pairs) { ... pairs.list ... })
// Only lists made by Value::TypedList under one of those names are accepted
// (Go's assignability); nil gives an empty list of the type.
template <typename Tag>
struct TypedList {
  Value list;
};

class Function {
 public:
  using Impl = std::function<Result<Value>(std::span<const Value> args)>;

  Function() = default;
  // params: the declared parameter types; when variadic, the last one is the
  // type of every trailing argument (Go's ...T). results: Go's result list
  // as it shows in the function's type ("string", "(string, error)").
  Function(std::vector<Type> params, bool variadic, Impl impl,
           std::string_view results = "(interface {}, error)");

  Function(const Function& o) noexcept : box_(o.box_) { Ref(); }
  Function(Function&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
  Function& operator=(Function o) noexcept {
    std::swap(box_, o.box_);
    return *this;
  }
  ~Function();

  explicit operator bool() const { return box_ != nullptr; }
  std::span<const Type> params() const;
  bool variadic() const;
  // Go's type of the function: "func(string, ...string) (string, error)".
  std::string_view TypeName() const;

  // Calls the callable; args must already match the signature.
  Result<Value> Call(std::span<const Value> args) const;

 private:
  friend class Value;
  void Ref() const;
  const detail::FuncBox* box_ = nullptr;
};

// The named functions given to Template::Funcs.
using FuncMap = std::map<std::string, Function, std::less<>>;

// The trailing arguments of a variadic function (Go's ...T).
template <typename T>
struct Variadic : std::vector<T> {
  using std::vector<T>::vector;
};

namespace detail {

struct FuncBox final : RefCounted {
  FuncBox(std::vector<Type> p, bool v, Function::Impl f, std::string t)
      : params(std::move(p)), variadic(v), impl(std::move(f)), type_name(std::move(t)) {}
  std::vector<Type> params;
  bool variadic;
  Function::Impl impl;
  std::string type_name;
};

template <typename T>
struct ParamTraits;  // no mapping for this C++ type: use Value

template <>
struct ParamTraits<bool> {
  static constexpr Type kType = Type::kBool;
  static bool From(const Value& v) { return v.boolean(); }
};
template <typename T>
requires(std::is_integral_v<T>&& std::is_signed_v<T> &&
         !std::is_same_v<T, bool>) struct ParamTraits<T> {
  static constexpr Type kType = Type::kInt;
  static T From(const Value& v) { return static_cast<T>(v.int_value()); }
};
template <typename T>
requires(std::is_integral_v<T>&& std::is_unsigned_v<T> &&
         !std::is_same_v<T, bool>) struct ParamTraits<T> {
  static constexpr Type kType = Type::kUint;
  static T From(const Value& v) { return static_cast<T>(v.uint_value()); }
};
template <>
struct ParamTraits<double> {
  static constexpr Type kType = Type::kFloat;
  static double From(const Value& v) { return v.float_value(); }
};
template <>
struct ParamTraits<std::string> {
  static constexpr Type kType = Type::kString;
  static std::string From(const Value& v) { return std::string(v.str()); }
};
template <>
struct ParamTraits<std::string_view> {
  static constexpr Type kType = Type::kString;
  static std::string_view From(const Value& v) { return v.str(); }
};
template <>
struct ParamTraits<std::vector<std::string>> {
  static constexpr Type kType = Type::kStringList;
  static std::vector<std::string> From(const Value& v) {
    std::vector<std::string> out;
    out.reserve(v.list().size());
    for (const Value& e : v.list()) out.emplace_back(e.str());
    return out;
  }
};
template <>
struct ParamTraits<List> {
  static constexpr Type kType = Type::kList;
  static const List& From(const Value& v) { return v.list(); }
};
template <>
struct ParamTraits<Map> {
  static constexpr Type kType = Type::kMap;
  static const Map& From(const Value& v) { return v.map(); }
};
template <typename Tag>
struct ParamTraits<TypedList<Tag>> {
  static constexpr Type kType = Type(Type::kTypedList, Tag::kName, Tag::kNamed);
  static TypedList<Tag> From(const Value& v) { return TypedList<Tag>{v}; }
};
template <>
struct ParamTraits<Value> {
  static constexpr Type kType = Type::kAny;
  static const Value& From(const Value& v) { return v; }
};

template <typename T>
struct IsVariadic : std::false_type {};
template <typename T>
struct IsVariadic<Variadic<T>> : std::true_type {
  using Elem = T;
};

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<quillet::Result<T>> : std::true_type {
  using Value = T;
};

// Go's name of the type a C++ result becomes.
template <typename T>
constexpr std::string_view GoTypeOf() {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return "int";
  } else if constexpr (std::is_integral_v<D>) {
    return "uint";
  } else if constexpr (std::is_floating_point_v<D>) {
    return "float64";
  } else if constexpr (std::is_convertible_v<D, std::string_view>) {
    return "string";
  } else if constexpr (std::is_same_v<D, std::vector<std::string>>) {
    return "[]string";
  } else if constexpr (std::is_same_v<D, std::vector<int64_t>>) {
    return "[]int";
  } else if constexpr (std::is_same_v<D, List>) {
    return "[]interface {}";
  } else if constexpr (std::is_same_v<D, Map>) {
    return "map[string]interface {}";
  } else {
    return "interface {}";
  }
}

template <typename R>
std::string ResultsOf() {
  using D = std::remove_cvref_t<R>;
  if constexpr (IsResult<D>::value) {
    return "(" + std::string(GoTypeOf<typename IsResult<D>::Value>()) + ", error)";
  } else {
    return std::string(GoTypeOf<D>());
  }
}

template <typename R>
Result<Value> ToResult(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (std::is_same_v<D, Result<Value>>) {
    return std::forward<R>(r);
  } else if constexpr (IsResult<D>::value) {
    if (!r.ok()) return r.error();
    return Value(std::forward<R>(r).value());
  } else {
    return Value(std::forward<R>(r));
  }
}

template <typename P>
using Bare = std::remove_cvref_t<P>;

// Builds the declared parameter list of Args...
template <typename... Args>
std::vector<Type> ParamTypes(bool* variadic) {
  std::vector<Type> types;
  *variadic = false;
  (
      [&] {
        using B = Bare<Args>;
        if constexpr (IsVariadic<B>::value) {
          types.push_back(ParamTraits<typename IsVariadic<B>::Elem>::kType);
          *variadic = true;
        } else {
          types.push_back(ParamTraits<B>::kType);
        }
      }(),
      ...);
  return types;
}

// Converts args[I] (and, for a trailing Variadic, args[I..]) for parameter P.
template <typename P>
decltype(auto) Arg(std::span<const Value> args, size_t i) {
  using B = Bare<P>;
  if constexpr (IsVariadic<B>::value) {
    B rest;
    for (size_t k = i; k < args.size(); ++k) {
      rest.push_back(ParamTraits<Bare<typename IsVariadic<B>::Elem>>::From(args[k]));
    }
    return rest;
  } else {
    return ParamTraits<B>::From(args[i]);
  }
}

template <typename F, typename R, typename... Args, size_t... I>
Function MakeFuncImpl(F f, size_t skip, std::index_sequence<I...>) {
  bool variadic = false;
  std::vector<Type> types = ParamTypes<Args...>(&variadic);
  types.erase(types.begin(), types.begin() + static_cast<std::ptrdiff_t>(skip));
  return Function(
      std::move(types), variadic,
      [f = std::move(f)](std::span<const Value> args) -> Result<Value> {
        (void)args;
        return ToResult(f(Arg<Args>(args, I)...));
      },
      ResultsOf<R>());
}

template <typename F>
struct Signature : Signature<decltype(std::function{std::declval<F>()})> {};
template <typename R, typename... Args>
struct Signature<std::function<R(Args...)>> {
  using Result = R;
  static constexpr size_t kArity = sizeof...(Args);
  template <typename F>
  static Function Make(F f) {
    return MakeFuncImpl<F, R, Args...>(std::move(f), 0, std::index_sequence_for<Args...>{});
  }
};

// For methods: the receiver (first parameter, const T&) is taken from
// args[0]; the other parameters are declared.
template <typename T, typename F>
struct MethodSignature : MethodSignature<T, decltype(std::function{std::declval<F>()})> {};
template <typename T, typename R, typename Self, typename... Args>
struct MethodSignature<T, std::function<R(Self, Args...)>> {
  template <typename F>
  static Function Make(F f) {
    bool variadic = false;
    std::vector<Type> types = ParamTypes<Args...>(&variadic);
    return Function(
        std::move(types), variadic,
        [f = std::move(f)](std::span<const Value> args) -> Result<Value> {
          const T& self = static_cast<const T&>(args[0].object());
          return Call(f, self, args.subspan(1), std::index_sequence_for<Args...>{});
        },
        ResultsOf<R>());
  }
  template <typename F, size_t... I>
  static Result<Value> Call(const F& f, const T& self, std::span<const Value> args,
                            std::index_sequence<I...>) {
    (void)args;
    return ToResult(f(self, Arg<Args>(args, I)...));
  }
};

}  // namespace detail

// A Function from a C++ callable; see the header comment for the mapping.
template <typename F>
Function MakeFunc(F f) {
  return detail::Signature<F>::Make(std::move(f));
}

// A method Function for objects of type T: f takes (const T& self, args...).
template <typename T, typename F>
Function MakeMethod(F f) {
  return detail::MethodSignature<T, F>::Make(std::move(f));
}

inline Function Value::func() const {
  Function f;
  f.box_ = static_cast<const detail::FuncBox*>(u_.p);
  f.Ref();
  return f;
}

}  // namespace texttemplate
