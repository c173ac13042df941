#include "texttemplate/template.h"

namespace texttemplate {

namespace detail {
struct TemplateSet {};
}  // namespace detail

Template::Template(std::string name)
    : set_(std::make_shared<detail::TemplateSet>()), name_(std::move(name)) {}
Template::Template(std::shared_ptr<detail::TemplateSet> set, std::string name)
    : set_(std::move(set)), name_(std::move(name)) {}
Template::~Template() = default;

Template& Template::Funcs(const FuncMap&) { return *this; }
Template& Template::Delims(std::string, std::string) { return *this; }
Error Template::Option(std::string_view) { return Error("not implemented"); }
Template& Template::Limits(ExecLimits) { return *this; }
Error Template::Parse(std::string_view) { return Error("not implemented"); }
Error Template::ParseFile(const std::string&) { return Error("not implemented"); }
Error Template::Execute(std::string*, const Value&) const { return Error("not implemented"); }
Result<std::string> Template::ExecuteToString(const Value&) const {
  return Error("not implemented");
}
Error Template::ExecuteTemplate(std::string*, std::string_view, const Value&) const {
  return Error("not implemented");
}
std::optional<Template> Template::Lookup(std::string_view) const { return std::nullopt; }
std::vector<std::string> Template::TemplateNames() const { return {}; }
std::string Template::DefinedTemplates() const { return {}; }

}  // namespace texttemplate
