// The built-in functions of templates, kept apart from the executor as Go
// keeps funcs.go apart from exec.go: their table and signatures, argument
// kinds, Go's comparison and indexing rules, and the html/js/url escapers.
// Internal to the engine; pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "texttemplate/exec.h"
#include "texttemplate/function.h"
#include "texttemplate/value.h"

namespace texttemplate::detail {

// Parameter kinds: the public Type values plus reflect.Value, which the
// built-ins use to receive any value unconverted (even "no value").
enum class PKind : uint8_t {
  kAny,
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kStringList,
  kList,
  kMap,
  kTypedList,
  kReflect,
};

// A parameter's kind and, for a typed list, the list's Go type names.
struct PType {
  constexpr PType(PKind k) : kind(k) {}  // NOLINT: implicit by design
  constexpr PType(PKind k, std::string_view name, std::string_view named)
      : kind(k), list_type(name), named_type(named) {}
  PKind kind;
  std::string_view list_type;
  std::string_view named_type;
};

inline PType ToPKind(Type t) {
  return PType(static_cast<PKind>(t.base), t.list_type, t.named_type);
}

// Go's name of the kind, for messages ("int", "reflect.Value", ...).
std::string_view PKindName(PType k);

// Whether v already has the declared kind; kAny and kReflect take anything.
bool HasKind(const Value& v, PType kind);

inline bool IsNilish(const Value& v) { return !v.valid() || v.is_nil(); }

// nil as "no value", as Go's indirectInterface leaves a nil interface.
inline Value Unwrap(const Value& v) { return v.is_nil() ? Value::NoValue() : v; }

// fmt.Sprint of one value.
std::string Sprint1(const Value& v);

struct BuiltinInfo {
  std::string_view name;
  Builtin id;
  PType params[2];
  uint8_t num_params;
  bool variadic;

  std::span<const PType> Params() const { return {params, num_params}; }
};

// The built-ins, indexed by Builtin.
std::span<const BuiltinInfo> Builtins();

// Runs a built-in on its evaluated arguments (all but "and" and "or", which
// the executor evaluates lazily). Bit i of iface_args tells that argv[i] is
// held as interface{} (a map or []interface {} element), which slice's
// indexes may not be. On failure *err holds Go's message.
Value RunBuiltin(Builtin id, std::span<const Value> argv, std::string* err,
                 uint32_t iface_args = 0);

// Go's html/js/url escaping as the built-ins apply it.
void HTMLEscape(std::string* out, std::string_view s);
void JSEscape(std::string* out, std::string_view s);
void QueryEscape(std::string* out, std::string_view s);

}  // namespace texttemplate::detail
