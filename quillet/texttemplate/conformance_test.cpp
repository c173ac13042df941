// Conformance with Go's text/template: every case of
// tests/texttemplate/conformance.txt (template, data, expected output and
// error, as Go produces them) run through this engine, with the same test
// functions the Go reference runner (tests/texttemplate/goref) installs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "texttemplate/template.h"
#include "tmplrun/json_value.h"

namespace texttemplate {
namespace {

struct Case {
  std::string name;
  std::string tmpl;
  std::string data;
  bool has_data = false;
  std::string opt;
  std::string delims;
  std::string out;
  std::string err;
  bool has_err = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> LoadCases() {
  // TEXTTEMPLATE_CASES names another case file (e.g. generated cases filled
  // in by tests/texttemplate/goref) for differential runs.
  const char* other = std::getenv("TEXTTEMPLATE_CASES");
  std::ifstream in(other != nullptr && *other != '\0'
                       ? std::string(other)
                       : std::string(QUILLET_SOURCE_DIR) + "/tests/texttemplate/conformance.txt");
  std::vector<Case> cases;
  std::string line, section;
  std::vector<std::string> lines;
  bool have = false;
  auto flush = [&] {
    if (!have) return;
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += "\n";
      text += lines[i];
    }
    Case& c = cases.back();
    if (section.empty()) {
      c.tmpl = text;
    } else if (section == "data") {
      c.data = text;
      c.has_data = true;
    } else if (section == "opt") {
      c.opt = text;
    } else if (section == "delims") {
      c.delims = text;
    } else if (section == "out") {
      c.out = text;
    } else if (section == "err") {
      c.err = text;
      c.has_err = true;
    }
    lines.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      flush();
      cases.push_back(Case{});
      cases.back().name = line.substr(4);
      have = true;
      section.clear();
    } else if (have && line.rfind("--- ", 0) == 0) {
      flush();
      section = line.substr(4);
    } else if (have) {
      lines.push_back(line);
    }
  }
  flush();
  return cases;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

Value KV(std::string k, std::string v) {
  return Struct::Make("main.KVPair",
                      {{"Key", Value(std::move(k))}, {"Value", Value(std::move(v))}});
}

FuncMap TestFuncs() {
  FuncMap f;
  f["echo"] = MakeFunc([](Value v) { return v; });
  f["add"] = MakeFunc([](int64_t a, int64_t b) { return a + b; });
  f["upper"] = MakeFunc([](std::string_view s) { return Upper(s); });
  f["join"] = MakeFunc(
      [](std::vector<std::string> l, std::string_view sep) { return JoinStrings(l, sep); });
  f["fail"] = MakeFunc([](std::string msg) -> Result<std::string> { return Error(msg); });
  f["opt"] = MakeFunc(
      [](std::string a, Variadic<std::string> rest) { return a + "|" + JoinStrings(rest, ","); });
  f["kv"] = MakeFunc([](std::string k, std::string v) { return KV(std::move(k), std::move(v)); });
  f["kvs"] = MakeFunc([] {
    return Value::TypedList({KV("a", "1"), KV("b", "2")}, "[]main.KVPair");
  });
  f["strs"] = MakeFunc([] { return std::vector<std::string>{"b", "a"}; });
  f["fl"] = MakeFunc([](double x) { return x * 2; });
  f["nilf"] = MakeFunc([] { return Value(); });
  f["die"] = MakeFunc([]() -> Result<bool> { return Error("die called"); });
  f["makemap"] = MakeFunc([](Variadic<std::string> args) {
    Map m;
    for (size_t i = 0; i + 1 < args.size(); i += 2) m[args[i]] = Value(args[i + 1]);
    return m;
  });
  f["count"] = MakeFunc([](int64_t n) {
    std::vector<int64_t> out;
    for (int64_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  });
  return f;
}

Value DataOf(const Case& c) {
  if (!c.has_data) return Value::NoValue();
  auto v = tmplrun::ParseJsonValue(c.data);
  if (!v) {
    ADD_FAILURE() << c.name << ": bad JSON data";
    return Value::NoValue();
  }
  if (v->is_map() && v->map().count("_funcs") != 0) {
    Map m = v->map();
    m.erase("_funcs");
    m["Bin"] =
        Value(MakeFunc([](std::string a, std::string b) { return "[" + a + "=" + b + "]"; }));
    m["Var"] =
        Value(MakeFunc([](Variadic<std::string> s) { return "<" + JoinStrings(s, "+") + ">"; }));
    m["Err"] = Value(MakeFunc([]() -> Result<std::string> { return Error("bla"); }));
    return Value(std::move(m));
  }
  return *v;
}

class Conformance : public testing::TestWithParam<Case> {};

TEST_P(Conformance, MatchesGo) {
  const Case& c = GetParam();
  Template t("t");
  t.Funcs(TestFuncs());
  if (!c.delims.empty()) {
    size_t sp = c.delims.find(' ');
    t.Delims(c.delims.substr(0, sp), c.delims.substr(sp + 1));
  }
  if (!c.opt.empty()) {
    ASSERT_FALSE(t.Option(c.opt)) << c.opt;
  }
  std::string out;
  Error err = t.Parse(c.tmpl);
  if (!err) err = t.Execute(&out, DataOf(c));
  EXPECT_EQ(out, c.out) << "template:\n" << c.tmpl;
  if (c.has_err) {
    EXPECT_EQ(err.message(), c.err) << "template:\n" << c.tmpl;
  } else {
    EXPECT_FALSE(err) << err.message() << "\ntemplate:\n" << c.tmpl;
  }
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
  std::string name;
  for (char ch : info.param.name) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      name += ch;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(GoTextTemplate, Conformance, testing::ValuesIn(LoadCases()), CaseName);

}  // namespace
}  // namespace texttemplate
