// libFuzzer target for the template engine: any input is parsed as a
// template (with the function names templates commonly use) and, when it
// parses, executed against a fixed data value, then each of its defined
// templates is executed too. Execution runs with a step and an output budget,
// so runaway templates end with an error like every other failure; the
// fuzzer looks for crashes, sanitizer reports, leaks and hangs.
//
// Built and run by scripts/fuzz (fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "texttemplate/template.h"

namespace {

using namespace texttemplate;

FuncMap FuzzFuncs() {
  FuncMap f;
  f["echo"] = MakeFunc([](Value v) { return v; });
  f["add"] = MakeFunc([](int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  });
  f["upper"] = MakeFunc([](std::string s) { return s; });
  f["join"] = MakeFunc([](std::vector<std::string> parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size() && out.size() < 4096; ++i) {
      if (i > 0) out += sep;
      out += parts[i];
    }
    return out;
  });
  f["split"] = MakeFunc([](std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    if (sep.empty() || s.size() > 4096) return out;
    size_t start = 0;
    for (;;) {
      size_t i = s.find(sep, start);
      out.emplace_back(s.substr(start, i == std::string_view::npos ? i : i - start));
      if (i == std::string_view::npos) break;
      start = i + sep.size();
    }
    return out;
  });
  f["fail"] = MakeFunc([](std::string msg) -> Result<std::string> { return Error(msg); });
  f["getv"] = MakeFunc([](std::string key, Variadic<std::string> defaults) -> Result<std::string> {
    if (key == "/a") return std::string("1");
    if (!defaults.empty()) return defaults[0];
    return Error("key does not exist: " + key);
  });
  f["gets"] = MakeFunc([](std::string_view) {
    return Value::TypedList({Struct::Make("keystore.KVPair", {{"Key", "/a"}, {"Value", "1"}}),
                             Struct::Make("keystore.KVPair", {{"Key", "/b"}, {"Value", "2"}})},
                            "[]keystore.KVPair");
  });
  f["ls"] = MakeFunc([](std::string_view) { return std::vector<std::string>{"a", "b"}; });
  f["seq"] = MakeFunc([](int64_t first, int64_t last) {
    std::vector<int64_t> out;
    for (int64_t i = first; i <= last && out.size() < 1000; ++i) out.push_back(i);
    return out;
  });
  f["map"] = MakeFunc([](Variadic<Value> kv) -> Result<Map> {
    if (kv.size() % 2 != 0) return Error("invalid map call");
    Map m;
    for (size_t i = 0; i < kv.size(); i += 2) {
      if (!kv[i].is_string()) return Error("map keys must be strings");
      m[std::string(kv[i].str())] = kv[i + 1];
    }
    return m;
  });
  f["fl"] = MakeFunc([](double x) { return x / 3; });
  f["u"] = MakeFunc([](uint64_t x) { return x; });
  return f;
}

Value FuzzData() {
  Map inner{{"x", Value("y")}, {"n", Value()}, {"l", Value(List{Value(1), Value("s")})}};
  Map m{{"S", Value("str")},
        {"I", Value(42)},
        {"N", Value(-7)},
        {"F", Value(2.5)},
        {"B", Value(true)},
        {"Nil", Value()},
        {"L", Value(List{Value(1), Value("two"), Value(3.5), Value(), Value(List{})})},
        {"SL", Value(std::vector<std::string>{"a", "b", "c"})},
        {"M", Value(std::move(inner))},
        {"E", Value(Map{})},
        {"KV", Struct::Make("keystore.KVPair", {{"Key", "/k"}, {"Value", "v"}})},
        {"Fn", Value(MakeFunc([](std::string a) { return a + a; }))}};
  return Value(std::move(m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FuncMap funcs = FuzzFuncs();
  static const Value dot = FuzzData();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Template t("fuzz");
  t.Funcs(funcs);
  t.Limits(ExecLimits{.max_output_bytes = 1 << 20, .max_steps = 20000});
  if (!text.empty() && text[0] == '!') {
    // A leading '!' switches to other delimiters and strict missing keys.
    t.Delims("<%", "%>");
    (void)t.Option("missingkey=error");
    text.remove_prefix(1);
  }
  if (!t.Parse(text).ok()) return 0;
  std::string out;
  (void)t.Execute(&out, dot);
  for (const std::string& name : t.TemplateNames()) {
    out.clear();
    (void)t.ExecuteTemplate(&out, name, Value::NoValue());
  }
  return 0;
}
