// Template engine speed: parse once, execute many times, on the two
// templates that the Go comparison (go/main.go, compare) also renders: a
// small one with dot data, and a 4 KB nginx configuration built from about
// 200 key-store entries through the daemon's own key store and template
// functions (the Go side has a straightforward store of the same
// semantics: a sorted key list and a map).
//
//   texttemplate_bench [--print] [google-benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "keystore/store.h"
#include "resource/template/funcs/funcs.h"
#include "texttemplate/template.h"
#include "tmplrun/json_value.h"
#include "util/syserror.h"

namespace {

using texttemplate::Error;
using texttemplate::FuncMap;
using texttemplate::List;
using texttemplate::Map;
using texttemplate::Template;
using texttemplate::Value;

// The whole file, or the end of the run with the reason.
std::string ReadFile(const std::string& path) {
  auto text = quillet::util::ReadWholeFile(path);
  if (!text.ok()) {
    std::fprintf(stderr, "%s\n", text.error().message().c_str());
    std::exit(1);
  }
  return *text;
}

// The daemon's own key store and template functions (the general ones and
// the store's lookups, attached as a template resource attaches them),
// filled from kv.json.
struct DaemonStore {
  explicit DaemonStore(const std::string& kv_json) {
    auto kv = tmplrun::ParseJsonValue(kv_json);
    for (const auto& [k, v] : kv->map()) store.Set(k, std::string(v.str()));
  }
  void AttachTo(Template& t) const {
    static const FuncMap general = quillet::resource::template_::newFuncMap();
    t.Funcs(general);
    t.Funcs(quillet::resource::template_::StoreFuncs(store));
  }
  quillet::keystore::Store store;
};

struct Fixture {
  Fixture()
      : dir(TT_BENCH_DIR),
        store(ReadFile(dir + "/kv.json")),
        small("small.tmpl"),
        nginx("nginx.tmpl") {
    store.AttachTo(small);
    store.AttachTo(nginx);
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
  DaemonStore store;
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
  for (auto _ : state) {
    Template t("nginx.tmpl");
    F().store.AttachTo(t);
    Fixture::Check(t.Parse(text));
  }
}

// The one-time benchmark's resource (bench/etcd): every pair of a store of
// 10,000 keys, a line each.
struct BigStore {
  BigStore() : tmpl("big.tmpl") {
    std::vector<std::pair<std::string, std::string>> pairs;
    char key[64];
    for (int i = 0; i < 10000; ++i) {
      snprintf(key, sizeof key, "/bench/big/key%05d", i);
      pairs.emplace_back(key, "value-" + std::to_string(i) + "-" + std::string(20, 'x'));
    }
    store.Replace(std::move(pairs));
    static const FuncMap general = quillet::resource::template_::newFuncMap();
    tmpl.Funcs(general);
    tmpl.Funcs(quillet::resource::template_::StoreFuncs(store));
    Fixture::Check(tmpl.Parse("{{range gets \"/bench/big/*\"}}{{.Key}}={{.Value}}\n{{end}}"));
  }
  quillet::keystore::Store store;
  Template tmpl;
};

BigStore& Big() {
  static BigStore b;
  return b;
}

void BM_Gets10k(benchmark::State& state) { Run(state, Big().tmpl, Value::NoValue()); }
void BM_GetAll10k(benchmark::State& state) {
  for (auto _ : state) {
    auto pairs = Big().store.GetAll("/bench/big/*");
    benchmark::DoNotOptimize(pairs->data());
  }
}

BENCHMARK(BM_Small);
BENCHMARK(BM_Nginx);
BENCHMARK(BM_ParseNginx);
BENCHMARK(BM_Gets10k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetAll10k)->Unit(benchmark::kMicrosecond);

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
