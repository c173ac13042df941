#include "util/tomldecode.h"

#include "util/gofmt.h"
#include "util/strings.h"

namespace quillet::util::tomldecode {
namespace {

std::string TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "bool";
    case toml::node_type::date: return "local date";
    case toml::node_type::time: return "local time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "unknown";
  }
}

}  // namespace

Result<toml::table> Parse(const std::string& text, const std::string& path) {
  try {
    return toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return Error("toml: line " + std::to_string(e.source().begin.line) + ", column " +
                 std::to_string(e.source().begin.column) + ": " + std::string(e.description()));
  }
}

const Field* Match(const std::vector<Field>& fields, std::string_view key) {
  for (const auto& f : fields) {
    if (key == f.name) return &f;
  }
  for (const auto& f : fields) {
    if (EqualFold(key, f.name)) return &f;
  }
  return nullptr;
}

Error Incompatible(const toml::node& n, std::string_view key, std::string_view dest) {
  return Error("toml: line " + std::to_string(n.source().begin.line) + " (last key " +
               Quote(key) + "): incompatible types: TOML value has type " + TypeName(n) +
               "; destination has type " + std::string(dest));
}

Error Assign(const Field& field, const toml::node& n, std::string_view key) {
  struct Visitor {
    const toml::node& n;
    std::string_view key;
    Error operator()(std::string* f) const {
      if (auto v = n.value_exact<std::string>()) return *f = *v, Error();
      return Incompatible(n, key, "string");
    }
    Error operator()(bool* f) const {
      if (auto v = n.value_exact<bool>()) return *f = *v, Error();
      return Incompatible(n, key, "bool");
    }
    Error operator()(int64_t* f) const {
      if (auto v = n.value_exact<int64_t>()) return *f = *v, Error();
      return Incompatible(n, key, "integer");
    }
    Error operator()(std::vector<std::string>* f) const {
      const toml::array* arr = n.as_array();
      if (arr == nullptr) return Incompatible(n, key, "slice");
      std::vector<std::string> items;
      for (const auto& el : *arr) {
        auto v = el.value_exact<std::string>();
        if (!v) return Incompatible(el, key, "string");
        items.push_back(*v);
      }
      *f = std::move(items);
      return Error();
    }
    Error operator()(std::monostate) const { return Error(); }
  };
  return std::visit(Visitor{n, key}, field.target);
}

}  // namespace quillet::util::tomldecode
