// Key store speed as the store grows.
//
// Lookups: List, ListDir, GetAll and GetValue on stores of 350, 3,500 and
// 35,000 keys shaped like real configuration (/services/<name>/upstreams/<n>/
// {host,port} and /services/<name>/settings/...). Each lookup touches one
// service, so its cost should barely depend on the store's size.
//
// Render: bench/texttemplate/nginx.tmpl rendered through the daemon's own
// store functions (StoreFuncs) over a Store filled from
// bench/texttemplate/kv.json, at three sizes:
//   x1         kv.json as it is;
//   x10_grown  the nginx tree replicated under nine more names per upstream,
//              virtual host and stream (about 10x the keys), so the output
//              grows with it: ideally 10x the time of x1;
//   x10_other  kv.json plus unrelated keys up to 10x the keys, same output:
//              ideally the time of x1.
//
//   keystore_bench [--print x1|x10_grown|x10_other] [google-benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "keystore/store.h"
#include "resource/template/funcs/funcs.h"
#include "texttemplate/template.h"
#include "util/syserror.h"

namespace {

using quillet::keystore::Store;

// ---- Lookups on configuration-shaped stores ----

constexpr int kUpstreamsPerService = 4;  // 8 keys
constexpr const char* kSettings[] = {"timeout", "retries", "weight", "path", "domain", "tls"};
constexpr int kKeysPerService = 2 * kUpstreamsPerService + 6;  // 14

std::string ServiceName(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "svc%05d", i);
  return buf;
}

void FillServices(Store& s, int services) {
  for (int i = 0; i < services; ++i) {
    const std::string base = "/services/" + ServiceName(i);
    for (int u = 0; u < kUpstreamsPerService; ++u) {
      const std::string up = base + "/upstreams/" + std::to_string(u);
      s.Set(up + "/host", "10.0." + std::to_string(i % 256) + "." + std::to_string(u));
      s.Set(up + "/port", std::to_string(8000 + u));
    }
    for (const char* k : kSettings) s.Set(base + "/settings/" + k, k);
  }
}

// One store per size, built on first use and kept for the process's life.
const Store& ServicesStore(int keys) {
  static std::map<int, std::unique_ptr<Store>> stores;
  auto& s = stores[keys];
  if (!s) {
    s = std::make_unique<Store>();
    FillServices(*s, keys / kKeysPerService);
  }
  return *s;
}

// The service each iteration looks at: spread over the store so the
// lookups do not all hit one cache-warm corner.
template <typename Fn>
void RunLookups(benchmark::State& state, Fn fn) {
  const int keys = static_cast<int>(state.range(0));
  const Store& s = ServicesStore(keys);
  const int services = keys / kKeysPerService;
  int service = 0;
  size_t results = 0;
  for (auto _ : state) {
    const std::string base = "/services/" + ServiceName(service);
    results += fn(s, base);
    service = (service + 7919) % services;
  }
  benchmark::DoNotOptimize(results);
  state.counters["keys"] = keys;
}

void BM_List(benchmark::State& state) {
  RunLookups(state, [](const Store& s, const std::string& base) {
    return s.List(base + "/upstreams").size();
  });
}
void BM_ListDir(benchmark::State& state) {
  RunLookups(state, [](const Store& s, const std::string& base) { return s.ListDir(base).size(); });
}
void BM_GetAll(benchmark::State& state) {
  RunLookups(state, [](const Store& s, const std::string& base) {
    return s.GetAll(base + "/upstreams/*/host")->size();
  });
}
void BM_GetValue(benchmark::State& state) {
  RunLookups(state, [](const Store& s, const std::string& base) {
    return s.GetValue(base + "/settings/timeout")->size();
  });
}

BENCHMARK(BM_List)->Arg(350)->Arg(3500)->Arg(35000);
BENCHMARK(BM_ListDir)->Arg(350)->Arg(3500)->Arg(35000);
BENCHMARK(BM_GetAll)->Arg(350)->Arg(3500)->Arg(35000);
BENCHMARK(BM_GetValue)->Arg(350)->Arg(3500)->Arg(35000);

// ---- Rendering nginx.tmpl through the store functions ----

// The whole file, or the end of the run with the reason.
std::string ReadFile(const std::string& path) {
  auto text = quillet::util::ReadWholeFile(path);
  if (!text.ok()) {
    std::fprintf(stderr, "%s\n", text.error().message().c_str());
    std::exit(1);
  }
  return *text;
}

enum class Size { kX1, kX10Grown, kX10Other };

// kv.json's keys, enlarged as Size says (see the file comment); returns the
// number of keys.
size_t FillNginx(Store& s, Size size) {
  const auto kv =
      nlohmann::json::parse(ReadFile(std::string(KEYSTORE_BENCH_DATA_DIR) + "/kv.json"));
  size_t count = 0;
  for (const auto& [k, v] : kv.items()) {
    s.Set(k, v.get<std::string>());
    ++count;
  }
  const size_t target = size == Size::kX1 ? count : 10 * count;
  if (size == Size::kX10Grown) {
    // /nginx/<kind>/<name>/<rest> -> /nginx/<kind>/<name>-r<n>/<rest>.
    for (int r = 1; r <= 9; ++r) {
      for (const auto& [k, v] : kv.items()) {
        if (k.rfind("/nginx/settings/", 0) == 0) continue;
        const size_t kind_end = k.find('/', std::strlen("/nginx/"));
        const size_t name_end = k.find('/', kind_end + 1);
        s.Set(k.substr(0, name_end) + "-r" + std::to_string(r) + k.substr(name_end),
              v.get<std::string>());
        ++count;
      }
    }
  }
  for (int i = 0; count < target; ++i, ++count) {
    s.Set("/apps/app" + std::to_string(i / 10) + "/config/key" + std::to_string(i % 10), "v");
  }
  return count;
}

struct Render {
  explicit Render(Size size) : tmpl("nginx.tmpl") {
    keys = FillNginx(store, size);
    auto funcs = quillet::resource::template_::newFuncMap();
    quillet::resource::template_::addFuncs(funcs, quillet::resource::template_::StoreFuncs(store));
    tmpl.Funcs(funcs);
    auto err = tmpl.Parse(ReadFile(std::string(KEYSTORE_BENCH_DATA_DIR) + "/nginx.tmpl"));
    if (!err.ok()) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      std::exit(1);
    }
  }
  Store store;
  size_t keys = 0;
  texttemplate::Template tmpl;
};

Render& RenderFor(Size size) {
  static Render x1(Size::kX1), grown(Size::kX10Grown), other(Size::kX10Other);
  return size == Size::kX1 ? x1 : size == Size::kX10Grown ? grown : other;
}

void BM_Render(benchmark::State& state, Size size) {
  Render& r = RenderFor(size);
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto err = r.tmpl.Execute(&out, texttemplate::Value::NoValue());
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
  state.counters["keys"] = static_cast<double>(r.keys);
}

BENCHMARK_CAPTURE(BM_Render, x1, Size::kX1);
BENCHMARK_CAPTURE(BM_Render, x10_grown, Size::kX10Grown);
BENCHMARK_CAPTURE(BM_Render, x10_other, Size::kX10Other);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--print") == 0) {
    const Size size = std::strcmp(argv[2], "x10_grown") == 0   ? Size::kX10Grown
                      : std::strcmp(argv[2], "x10_other") == 0 ? Size::kX10Other
                                                               : Size::kX1;
    std::string out;
    auto err = RenderFor(size).tmpl.Execute(&out, texttemplate::Value::NoValue());
    if (!err.ok()) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
