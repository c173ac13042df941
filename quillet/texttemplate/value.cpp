#include "texttemplate/value.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "texttemplate/function.h"

namespace texttemplate {

namespace detail {

const InlineStringBox* InlineStringBox::Make(std::string_view text) {
  void* mem = ::operator new(sizeof(InlineStringBox) + text.size());
  auto* box = new (mem) InlineStringBox();
  char* chars = static_cast<char*>(mem) + sizeof(InlineStringBox);
  if (!text.empty()) std::memcpy(chars, text.data(), text.size());
  box->view = std::string_view(chars, text.size());
  return box;
}

}  // namespace detail

Value::Value(std::string_view s) { SetBox(Kind::kString, detail::InlineStringBox::Make(s)); }
Value::Value(std::string&& s) { SetBox(Kind::kString, new detail::OwnedStringBox(std::move(s))); }
Value::Value(std::complex<double> c) { SetBox(Kind::kComplex, new detail::ComplexBox(c)); }
Value::Value(List list) { SetBox(Kind::kList, new detail::ListBox(std::move(list), {})); }
Value::Value(Map map) { SetBox(Kind::kMap, new detail::MapBox(std::move(map))); }

Value::Value(const std::vector<std::string>& strings) {
  List items;
  items.reserve(strings.size());
  for (const std::string& s : strings) items.emplace_back(s);
  SetBox(Kind::kList, new detail::ListBox(std::move(items), "[]string"));
}

Value::Value(const std::vector<int64_t>& ints) {
  List items(ints.begin(), ints.end());
  SetBox(Kind::kList, new detail::ListBox(std::move(items), "[]int"));
}

Value::Value(Function fn) {
  if (!fn) {
    kind_ = Kind::kNil;
    u_.i = 0;
    return;
  }
  SetBox(Kind::kFunc, fn.box_);
}

namespace {

// The type names of AsListType, numbered from 1 (a list Value's bits_);
// entries are published once and never change.
constexpr size_t kMaxListTypes = 255;
std::atomic<const std::string_view*> list_types[kMaxListTypes + 1];
std::mutex list_types_mu;

uint8_t ListTypeNumber(std::string_view name) {
  std::lock_guard<std::mutex> lock(list_types_mu);
  size_t i = 1;
  for (; i <= kMaxListTypes; ++i) {
    const std::string_view* known = list_types[i].load(std::memory_order_acquire);
    if (known == nullptr) break;
    if (*known == name) return static_cast<uint8_t>(i);
  }
  if (i > kMaxListTypes) return 0;  // never with the daemon's few list types
  list_types[i].store(new std::string_view(name), std::memory_order_release);
  return static_cast<uint8_t>(i);
}

}  // namespace

Value Value::AsListType(std::string_view type_name) const {
  Value v = *this;
  if (!v.is_list()) return v;
  v.bits_ = 0;
  if (v.TypeName() != type_name) v.bits_ = ListTypeNumber(type_name);
  return v;
}

Value Value::TypedList(List list, std::string_view type_name) {
  Value v;
  v.SetBox(Kind::kList, new detail::ListBox(std::move(list), type_name));
  return v;
}

Value Value::NilList(std::string_view type_name) {
  auto* box = new detail::ListBox({}, type_name);
  box->nil_slice = true;
  Value v;
  v.SetBox(Kind::kList, box);
  return v;
}

Value Value::NilMap() {
  auto* box = new detail::MapBox({});
  box->nil_map = true;
  Value v;
  v.SetBox(Kind::kMap, box);
  return v;
}

Value Value::FromObject(const Object* obj) {
  Value v;
  v.SetBox(Kind::kObject, obj);
  return v;
}

std::string_view Value::TypeName() const {
  switch (kind_) {
    case Kind::kInvalid:
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      switch (bits_) {
        case 8:
          return "int8";
        case 16:
          return "int16";
        case 32:
          return "int32";
        case 64:
          return "int64";
        default:
          return "int";
      }
    case Kind::kUint:
      switch (bits_) {
        case 8:
          return "uint8";
        case 16:
          return "uint16";
        case 32:
          return "uint32";
        case 64:
          return "uint64";
        default:
          return "uint";
      }
    case Kind::kFloat:
      return "float64";
    case Kind::kComplex:
      return "complex128";
    case Kind::kString:
      return "string";
    case Kind::kList: {
      if (bits_ != 0) return *list_types[bits_].load(std::memory_order_acquire);
      const auto* box = static_cast<const detail::ListBox*>(u_.p);
      return box->type_name.empty() ? std::string_view("[]interface {}")
                                    : std::string_view(box->type_name);
    }
    case Kind::kMap:
      return "map[string]interface {}";
    case Kind::kObject:
      return object().TypeName();
    case Kind::kFunc:
      return static_cast<const detail::FuncBox*>(u_.p)->type_name;
  }
  return "<nil>";
}

bool Value::Truth() const {
  switch (kind_) {
    case Kind::kInvalid:
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return u_.b;
    case Kind::kInt:
      return u_.i != 0;
    case Kind::kUint:
      return u_.u != 0;
    case Kind::kFloat:
      return u_.f != 0;
    case Kind::kComplex:
      return complex_value() != std::complex<double>();
    case Kind::kString:
      return !str().empty();
    case Kind::kList:
      return !list().empty();
    case Kind::kMap:
      return !map().empty();
    case Kind::kObject:
    case Kind::kFunc:
      return true;
  }
  return false;
}

bool Object::Field(std::string_view name, Value* out) const {
  for (size_t i = 0, n = NumFields(); i < n; ++i) {
    if (FieldName(i) == name) {
      *out = FieldValue(i);
      return true;
    }
  }
  return false;
}

bool Struct::Field(std::string_view name, Value* out) const {
  for (const auto& [field, value] : fields_) {
    if (field == name) {
      *out = value;
      return true;
    }
  }
  return false;
}

}  // namespace texttemplate

namespace texttemplate {

std::optional<bool> SameScalar(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Kind::kInvalid:
    case Kind::kNil:
      return true;
    case Kind::kBool:
      return a.boolean() == b.boolean();
    case Kind::kInt:
      return a.int_value() == b.int_value();
    case Kind::kUint:
      return a.uint_value() == b.uint_value();
    case Kind::kFloat:
      return a.float_value() == b.float_value();
    case Kind::kComplex:
      return a.complex_value() == b.complex_value();
    case Kind::kString:
      return a.str() == b.str();
    default:
      return std::nullopt;
  }
}

namespace {
bool SameValue(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (std::optional<bool> same = SameScalar(a, b)) return *same;
  switch (a.kind()) {
    case Kind::kObject:
      return a.object().TypeName() == b.object().TypeName() && a.object().Equal(b.object());
    default:
      return &a.list() == &b.list();  // identity for lists, maps and functions
  }
}
}  // namespace

bool Object::Equal(const Object& other) const {
  if (this == &other) return true;
  size_t n = NumFields();
  if (n == 0 || other.NumFields() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!SameValue(FieldValue(i), other.FieldValue(i))) return false;
  }
  return true;
}

}  // namespace texttemplate
