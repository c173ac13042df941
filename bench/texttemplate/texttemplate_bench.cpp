// Template engine speed: parse once, execute many times, on the two
// templates that the Go comparison (go/main.go, compare) also renders: a
// small one with dot data, and a 4 KB nginx configuration built from about
// 200 key-store entries through stand-in ls/gets/getv functions over an
// in-memory map (the same algorithms as the Go side).
//
//   texttemplate_bench [--print] [google-benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "texttemplate/template.h"
#include "tmplrun/json_value.h"

namespace {

using texttemplate::Error;
using texttemplate::FuncMap;
using texttemplate::List;
using texttemplate::MakeFunc;
using texttemplate::Map;
using texttemplate::Result;
using texttemplate::Struct;
using texttemplate::Template;
using texttemplate::Value;
using texttemplate::Variadic;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return buf.str();
}

// Go's path.Match for the patterns the benchmark uses: '*' and '?' never
// match '/'; other characters match themselves.
bool Match(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_n = n;
    } else if (p < pattern.size() &&
               (pattern[p] == name[n] || (pattern[p] == '?' && name[n] != '/'))) {
      ++p;
      ++n;
    } else if (star_p != std::string_view::npos && name[star_n] != '/') {
      p = star_p;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

class StandInStore {
 public:
  explicit StandInStore(const std::string& kv_json) {
    auto kv = tmplrun::ParseJsonValue(kv_json);
    for (const auto& [k, v] : kv->map()) {
      keys_.push_back(k);
      key_values_.emplace_back(k);
      values_.emplace(k, v);
    }
  }

  FuncMap Funcs() const {
    FuncMap f;
    f["ls"] = MakeFunc([this](std::string_view dir) {
      std::string prefix(dir);
      if (prefix.empty() || prefix.back() != '/') prefix += '/';
      List out;
      std::string_view last;
      for (const std::string& k : keys_) {
        if (k.compare(0, prefix.size(), prefix) != 0) continue;
        std::string_view rest = std::string_view(k).substr(prefix.size());
        rest = rest.substr(0, rest.find('/'));
        bool seen = false;
        for (const Value& v : out) {
          if (v.str() == rest) seen = true;
        }
        if (!seen) out.emplace_back(rest);
        last = rest;
      }
      return Value::TypedList(std::move(out), "[]string");
    });
    f["gets"] = MakeFunc([this](std::string_view pattern) -> Result<Value> {
      List out;
      for (size_t i = 0; i < keys_.size(); ++i) {
        if (Match(pattern, keys_[i])) {
          out.push_back(Struct::Make("main.KVPair",
                                     {{"Key", key_values_[i]}, {"Value", values_.at(keys_[i])}}));
        }
      }
      return Value::TypedList(std::move(out), "[]main.KVPair");
    });
    f["getv"] = MakeFunc([this](std::string_view key, Variadic<Value> defaults) -> Result<Value> {
      auto it = values_.find(key);
      if (it != values_.end()) return it->second;
      if (!defaults.empty()) return defaults[0];
      return Error("key does not exist: " + std::string(key));
    });
    return f;
  }

 private:
  std::vector<std::string> keys_;  // sorted
  std::vector<Value> key_values_;
  std::map<std::string, Value, std::less<>> values_;
};

struct Fixture {
  Fixture()
      : dir(TT_BENCH_DIR),
        store(ReadFile(dir + "/kv.json")),
        small("small.tmpl"),
        nginx("nginx.tmpl") {
    small.Funcs(store.Funcs());
    nginx.Funcs(store.Funcs());
    Check(small.Parse(ReadFile(dir + "/small.tmpl")));
    Check(nginx.Parse(ReadFile(dir + "/nginx.tmpl")));
    Map tags{{"env", Value("prod")}, {"zone", Value("eu-1")}};
    small_data = Value(
        Map{{"Name", Value("World")},
            {"Items", Value(List{Value("alpha"), Value("beta"), Value("gamma"), Value("delta")})},
            {"Count", Value(12)},
            {"Ratio", Value(3.14159)},
            {"Tags", Value(std::move(tags))}});
  }
  static void Check(const Error& err) {
    if (!err.ok()) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      std::exit(1);
    }
  }
  std::string dir;
  StandInStore store;
  Template small;
  Template nginx;
  Value small_data;
};

Fixture& F() {
  static Fixture f;
  return f;
}

void Run(benchmark::State& state, const Template& t, const Value& data) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    Error err = t.Execute(&out, data);
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}

void BM_Small(benchmark::State& state) { Run(state, F().small, F().small_data); }
void BM_Nginx(benchmark::State& state) { Run(state, F().nginx, Value::NoValue()); }
void BM_ParseNginx(benchmark::State& state) {
  std::string text = ReadFile(F().dir + "/nginx.tmpl");
  FuncMap funcs = F().store.Funcs();
  for (auto _ : state) {
    Template t("nginx.tmpl");
    t.Funcs(funcs);
    Fixture::Check(t.Parse(text));
  }
}

BENCHMARK(BM_Small);
BENCHMARK(BM_Nginx);
BENCHMARK(BM_ParseNginx);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--print") == 0) {
    for (auto [name, t, data] : {std::tuple{"small", &F().small, F().small_data},
                                 std::tuple{"nginx", &F().nginx, Value::NoValue()}}) {
      std::string out;
      Fixture::Check(t->Execute(&out, data));
      std::printf("=== %s\n%s", name, out.c_str());
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
