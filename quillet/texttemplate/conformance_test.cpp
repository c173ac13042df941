// Conformance with Go's text/template: every case of
// tests/texttemplate/conformance.txt and of gosuite.txt (the templates of
// Go's own text/template tests) - template, data, expected output and error,
// as Go produces them - run through this engine, with the same test
// functions the Go reference runner (tests/texttemplate/goref) installs.
//
// TEXTTEMPLATE_CASES=FILE runs the cases of FILE instead (e.g. random cases
// from goref -gen); TEXTTEMPLATE_DIVERGENCES=FILE appends every case whose
// result differs from Go's to FILE, with this engine's output and error in
// the extra sections oursoutq and ourserrq (see scripts/template-difftest).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "texttemplate/strconv.h"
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
  // Delimiters for Delims (an empty one means the default), when has_delims.
  bool has_delims = false;
  std::string left, right;
  std::string out;
  std::string err;
  bool has_err = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Reads one case file into cases. Sections hold their text line by line;
// the quoted forms tmplq, outq and errq hold one Go-quoted string instead,
// for text the line format cannot carry. Delimiters are "LEFT RIGHT" in
// delims, or two lines of one Go-quoted string each in delimsq.
void LoadCaseFile(const std::string& path, std::vector<Case>& cases) {
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return;
  }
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
    auto unquote = [&] {
      auto s = detail::Unquote(text);
      if (!s) ADD_FAILURE() << c.name << ": bad quoted section " << section;
      return s.value_or("");
    };
    if (section == "tmplq") {
      c.tmpl = unquote();
    } else if (section == "outq") {
      c.out = unquote();
    } else if (section == "errq") {
      c.err = unquote();
      c.has_err = true;
    } else if (section.empty()) {
      c.tmpl = text;
    } else if (section == "data") {
      c.data = text;
      c.has_data = true;
    } else if (section == "opt") {
      c.opt = text;
    } else if (section == "delims") {
      size_t sp = text.find(' ');
      if (sp == std::string::npos) ADD_FAILURE() << c.name << ": delims holds two words";
      c.has_delims = true;
      c.left = text.substr(0, sp);
      c.right = sp == std::string::npos ? "" : text.substr(sp + 1);
    } else if (section == "delimsq") {
      auto left = lines.size() == 2 ? detail::Unquote(lines[0]) : std::nullopt;
      auto right = lines.size() == 2 ? detail::Unquote(lines[1]) : std::nullopt;
      if (!left || !right) ADD_FAILURE() << c.name << ": bad quoted section delimsq";
      c.has_delims = true;
      c.left = left.value_or("");
      c.right = right.value_or("");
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
}

std::vector<Case> LoadCases() {
  std::vector<Case> cases;
  const char* other = std::getenv("TEXTTEMPLATE_CASES");
  if (other != nullptr && *other != '\0') {
    LoadCaseFile(other, cases);
  } else {
    const std::string dir = std::string(QUILLET_SOURCE_DIR) + "/tests/texttemplate/";
    LoadCaseFile(dir + "conformance.txt", cases);
    LoadCaseFile(dir + "gosuite.txt", cases);
  }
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
  // The functions of Go's own exec tests that keep their meaning here, and
  // one per remaining parameter type.
  f["oneArg"] = MakeFunc([](std::string a) { return "oneArg=" + a; });
  f["twoArgs"] = MakeFunc([](std::string a, std::string b) { return "twoArgs=" + a + b; });
  f["dddArg"] = MakeFunc([](int64_t a, Variadic<std::string> b) {
    return std::to_string(a) + " [" + JoinStrings(b, " ") + "]\n";
  });
  f["zeroArgs"] = MakeFunc([] { return std::string("zeroArgs"); });
  f["returnInt"] = MakeFunc([] { return int64_t{7}; });
  f["valueString"] = MakeFunc([](std::string) { return std::string("value is ignored"); });
  f["mapOfThree"] = MakeFunc([] { return Map{{"three", Value(int64_t{3})}}; });
  f["fsum"] = MakeFunc([](double a, Variadic<double> rest) {
    for (double x : rest) a += x;
    return a;
  });
  f["anyList"] = MakeFunc([](const List& l) { return static_cast<int64_t>(l.size()); });
  f["anyMap"] = MakeFunc([](const Map& m) { return static_cast<int64_t>(m.size()); });
  f["neg"] = MakeFunc([](bool b) { return !b; });
  f["uns"] = MakeFunc([](uint64_t u) { return u + 1; });
  // Integers of other Go types than int, which int parameters refuse.
  f["i64"] = MakeFunc([](int64_t i) { return Value::SizedInt(i, 64); });
  f["ui"] = MakeFunc([](int64_t i) { return static_cast<uint64_t>(i); });
  f["u8"] = MakeFunc([](int64_t i) { return Value::SizedUint(static_cast<uint8_t>(i), 8); });
  return f;
}

Value DataOf(const Case& c) {
  if (!c.has_data) return Value::NoValue();
  auto v = tmplrun::ParseJsonValue(c.data);
  if (!v) {
    ADD_FAILURE() << c.name << ": bad JSON data";
    return Value::NoValue();
  }
  // "_funcs" and "_tfuncs" stand for function-valued fields.
  if (!v->is_map() || (v->map().count("_funcs") == 0 && v->map().count("_tfuncs") == 0)) {
    return *v;
  }
  Map m = v->map();
  auto bin = [](std::string a, std::string b) { return "[" + a + "=" + b + "]"; };
  auto var = [](Variadic<std::string> s) { return "<" + JoinStrings(s, "+") + ">"; };
  if (m.erase("_funcs") != 0) {
    m["Bin"] = Value(MakeFunc(bin));
    m["Var"] = Value(MakeFunc(var));
    m["Err"] = Value(MakeFunc([]() -> Result<std::string> { return Error("bla"); }));
  }
  if (m.erase("_tfuncs") != 0) {
    m["BinaryFunc"] = Value(MakeFunc(bin));
    m["VariadicFunc"] = Value(MakeFunc(var));
    m["VariadicFuncInt"] = Value(MakeFunc([](int64_t a, Variadic<std::string> s) {
      return std::to_string(a) + "=<" + JoinStrings(s, "+") + ">";
    }));
    m["ErrFunc"] = Value(MakeFunc([]() -> Result<std::string> { return std::string("bla"); }));
  }
  return Value(std::move(m));
}

// Appends c to the case file at path, with this engine's results.
void ReportDivergence(const char* path, const Case& c, const std::string& out, const Error& err) {
  std::ofstream f(path, std::ios::app);
  f << "=== " << c.name << "\n--- tmplq\n" << detail::Quote(c.tmpl) << "\n";
  if (c.has_data) f << "--- data\n" << c.data << "\n";
  if (!c.opt.empty()) f << "--- opt\n" << c.opt << "\n";
  if (c.has_delims) {
    f << "--- delimsq\n" << detail::Quote(c.left) << "\n" << detail::Quote(c.right) << "\n";
  }
  f << "--- outq\n" << detail::Quote(c.out) << "\n";
  if (c.has_err) f << "--- errq\n" << detail::Quote(c.err) << "\n";
  f << "--- oursoutq\n" << detail::Quote(out) << "\n";
  if (!err.ok()) f << "--- ourserrq\n" << detail::Quote(err.message()) << "\n";
}

class Conformance : public testing::TestWithParam<Case> {};

TEST_P(Conformance, MatchesGo) {
  const Case& c = GetParam();
  Template t("t");
  t.Funcs(TestFuncs());
  if (c.has_delims) t.Delims(c.left, c.right);
  if (!c.opt.empty()) {
    ASSERT_TRUE(t.Option(c.opt).ok()) << c.opt;
  }
  std::string out;
  Error err = t.Parse(c.tmpl);
  if (err.ok()) err = t.Execute(&out, DataOf(c));
  const bool same = out == c.out && (c.has_err ? err.message() == c.err : err.ok());
  if (const char* report = std::getenv("TEXTTEMPLATE_DIVERGENCES"); !same && report != nullptr) {
    ReportDivergence(report, c, out, err);
  }
  EXPECT_EQ(out, c.out) << "template:\n" << c.tmpl;
  if (c.has_err) {
    EXPECT_EQ(err.message(), c.err) << "template:\n" << c.tmpl;
  } else {
    EXPECT_TRUE(err.ok()) << err.message() << "\ntemplate:\n" << c.tmpl;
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
