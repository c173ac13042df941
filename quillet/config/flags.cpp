#include "config/flags.h"

#include <algorithm>

#include "util/duration.h"
#include "util/gofmt.h"
#include "util/strconv.h"

namespace quillet::config {

bool ParseGoBool(const std::string& s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return *out = true, true;
  }
  for (auto f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

Result<int64_t> ParseGoInt(const std::string& in) {
  auto v = util::ParseIntBase0(in, 64);
  if (v.ok()) return v;
  // The option parser reports only the reason, as Go's flag package does.
  return Error(v.error().message().ends_with("value out of range") ? "value out of range"
                                                                   : "parse error");
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage), std::move(def), Kind::kString, target});
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  flags_.push_back(
      {std::move(name), std::move(usage), def ? "true" : "false", Kind::kBool, target});
}

void FlagSet::Int(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage), std::to_string(def), Kind::kInt, target});
}

void FlagSet::Duration(std::chrono::nanoseconds* target, std::string name,
                       std::chrono::nanoseconds def, std::string usage) {
  *target = def;
  flags_.push_back(
      {std::move(name), std::move(usage), util::FormatGoDuration(def), Kind::kDuration, target});
}

void FlagSet::List(std::vector<std::string>* target, std::string name, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), "[]", Kind::kList, target});
}

const FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::Set(const Flag& flag, const std::string& value) {
  set_.push_back(flag.name);
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = value;
      return true;
    case Kind::kList:
      static_cast<std::vector<std::string>*>(flag.target)->push_back(value);
      return true;
    case Kind::kBool: {
      bool b;
      if (!ParseGoBool(value, &b)) {
        error_ =
            "invalid boolean value " + util::Quote(value) + " for -" + flag.name + ": parse error";
        return false;
      }
      *static_cast<bool*>(flag.target) = b;
      return true;
    }
    case Kind::kDuration: {
      // Go's flag says only "parse error"; this says why, and for a bare
      // number or a negative duration what to write instead.
      auto d = util::ParseSettingDuration(value);
      if (!d.ok()) {
        error_ = "invalid value " + util::Quote(value) + " for flag -" + flag.name + ": " +
                 d.error().message();
        return false;
      }
      *static_cast<std::chrono::nanoseconds*>(flag.target) = *d;
      return true;
    }
    case Kind::kInt: {
      Result<int64_t> v = ParseGoInt(value);
      if (!v.ok()) {
        error_ = "invalid value " + util::Quote(value) + " for flag -" + flag.name + ": " +
                 v.error().message();
        return false;
      }
      *static_cast<int64_t*>(flag.target) = *v;
      return true;
    }
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Outcome::kError;
    }
    ++i;
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    if (flag->kind == Kind::kBool) {
      if (!Set(*flag, has_value ? value : "true")) return Outcome::kError;
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      value = args[i++];
    }
    if (!Set(*flag, value)) return Outcome::kError;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    switch (f->kind) {
      case Kind::kString:
        line += " string";
        break;
      case Kind::kInt:
        line += " int";
        break;
      case Kind::kList:
        line += " value";
        break;
      case Kind::kDuration:
        line += " duration";
        break;
      case Kind::kBool:
        break;
    }
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->usage;
    const bool zero = (f->kind == Kind::kString && f->def_text.empty()) ||
                      (f->kind == Kind::kBool && f->def_text == "false") ||
                      (f->kind == Kind::kInt && f->def_text == "0") ||
                      (f->kind == Kind::kList && f->def_text == "[]");
    if (!zero) {
      line += f->kind == Kind::kString ? " (default " + util::Quote(f->def_text) + ")"
                                       : " (default " + f->def_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace quillet::config
