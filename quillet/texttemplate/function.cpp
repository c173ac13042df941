#include "texttemplate/function.h"

namespace texttemplate {

std::string_view TypeName(Type type) {
  switch (type.base) {
    case Type::kAny:
      return "interface {}";
    case Type::kBool:
      return "bool";
    case Type::kInt:
      return "int";
    case Type::kUint:
      return "uint";
    case Type::kFloat:
      return "float64";
    case Type::kString:
      return "string";
    case Type::kStringList:
      return "[]string";
    case Type::kList:
      return "[]interface {}";
    case Type::kMap:
      return "map[string]interface {}";
    case Type::kTypedList:
      return type.list_type;
  }
  return "interface {}";
}

namespace {

std::string FuncTypeName(const std::vector<Type>& params, bool variadic, std::string_view results) {
  std::string name = "func(";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) name += ", ";
    if (variadic && i + 1 == params.size()) name += "...";
    name += TypeName(params[i]);
  }
  name += ")";
  if (!results.empty()) {
    name += " ";
    name += results;
  }
  return name;
}

}  // namespace

Function::Function(std::vector<Type> params, bool variadic, Impl impl, std::string_view results) {
  std::string type_name = FuncTypeName(params, variadic, results);
  box_ = new detail::FuncBox(std::move(params), variadic, std::move(impl), std::move(type_name));
  box_->Ref();
}

Function::~Function() {
  if (box_ != nullptr) box_->Unref();
}

void Function::Ref() const {
  if (box_ != nullptr) box_->Ref();
}

std::span<const Type> Function::params() const { return box_->params; }
bool Function::variadic() const { return box_->variadic; }
std::string_view Function::TypeName() const { return box_->type_name; }

Result<Value> Function::Call(std::span<const Value> args) const { return box_->impl(args); }

}  // namespace texttemplate
