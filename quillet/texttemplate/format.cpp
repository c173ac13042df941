#include "texttemplate/format.h"

#include "texttemplate/print.h"

namespace texttemplate {

std::string Sprint(const Value& v) {
  std::string out;
  detail::Sprint(&out, std::span<const Value>(&v, 1));
  return out;
}

std::string Sprintf(std::string_view format, std::span<const Value> args) {
  std::string out;
  detail::Sprintf(&out, format, args);
  return out;
}

}  // namespace texttemplate
