#include "texttemplate/builtins.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "texttemplate/print.h"
#include "texttemplate/strconv.h"

namespace texttemplate::detail {

namespace {

constexpr PType kR = PKind::kReflect;
constexpr PType kNo = PKind::kAny;

// In the order of Builtin, checked below.
constexpr BuiltinInfo kBuiltins[] = {
    {"and", Builtin::kAnd, {kR, kR}, 2, true},
    {"call", Builtin::kCall, {kR, kR}, 2, true},
    {"html", Builtin::kHtml, {PKind::kAny, kNo}, 1, true},
    {"index", Builtin::kIndex, {kR, kR}, 2, true},
    {"slice", Builtin::kSlice, {kR, kR}, 2, true},
    {"js", Builtin::kJs, {PKind::kAny, kNo}, 1, true},
    {"len", Builtin::kLen, {kR, kNo}, 1, false},
    {"not", Builtin::kNot, {kR, kNo}, 1, false},
    {"or", Builtin::kOr, {kR, kR}, 2, true},
    {"print", Builtin::kPrint, {PKind::kAny, kNo}, 1, true},
    {"printf", Builtin::kPrintf, {PKind::kString, PKind::kAny}, 2, true},
    {"println", Builtin::kPrintln, {PKind::kAny, kNo}, 1, true},
    {"urlquery", Builtin::kUrlquery, {PKind::kAny, kNo}, 1, true},
    {"eq", Builtin::kEq, {kR, kR}, 2, true},
    {"ge", Builtin::kGe, {kR, kR}, 2, false},
    {"gt", Builtin::kGt, {kR, kR}, 2, false},
    {"le", Builtin::kLe, {kR, kR}, 2, false},
    {"lt", Builtin::kLt, {kR, kR}, 2, false},
    {"ne", Builtin::kNe, {kR, kR}, 2, false},
};

constexpr bool InBuiltinOrder() {
  for (size_t i = 0; i < std::size(kBuiltins); ++i) {
    if (kBuiltins[i].id != static_cast<Builtin>(i)) return false;
  }
  return true;
}
static_assert(std::size(kBuiltins) == static_cast<size_t>(Builtin::kCount),
              "every built-in has an entry");
static_assert(InBuiltinOrder(), "kBuiltins is indexed by Builtin");

// A value of a basic kind for comparisons, after Go's indirectInterface.
enum class BasicKind { kInvalid, kBool, kInt, kUint, kFloat, kComplex, kString };

BasicKind BasicKindOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      return BasicKind::kBool;
    case Kind::kInt:
      return BasicKind::kInt;
    case Kind::kUint:
      return BasicKind::kUint;
    case Kind::kFloat:
      return BasicKind::kFloat;
    case Kind::kComplex:
      return BasicKind::kComplex;
    case Kind::kString:
      return BasicKind::kString;
    default:
      return BasicKind::kInvalid;
  }
}

// A []string, as Go's type rules see it: a list made as a list of strings.
bool IsStringList(const Value& v) {
  return v.is_list() && v.TypeName() == "[]string" &&
         std::all_of(v.list().begin(), v.list().end(),
                     [](const Value& e) { return e.is_string(); });
}

int Equal(const Value& a0, const Value& b0, std::string* err);
int Less(const Value& a0, const Value& b0, std::string* err);
Value RunCall(std::span<const Value> argv, std::string* err);
std::string Sprintf1(std::string_view format, const Value& v);

// The text of the arguments of html, js and urlquery (Go's evalArgs).
std::string EvalArgsText(std::span<const Value> args) {
  if (args.size() == 1 && args[0].is_string()) return std::string(args[0].str());
  std::vector<Value> printable(args.begin(), args.end());
  for (Value& v : printable) {
    if (!v.valid() || v.is_nil()) v = Value("<no value>");
  }
  std::string s;
  Sprint(&s, printable);
  return s;
}

// Go's indexArg: an integer index within [0, cap].
bool IndexArg(const Value& raw, size_t cap, int64_t* x, std::string* err) {
  Value index = Unwrap(raw);
  if (index.is_int()) {
    *x = index.int_value();
  } else if (index.is_uint()) {
    *x = static_cast<int64_t>(index.uint_value());
  } else if (!index.valid()) {
    *err = "cannot index slice/array with nil";
    return false;
  } else {
    *err = "cannot index slice/array with type " + std::string(index.TypeName());
    return false;
  }
  if (*x < 0 || static_cast<uint64_t>(*x) > cap) {
    *err = "index out of range: " + std::to_string(*x);
    return false;
  }
  return true;
}

// 1: equal, 0: not equal, -1: error (in *err).
int Equal(const Value& a0, const Value& b0, std::string* err) {
  Value a = Unwrap(a0);
  Value b = Unwrap(b0);
  BasicKind k1 = BasicKindOf(a);
  BasicKind k2 = BasicKindOf(b);
  if (k1 != k2) {
    if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
      return a.int_value() >= 0 && static_cast<uint64_t>(a.int_value()) == b.uint_value();
    }
    if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
      return b.int_value() >= 0 && a.uint_value() == static_cast<uint64_t>(b.int_value());
    }
    if (a.valid() && b.valid()) {
      *err = "incompatible types for comparison";
      return -1;
    }
    return 0;
  }
  switch (k1) {
    case BasicKind::kBool:
      return a.boolean() == b.boolean();
    case BasicKind::kFloat:
      return a.float_value() == b.float_value();
    case BasicKind::kComplex:
      return a.complex_value() == b.complex_value();
    case BasicKind::kInt:
      return a.int_value() == b.int_value();
    case BasicKind::kString:
      return a.str() == b.str();
    case BasicKind::kUint:
      return a.uint_value() == b.uint_value();
    case BasicKind::kInvalid:
      break;
  }
  if (!a.valid() || !b.valid()) return !a.valid() && !b.valid();
  if (a.kind() != b.kind()) {
    *err = "non-comparable types " + Sprintf1("%s", a) + ": " + std::string(a.TypeName()) + ", " +
           std::string(b.TypeName()) + ": " + Sprint1(b);
    return -1;
  }
  if (a.is_object()) {
    if (a.object().TypeName() != b.object().TypeName()) return 0;
    return a.object().Equal(b.object());
  }
  *err = "non-comparable type " + Sprintf1("%s", b) + ": " + std::string(b.TypeName());
  return -1;
}

// 1: a < b, 0: not, -1: error.
int Less(const Value& a0, const Value& b0, std::string* err) {
  Value a = Unwrap(a0);
  Value b = Unwrap(b0);
  BasicKind k1 = BasicKindOf(a);
  BasicKind k2 = BasicKindOf(b);
  if (k1 == BasicKind::kInvalid || k2 == BasicKind::kInvalid) {
    *err = "invalid type for comparison";
    return -1;
  }
  if (k1 != k2) {
    if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
      return a.int_value() < 0 || static_cast<uint64_t>(a.int_value()) < b.uint_value();
    }
    if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
      return b.int_value() >= 0 && a.uint_value() < static_cast<uint64_t>(b.int_value());
    }
    *err = "incompatible types for comparison";
    return -1;
  }
  switch (k1) {
    case BasicKind::kBool:
    case BasicKind::kComplex:
      *err = "invalid type for comparison";
      return -1;
    case BasicKind::kFloat:
      return a.float_value() < b.float_value();
    case BasicKind::kInt:
      return a.int_value() < b.int_value();
    case BasicKind::kString:
      return a.str() < b.str();
    case BasicKind::kUint:
      return a.uint_value() < b.uint_value();
    case BasicKind::kInvalid:
      break;
  }
  return 0;
}

std::string Sprintf1(std::string_view format, const Value& v) {
  std::string s;
  Value one[] = {v};
  Sprintf(&s, format, one);
  return s;
}

Value RunCall(std::span<const Value> argv, std::string* err) {
  Value fnv = Unwrap(argv[0]);
  if (!fnv.valid()) {
    *err = "call of nil";
    return {};
  }
  if (!fnv.is_func()) {
    *err = "non-function of type " + std::string(fnv.TypeName());
    return {};
  }
  Function fn = fnv.func();
  std::span<const Value> rest = argv.subspan(1);
  std::span<const Type> params = fn.params();
  size_t num_in = params.size();
  if (fn.variadic()) {
    if (rest.size() < num_in - 1) {
      *err = "wrong number of args: got " + std::to_string(rest.size()) + " want at least " +
             std::to_string(num_in - 1);
      return {};
    }
  } else if (rest.size() != num_in) {
    *err = "wrong number of args: got " + std::to_string(rest.size()) + " want " +
           std::to_string(num_in);
    return {};
  }
  std::vector<Value> call_args;
  call_args.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    Type t = i < num_in ? params[i] : params.back();
    if (fn.variadic() && i >= num_in - 1) t = params.back();
    Value v = rest[i];
    if (t == Type::kAny && !v.valid()) v = Value();
    const bool ok = HasKind(v, ToPKind(t));
    if (!ok) {
      *err = "arg " + std::to_string(i) + ": " +
             (IsNilish(v) ? "value is nil; should be of type " + std::string(TypeName(t))
                          : "value has type " + std::string(v.TypeName()) + "; should be " +
                                std::string(TypeName(t)));
      return {};
    }
    call_args.push_back(std::move(v));
  }
  Result<Value> r = fn.Call(call_args);
  if (!r.ok()) {
    *err = r.error().message();
    return {};
  }
  return std::move(r).value();
}

// len: of a string, list or map.
Value Len(std::span<const Value> argv, std::string* err) {
  const Value& item = argv[0];
  if (!item.valid()) {
    *err = "reflect: call of reflect.Value.Type on zero Value";
    return {};
  }
  switch (item.kind()) {
    case Kind::kNil:
      *err = "len of nil pointer";
      return {};
    case Kind::kString:
      return Value(static_cast<int64_t>(item.str().size()));
    case Kind::kList:
      return Value(static_cast<int64_t>(item.list().size()));
    case Kind::kMap:
      return Value(static_cast<int64_t>(item.map().size()));
    default:
      *err = "len of type " + std::string(item.TypeName());
      return {};
  }
}

// index: one step per index through lists, strings and maps.
Value Index(std::span<const Value> argv, std::string* err) {
  Value item = Unwrap(argv[0]);
  if (!item.valid()) {
    *err = "index of untyped nil";
    return {};
  }
  for (const Value& index : argv.subspan(1)) {
    if (item.is_nil()) {
      *err = "index of nil pointer";
      return {};
    }
    if (item.is_list() || item.is_string()) {
      size_t len = item.is_list() ? item.list().size() : item.str().size();
      int64_t x;
      if (!IndexArg(index, len, &x, err)) return {};
      if (static_cast<size_t>(x) == len) {
        *err = item.is_list() ? "reflect: slice index out of range"
                              : "reflect: string index out of range";
        return {};
      }
      if (item.is_list()) {
        Value next = item.list()[static_cast<size_t>(x)];
        item = std::move(next);
      } else {
        item = Value::SizedUint(static_cast<uint8_t>(item.str()[static_cast<size_t>(x)]), 8);
      }
    } else if (item.is_map()) {
      Value key = Unwrap(index);
      if (!key.valid()) {
        *err = "value is nil; should be of type string";
        return {};
      }
      if (!key.is_string()) {
        *err = "value has type " + std::string(key.TypeName()) + "; should be string";
        return {};
      }
      auto it = item.map().find(key.str());
      Value next = it != item.map().end() ? it->second : Value();
      item = std::move(next);
    } else {
      *err = "can't index item of type " + std::string(item.TypeName());
      return {};
    }
  }
  return item;
}

// slice: of a string or list, with up to three indexes.
Value Slice(std::span<const Value> argv, std::string* err, uint32_t iface_args) {
  Value item = Unwrap(argv[0]);
  std::span<const Value> indexes = argv.subspan(1);
  if (!item.valid()) {
    *err = "slice of untyped nil";
    return {};
  }
  if (indexes.size() > 3) {
    *err = "too many slice indexes: " + std::to_string(indexes.size());
    return {};
  }
  size_t len;
  if (item.is_string()) {
    if (indexes.size() == 3) {
      *err = "cannot 3-index slice a string";
      return {};
    }
    len = item.str().size();
  } else if (item.is_list()) {
    len = item.list().size();
  } else {
    *err = "can't slice item of type " + std::string(item.TypeName());
    return {};
  }
  int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
  for (size_t i = 0; i < indexes.size(); ++i) {
    // Go's slice, unlike index, takes an index held as interface{} as
    // it is, and refuses it.
    if ((iface_args >> (i + 1) & 1) != 0 && indexes[i].valid()) {
      *err = "cannot index slice/array with type interface {}";
      return {};
    }
    if (!IndexArg(indexes[i], len, &idx[i], err)) return {};
  }
  if (idx[0] > idx[1]) {
    *err = "invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]);
    return {};
  }
  if (indexes.size() == 3 && idx[1] > idx[2]) {
    *err = "invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2]);
    return {};
  }
  auto from = static_cast<size_t>(idx[0]);
  auto to = static_cast<size_t>(idx[1]);
  if (item.is_string()) return Value(item.str().substr(from, to - from));
  List part(item.list().begin() + static_cast<std::ptrdiff_t>(from),
            item.list().begin() + static_cast<std::ptrdiff_t>(to));
  std::string_view type = item.TypeName();
  return type == "[]interface {}" ? Value(std::move(part))
                                  : Value::TypedList(std::move(part), type);
}

// print, println, printf and the escapers html, js and urlquery.
Value Format(Builtin id, std::span<const Value> argv) {
  std::string s;
  switch (id) {
    case Builtin::kPrint:
      Sprint(&s, argv);
      break;
    case Builtin::kPrintln:
      Sprintln(&s, argv);
      break;
    case Builtin::kPrintf:
      Sprintf(&s, argv[0].str(), argv.subspan(1));
      break;
    case Builtin::kHtml:
      HTMLEscape(&s, EvalArgsText(argv));
      break;
    case Builtin::kJs:
      JSEscape(&s, EvalArgsText(argv));
      break;
    default:
      QueryEscape(&s, EvalArgsText(argv));
      break;
  }
  return Value(std::move(s));
}

// eq and ne: Go's comparison of basic kinds (eq against each further
// argument).
Value Equality(Builtin id, std::span<const Value> argv, std::string* err) {
  if (id == Builtin::kNe) {
    int r = Equal(argv[0], argv[1], err);
    if (r < 0) return {};
    return Value(r == 0);
  }
  if (argv.size() < 2) {
    *err = "missing argument for comparison";
    return {};
  }
  for (const Value& b : argv.subspan(1)) {
    int r = Equal(argv[0], b, err);
    if (r < 0) return {};
    if (r > 0) return Value(true);
  }
  return Value(false);
}

// lt, le, gt and ge: Go's ordering of basic kinds.
Value Ordering(Builtin id, std::span<const Value> argv, std::string* err) {
  int lt = Less(argv[0], argv[1], err);
  if (lt < 0) return {};
  if (id == Builtin::kGe) return Value(lt == 0);
  if (id == Builtin::kLt) return Value(lt == 1);
  int le = lt;
  if (le == 0) {
    le = Equal(argv[0], argv[1], err);
    if (le < 0) return {};
  }
  return Value(id == Builtin::kLe ? le == 1 : le == 0);
}

}  // namespace

std::string_view PKindName(PType k) {
  if (k.kind == PKind::kReflect) return "reflect.Value";
  return TypeName(Type(static_cast<Type::Base>(k.kind), k.list_type, k.named_type));
}

bool HasKind(const Value& v, PType kind) {
  switch (kind.kind) {
    case PKind::kAny:
    case PKind::kReflect:
      return true;
    case PKind::kBool:
      return v.is_bool();
    case PKind::kInt:
      return v.is_int() && v.bits() == 0;
    case PKind::kUint:
      return v.is_uint() && v.bits() == 0;
    case PKind::kFloat:
      return v.is_float();
    case PKind::kString:
      return v.is_string();
    case PKind::kStringList:
      return IsStringList(v);
    case PKind::kList:
      return v.is_list() && v.TypeName() == "[]interface {}";
    case PKind::kMap:
      return v.is_map();
    case PKind::kTypedList:
      return v.is_list() && (v.TypeName() == kind.list_type ||
                             (!kind.named_type.empty() && v.TypeName() == kind.named_type));
  }
  return false;
}

std::string Sprint1(const Value& v) {
  std::string s;
  Value one[] = {v};
  Sprint(&s, one);
  return s;
}

std::span<const BuiltinInfo> Builtins() { return kBuiltins; }

Value RunBuiltin(Builtin id, std::span<const Value> argv, std::string* err, uint32_t iface_args) {
  switch (id) {
    case Builtin::kNot:
      return Value(!argv[0].Truth());
    case Builtin::kLen:
      return Len(argv, err);
    case Builtin::kIndex:
      return Index(argv, err);
    case Builtin::kSlice:
      return Slice(argv, err, iface_args);
    case Builtin::kPrint:
    case Builtin::kPrintln:
    case Builtin::kPrintf:
    case Builtin::kHtml:
    case Builtin::kJs:
    case Builtin::kUrlquery:
      return Format(id, argv);
    case Builtin::kEq:
    case Builtin::kNe:
      return Equality(id, argv, err);
    case Builtin::kLt:
    case Builtin::kLe:
    case Builtin::kGt:
    case Builtin::kGe:
      return Ordering(id, argv, err);
    case Builtin::kCall:
      return RunCall(argv, err);
    default:
      *err = "unknown built-in";
      return {};
  }
}

void HTMLEscape(std::string* out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '"':
        out->append("&#34;");
        break;
      case '\'':
        out->append("&#39;");
        break;
      case '&':
        out->append("&amp;");
        break;
      case '<':
        out->append("&lt;");
        break;
      case '>':
        out->append("&gt;");
        break;
      case '\0':
        out->append("\xEF\xBF\xBD");
        break;
      default:
        out->push_back(c);
    }
  }
}

void JSEscape(std::string* out, std::string_view s) {
  static const char kHexUpper[] = "0123456789ABCDEF";
  auto unicode = [&](char32_t r) {  // \u%04X: at least four digits
    out->append("\\u");
    int shift = 12;
    while (shift < 28 && (r >> (shift + 4)) != 0) shift += 4;
    for (; shift >= 0; shift -= 4) out->push_back(kHexUpper[(r >> shift) & 0xF]);
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out->append("\\\\");
          break;
        case '\'':
          out->append("\\'");
          break;
        case '"':
          out->append("\\\"");
          break;
        case '<':
        case '>':
        case '&':
        case '=':
          unicode(c);
          break;
        default:
          if (c < ' ') {
            unicode(c);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (IsPrint(r)) {
      out->append(s.substr(i, w));
    } else {
      unicode(r);
    }
    i += w;
  }
}

void QueryEscape(std::string* out, std::string_view s) {
  static const char kHexUpper[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out->push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out->push_back('+');
    } else {
      out->push_back('%');
      out->push_back(kHexUpper[c >> 4]);
      out->push_back(kHexUpper[c & 0xF]);
    }
  }
}

}  // namespace texttemplate::detail
