#include "texttemplate/template.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "texttemplate/exec.h"
#include "texttemplate/parse.h"
#include "texttemplate/strconv.h"

namespace texttemplate {

namespace {

bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size();) {
    size_t w;
    char32_t r = detail::DecodeRune(name, i, &w);
    bool ok = r == '_' || detail::IsLetter(r) || (i > 0 && detail::IsDigit(r));
    if (!ok) return false;
    i += w;
  }
  return true;
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return p.empty() ? "." : p;
  return p.substr(slash + 1);
}

}  // namespace

Template::Template(std::string name)
    : set_(std::make_shared<detail::TemplateSet>()), name_(std::move(name)) {}
Template::Template(std::shared_ptr<detail::TemplateSet> set, std::string name)
    : set_(std::move(set)), name_(std::move(name)) {}
Template::~Template() = default;

namespace {

// The entries of funcs that can be added; the first bad name becomes the
// set's pending error.
std::vector<detail::FuncEntry> ValidFuncs(const FuncMap& funcs, detail::TemplateSet& set) {
  std::vector<detail::FuncEntry> valid;
  valid.reserve(funcs.size());
  for (const auto& entry : funcs) {
    if (!IsIdentifier(entry.first)) {
      if (set.pending_error.empty()) {
        set.pending_error =
            "function name " + detail::Quote(entry.first) + " is not a valid identifier";
      }
      continue;
    }
    if (!entry.second) continue;
    valid.push_back({entry.first, &entry.second});
  }
  return valid;
}

}  // namespace

Template& Template::Funcs(const FuncMap& funcs) {
  set_->AddFuncs(ValidFuncs(funcs, *set_), /*copy=*/true);
  return *this;
}

Template& Template::Funcs(std::shared_ptr<const FuncMap> funcs) {
  if (funcs == nullptr) return *this;
  set_->AddFuncs(ValidFuncs(*funcs, *set_), /*copy=*/false);
  set_->shared_maps.push_back(std::move(funcs));
  return *this;
}

Template& Template::Delims(std::string left, std::string right) {
  set_->left_delim = std::move(left);
  set_->right_delim = std::move(right);
  return *this;
}

Error Template::Option(std::string_view option) {
  size_t eq = option.find('=');
  if (eq == std::string_view::npos) {
    return Error("unrecognized option: " + std::string(option));
  }
  std::string_view key = option.substr(0, eq);
  std::string_view value = option.substr(eq + 1);
  if (key != "missingkey") return Error("unrecognized option: " + std::string(option));
  if (value == "invalid" || value == "default") {
    set_->missing_key = detail::MissingKey::kInvalid;
  } else if (value == "zero") {
    set_->missing_key = detail::MissingKey::kZero;
  } else if (value == "error") {
    set_->missing_key = detail::MissingKey::kError;
  } else {
    return Error("unrecognized option: " + std::string(option));
  }
  return Error();
}

Template& Template::Limits(ExecLimits limits) {
  set_->limits = limits;
  return *this;
}

Error Template::Parse(std::string_view text) {
  if (!set_->pending_error.empty()) return Error(set_->pending_error);
  detail::ParseOutput parsed;
  const detail::TemplateSet& set = *set_;
  detail::FuncLookup lookup = [&set](std::string_view name) { return set.FuncSlotOf(name); };
  if (Error err =
          detail::ParseText(name_, text, set_->left_delim, set_->right_delim, lookup, &parsed);
      !err.ok()) {
    return err;
  }
  // Go's AddParseTree: a new definition replaces an old one unless it is
  // empty and the old one is not.
  for (auto& [name, tree] : parsed.trees) {
    auto it = set_->trees.find(name);
    if (it != set_->trees.end() && detail::IsEmptyTree(tree.root) && it->second.root != nullptr) {
      continue;
    }
    set_->trees[name] = std::move(tree);
  }
  return Error();
}

Error Template::ParseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    return Error("open " + path + ": " + std::strerror(err == 0 ? ENOENT : err));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
  std::string name = BaseName(path);
  if (name == name_) return Parse(buf.str());
  Template other(set_, name);
  return other.Parse(buf.str());
}

Error Template::Execute(std::string* out, const Value& data) const {
  std::string discard;
  if (out == nullptr) out = &discard;
  auto it = set_->trees.find(name_);
  if (it == set_->trees.end() || it->second.root == nullptr) {
    return Error("template: " + name_ + ": " + detail::Quote(name_) +
                 " is an incomplete or empty template");
  }
  return detail::Execute(*set_, it->second, out, data);
}

Error Template::ExecuteTo(const OutputWriter& w, const Value& data) const {
  auto it = set_->trees.find(name_);
  if (it == set_->trees.end() || it->second.root == nullptr) {
    return Error("template: " + name_ + ": " + detail::Quote(name_) +
                 " is an incomplete or empty template");
  }
  std::string buffer;
  return detail::Execute(*set_, it->second, &buffer, data, &w);
}

Result<std::string> Template::ExecuteToString(const Value& data) const {
  std::string out;
  if (Error err = Execute(&out, data); !err.ok()) return err;
  return out;
}

Error Template::ExecuteTemplate(std::string* out, std::string_view name, const Value& data) const {
  std::string discard;
  if (out == nullptr) out = &discard;
  auto it = set_->trees.find(name);
  if (it == set_->trees.end()) {
    return Error("template: no template " + detail::Quote(name) + " associated with template " +
                 detail::Quote(name_));
  }
  return detail::Execute(*set_, it->second, out, data);
}

std::optional<Template> Template::Lookup(std::string_view name) const {
  auto it = set_->trees.find(name);
  if (it == set_->trees.end()) return std::nullopt;
  return Template(set_, std::string(name));
}

std::vector<std::string> Template::TemplateNames() const {
  std::vector<std::string> names;
  for (const auto& [name, tree] : set_->trees) names.push_back(name);
  return names;
}

std::string Template::DefinedTemplates() const {
  std::string s;
  for (const auto& [name, tree] : set_->trees) {
    s += s.empty() ? "; defined templates are: " : ", ";
    s += detail::Quote(name);
  }
  return s;
}

}  // namespace texttemplate
