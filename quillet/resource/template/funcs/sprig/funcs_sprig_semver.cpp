// Sprig's semver and semverCompare: semantic versions and constraints as
// github.com/Masterminds/semver/v3 parses, orders and checks them (its
// regular expressions run on RE2, which reads them as Go does), with its
// error texts.
#include <re2/re2.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resource/template/funcs/sprig/funcs_sprig_parts.h"

namespace quillet::resource::template_::sprig {
namespace {

using texttemplate::Function;
using texttemplate::MakeFunc;
using texttemplate::MakeMethod;
using texttemplate::Value;

constexpr std::string_view kSemVer = R"(v?([0-9]+)(\.[0-9]+)?(\.[0-9]+)?)"
                                     R"((-([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)"
                                     R"((\+([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)";
constexpr std::string_view kConstraintVersion =
    R"(v?([0-9|x|X|\*]+)(\.[0-9|x|X|\*]+)?(\.[0-9|x|X|\*]+)?)"
    R"((-([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)"
    R"((\+([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?)";
constexpr std::string_view kOps = R"(=||!=|>|<|>=|=>|<=|=<|~|~>|\^)";

// The expressions of the semver package, compiled once.
struct Expressions {
  RE2 version;
  RE2 constraint;
  RE2 range;
  RE2 find;
  RE2 valid;

  static std::string Join(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (std::string_view p : parts) s += p;
    return s;
  }
  Expressions()
      : version(Join({"^", kSemVer, "$"})),
        constraint(Join({R"(^\s*()", kOps, R"()\s*()", kConstraintVersion, R"()\s*$)"})),
        range(Join({R"(\s*()", kConstraintVersion, R"()\s+-\s+()", kConstraintVersion, R"()\s*)"})),
        find(Join({"(", kOps, R"()\s*()", kConstraintVersion, ")"})),
        valid(Join({R"(^(\s*()", kOps, R"()\s*()", kConstraintVersion, R"()\s*)((?:\s+|,\s*)()",
                    kOps, R"()\s*()", kConstraintVersion, R"()\s*)*$)"})) {}
};

const Expressions& Exprs() {
  // Never destroyed: renders may run on other threads while the process ends.
  static const Expressions* const e = new Expressions;
  return *e;
}

// Go's FindStringSubmatch from pos: the groups ("" when a group took no
// part); false for no match. *end receives the match's end.
bool Submatch(const RE2& re, std::string_view s, size_t pos, std::vector<std::string>* groups,
              size_t* begin = nullptr, size_t* end = nullptr) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n));
  if (!re.Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, sub.data(),
                n)) {
    return false;
  }
  groups->clear();
  for (const auto& g : sub) groups->emplace_back(g.data() == nullptr ? "" : std::string(g));
  if (begin != nullptr) *begin = static_cast<size_t>(sub[0].data() - s.data());
  if (end != nullptr) *end = static_cast<size_t>(sub[0].data() - s.data()) + sub[0].size();
  return true;
}

// Every match of re in s (none of these expressions matches empty text).
std::vector<std::vector<std::string>> AllSubmatches(const RE2& re, std::string_view s) {
  std::vector<std::vector<std::string>> all;
  size_t pos = 0;
  std::vector<std::string> groups;
  size_t end = 0;
  while (pos <= s.size() && Submatch(re, s, pos, &groups, nullptr, &end)) {
    all.push_back(groups);
    pos = end > pos ? end : pos + 1;
  }
  return all;
}

std::vector<std::string> SplitText(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    parts.emplace_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  parts.emplace_back(s);
  return parts;
}

bool ContainsOnly(std::string_view s, std::string_view chars) {
  return s.find_first_not_of(chars) == std::string_view::npos;
}

constexpr std::string_view kNum = "0123456789";
constexpr std::string_view kAllowed =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789";

Error ValidatePrerelease(std::string_view p) {
  for (const std::string& part : SplitText(p, ".")) {
    if (ContainsOnly(part, kNum)) {
      if (part.size() > 1 && part[0] == '0') return Error("Version segment starts with 0");
    } else if (!ContainsOnly(part, kAllowed)) {
      return Error("Invalid Prerelease string");
    }
  }
  return Error();
}

Error ValidateMetadata(std::string_view m) {
  for (const std::string& part : SplitText(m, ".")) {
    if (!ContainsOnly(part, kAllowed)) return Error("Invalid Metadata string");
  }
  return Error();
}

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, metadata, original;

  std::string String() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!metadata.empty()) s += "+" + metadata;
    return s;
  }
};

// semver.NewVersion.
Result<Version> NewVersion(std::string_view text) {
  std::vector<std::string> m;
  if (!Submatch(Exprs().version, text, 0, &m)) return Error("Invalid Semantic Version");
  Version v;
  v.metadata = m[8];
  v.pre = m[5];
  v.original = std::string(text);
  uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::string_view digits = m[static_cast<size_t>(i + 1)];
    if (i > 0) {
      if (digits.empty()) continue;
      digits.remove_prefix(1);
    }
    uint64_t n = 0;
    bool overflow = false;
    for (char c : digits) {
      if (n > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) overflow = true;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (overflow) {
      return Error("Error parsing version segment: strconv.ParseUint: parsing \"" +
                   std::string(digits) + "\": value out of range");
    }
    *fields[i] = n;
  }
  if (!v.pre.empty()) {
    if (Error err = ValidatePrerelease(v.pre); !err.ok()) return err;
  }
  if (!v.metadata.empty()) {
    if (Error err = ValidateMetadata(v.metadata); !err.ok()) return err;
  }
  return v;
}

int CompareSegment(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

std::optional<uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty() || !ContainsOnly(s, kNum)) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (n > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

int ComparePrePart(const std::string& s, const std::string& o) {
  if (s == o) return 0;
  if (s.empty()) return o.empty() ? 1 : -1;
  if (o.empty()) return 1;
  auto oi = ParseDecimal(o);
  auto si = ParseDecimal(s);
  if (!oi && !si) return s > o ? 1 : -1;
  if (!oi) return -1;
  if (!si) return 1;
  return *si > *oi ? 1 : -1;
}

int ComparePrerelease(std::string_view v, std::string_view o) {
  const auto sparts = SplitText(v, ".");
  const auto oparts = SplitText(o, ".");
  const size_t l = std::max(sparts.size(), oparts.size());
  for (size_t i = 0; i < l; ++i) {
    const std::string s = i < sparts.size() ? sparts[i] : "";
    const std::string t = i < oparts.size() ? oparts[i] : "";
    if (int d = ComparePrePart(s, t); d != 0) return d;
  }
  return 0;
}

int Compare(const Version& v, const Version& o) {
  if (int d = CompareSegment(v.major, o.major); d != 0) return d;
  if (int d = CompareSegment(v.minor, o.minor); d != 0) return d;
  if (int d = CompareSegment(v.patch, o.patch); d != 0) return d;
  if (v.pre.empty() && o.pre.empty()) return 0;
  if (v.pre.empty()) return 1;
  if (o.pre.empty()) return -1;
  return ComparePrerelease(v.pre, o.pre);
}

// --- constraints -------------------------------------------------------------

struct Constraint {
  Version con;
  std::string orig;
  std::string op;
  bool minor_dirty = false;
  bool dirty = false;
  bool patch_dirty = false;
};

bool IsX(std::string_view x) { return x == "x" || x == "*" || x == "X"; }

std::string_view TrimDot(std::string_view s) { return !s.empty() && s[0] == '.' ? s.substr(1) : s; }

Result<Constraint> ParseConstraint(std::string_view c) {
  Constraint cs;
  if (c.empty()) {
    cs.con.original = "0.0.0";
    cs.dirty = true;
    return cs;
  }
  std::vector<std::string> m;
  if (!Submatch(Exprs().constraint, c, 0, &m)) {
    return Error("improper constraint: " + std::string(c));
  }
  cs.orig = m[2];
  cs.op = m[1];
  std::string ver = m[2];
  if (IsX(m[3]) || m[3].empty()) {
    ver = "0.0.0" + m[6];
    cs.dirty = true;
  } else if (IsX(TrimDot(m[4])) || m[4].empty()) {
    cs.minor_dirty = true;
    cs.dirty = true;
    ver = m[3] + ".0.0" + m[6];
  } else if (IsX(TrimDot(m[5])) || m[5].empty()) {
    cs.dirty = true;
    cs.patch_dirty = true;
    ver = m[3] + m[4] + ".0" + m[6];
  }
  auto con = NewVersion(ver);
  if (!con.ok()) return Error("constraint Parser Error");
  cs.con = *con;
  return cs;
}

bool PrereleaseExcluded(const Version& v, const Constraint& c) {
  return !v.pre.empty() && c.con.pre.empty();
}

bool Tilde(const Version& v, const Constraint& c) {
  if (PrereleaseExcluded(v, c)) return false;
  if (Compare(v, c.con) < 0) return false;
  if (c.con.major == 0 && c.con.minor == 0 && c.con.patch == 0 && !c.minor_dirty &&
      !c.patch_dirty) {
    return true;
  }
  if (v.major != c.con.major) return false;
  if (v.minor != c.con.minor && !c.minor_dirty) return false;
  return true;
}

// The semver package's constraint functions, reduced to their verdicts.
bool Check(const Version& v, const Constraint& c) {
  const std::string& op = c.op;
  if (op.empty() || op == "=") {
    if (PrereleaseExcluded(v, c)) return false;
    if (c.dirty) return Tilde(v, c);
    return Compare(v, c.con) == 0;
  }
  if (op == "!=") {
    if (c.dirty) {
      if (PrereleaseExcluded(v, c)) return false;
      if (c.con.major != v.major) return true;
      if (c.con.minor != v.minor && !c.minor_dirty) return true;
      if (c.minor_dirty) return false;
      if (c.con.patch != v.patch && !c.patch_dirty) return true;
      if (c.patch_dirty) {
        if (!v.pre.empty() || !c.con.pre.empty()) {
          return ComparePrerelease(v.pre, c.con.pre) != 0;
        }
        return false;
      }
    }
    return Compare(v, c.con) != 0;
  }
  if (PrereleaseExcluded(v, c)) return false;
  if (op == ">") {
    if (!c.dirty) return Compare(v, c.con) == 1;
    if (v.major > c.con.major) return true;
    if (v.major < c.con.major) return false;
    if (c.minor_dirty) return false;
    if (c.patch_dirty) return v.minor > c.con.minor;
    return Compare(v, c.con) == 1;
  }
  if (op == "<") return Compare(v, c.con) < 0;
  if (op == ">=" || op == "=>") return Compare(v, c.con) >= 0;
  if (op == "<=" || op == "=<") {
    if (!c.dirty) return Compare(v, c.con) <= 0;
    if (v.major > c.con.major) return false;
    if (v.major == c.con.major && v.minor > c.con.minor && !c.minor_dirty) return false;
    return true;
  }
  if (op == "~" || op == "~>") return Tilde(v, c);
  // "^"
  if (Compare(v, c.con) < 0) return false;
  if (c.con.major > 0 || c.minor_dirty) return v.major == c.con.major;
  if (c.con.major == 0 && v.major > 0) return false;
  if (c.con.minor > 0 || c.patch_dirty) return v.minor == c.con.minor;
  if (c.con.minor == 0 && v.minor > 0) return false;
  return c.con.patch == v.patch;
}

// semver's rewriteRange: "1.2 - 1.4" becomes ">= 1.2, <= 1.4".
std::string RewriteRange(std::string s) {
  const auto all = AllSubmatches(Exprs().range, s);
  for (const auto& m : all) {
    const std::string t = ">= " + m[1] + ", <= " + m[11];
    if (size_t i = s.find(m[0]); i != std::string::npos) s.replace(i, m[0].size(), t);
  }
  return s;
}

// semver.NewConstraint followed by Check.
Result<bool> SemverCompare(std::string_view constraint, std::string_view version) {
  const std::string c = RewriteRange(std::string(constraint));
  std::vector<std::vector<Constraint>> ors;
  for (const std::string& part : SplitText(c, "||")) {
    std::vector<std::string> ignored;
    if (!Submatch(Exprs().valid, part, 0, &ignored)) {
      return Error("improper constraint: " + part);
    }
    std::vector<std::string> found;
    for (const auto& m : AllSubmatches(Exprs().find, part)) found.push_back(m[0]);
    if (found.empty()) found.push_back(part);
    std::vector<Constraint> ands;
    for (const std::string& s : found) {
      auto pc = ParseConstraint(s);
      if (!pc.ok()) return pc.error();
      ands.push_back(std::move(*pc));
    }
    ors.push_back(std::move(ands));
  }
  auto v = NewVersion(version);
  if (!v.ok()) return v.error();
  for (const auto& ands : ors) {
    bool all = true;
    for (const Constraint& k : ands) {
      if (!Check(*v, k)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

// --- the version as a template value ------------------------------------------

// *semver.Version (or, from IncMajor and friends, semver.Version): prints
// as its String(); methods Major, Minor, Patch, Prerelease, Metadata,
// String, IncMajor, IncMinor, IncPatch, and on *semver.Version also
// Original, Compare, LessThan, GreaterThan and Equal. Unlike Go, a
// comparison given something other than a version fails when called
// rather than when its arguments are checked (the message differs).
class VersionValue final : public texttemplate::Object {
 public:
  VersionValue(Version v, bool pointer) : v_(std::move(v)), pointer_(pointer) {}

  std::string_view TypeName() const override {
    return pointer_ ? "*semver.Version" : "semver.Version";
  }
  bool String(std::string* out) const override {
    *out = v_.String();
    return true;
  }
  bool Equal(const texttemplate::Object& other) const override {
    const auto* o = dynamic_cast<const VersionValue*>(&other);
    // Go compares pointers by address: only the same version object.
    if (pointer_) return o == this;
    return o != nullptr && o->v_.major == v_.major && o->v_.minor == v_.minor &&
           o->v_.patch == v_.patch && o->v_.pre == v_.pre && o->v_.metadata == v_.metadata &&
           o->v_.original == v_.original;
  }
  const Function* Method(std::string_view name) const override;

  const Version& version() const { return v_; }

 private:
  Version v_;
  bool pointer_;
};

Value Uint64(uint64_t u) { return Value::SizedUint(u, 64); }

std::string VPrefix(const Version& v) {
  return !v.original.empty() && v.original[0] == 'v' ? "v" : "";
}

Value Incremented(const Version& v, int part) {
  Version next = v;
  next.metadata.clear();
  if (part == 2 && !v.pre.empty()) {
    next.pre.clear();
  } else {
    next.pre.clear();
    if (part == 0) {
      next.major = v.major + 1;
      next.minor = 0;
      next.patch = 0;
    } else if (part == 1) {
      next.minor = v.minor + 1;
      next.patch = 0;
    } else {
      next.patch = v.patch + 1;
    }
  }
  next.original = VPrefix(v) + next.String();
  return Value::Make<VersionValue>(std::move(next), false);
}

// The other version of a comparison method: a *semver.Version.
Result<const Version*> OtherVersion(const Value& o) {
  const auto* other = o.As<VersionValue>();
  if (other == nullptr || o.TypeName() != "*semver.Version") {
    return Error("wrong type for value; expected *semver.Version; got " +
                 std::string(o.TypeName()));
  }
  return &other->version();
}

const Function* VersionValue::Method(std::string_view name) const {
  using T = VersionValue;
  // Never destroyed: renders may run on other threads while the process ends.
  static const std::map<std::string_view, Function>& kMethods =
      *new std::map<std::string_view, Function>{
          {"Major", MakeMethod<T>([](const T& t) { return Uint64(t.v_.major); })},
          {"Minor", MakeMethod<T>([](const T& t) { return Uint64(t.v_.minor); })},
          {"Patch", MakeMethod<T>([](const T& t) { return Uint64(t.v_.patch); })},
          {"Prerelease", MakeMethod<T>([](const T& t) { return t.v_.pre; })},
          {"Metadata", MakeMethod<T>([](const T& t) { return t.v_.metadata; })},
          {"Original", MakeMethod<T>([](const T& t) { return t.v_.original; })},
          {"String", MakeMethod<T>([](const T& t) { return t.v_.String(); })},
          {"IncMajor", MakeMethod<T>([](const T& t) { return Incremented(t.v_, 0); })},
          {"IncMinor", MakeMethod<T>([](const T& t) { return Incremented(t.v_, 1); })},
          {"IncPatch", MakeMethod<T>([](const T& t) { return Incremented(t.v_, 2); })},
          {"Compare", MakeMethod<T>([](const T& t, Value o) -> Result<Value> {
             auto other = OtherVersion(o);
             if (!other.ok()) return other.error();
             return Value(int64_t{Compare(t.v_, **other)});
           })},
          {"LessThan", MakeMethod<T>([](const T& t, Value o) -> Result<Value> {
             auto other = OtherVersion(o);
             if (!other.ok()) return other.error();
             return Value(Compare(t.v_, **other) < 0);
           })},
          {"GreaterThan", MakeMethod<T>([](const T& t, Value o) -> Result<Value> {
             auto other = OtherVersion(o);
             if (!other.ok()) return other.error();
             return Value(Compare(t.v_, **other) > 0);
           })},
          {"Equal", MakeMethod<T>([](const T& t, Value o) -> Result<Value> {
             auto other = OtherVersion(o);
             if (!other.ok()) return other.error();
             return Value(Compare(t.v_, **other) == 0);
           })},
      };
  // Original and the comparisons have pointer receivers: a semver.Version
  // value (from IncMajor and friends) does not offer them.
  if (!pointer_ && (name == "Original" || name == "Compare" || name == "LessThan" ||
                    name == "GreaterThan" || name == "Equal")) {
    return nullptr;
  }
  auto it = kMethods.find(name);
  return it == kMethods.end() ? nullptr : &it->second;
}

}  // namespace

void AddSemverFuncs(texttemplate::FuncMap& m) {
  m["semver"] = MakeFunc([](std::string_view v) -> Result<Value> {
    auto version = NewVersion(v);
    if (!version.ok()) return version.error();
    return Value::Make<VersionValue>(std::move(*version), true);
  });
  m["semverCompare"] = MakeFunc([](std::string_view constraint, std::string_view version) {
    return SemverCompare(constraint, version);
  });
}

}  // namespace quillet::resource::template_::sprig
