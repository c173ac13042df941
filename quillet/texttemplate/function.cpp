#include "texttemplate/function.h"

namespace texttemplate {

std::string_view TypeName(Type type) {
  switch (type) {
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
  }
  return "interface {}";
}

Function::Function(std::vector<Type> params, bool variadic, Impl impl)
    : box_(new detail::FuncBox(std::move(params), variadic, std::move(impl))) {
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

Result<Value> Function::Call(std::span<const Value> args) const { return box_->impl(args); }

}  // namespace texttemplate
