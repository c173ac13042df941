// One polling pass of the daemon, timed: the resources are loaded from
// conf.d (as every polling pass loads them), each reads its values from the
// file backend, renders and compares with its destination, and every
// destination is in sync.
//
//   polling_bench setup DIR N    writes DIR (N resources, their data and
//                                template) and installs every file once
//   polling_bench run DIR PASSES [memory]
//                                prints the median milliseconds of a pass;
//                                with "memory", the values come from a map
//                                in memory (a copy per read) instead of the
//                                file backend, whose YAML parse is most of
//                                a pass
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backends/file/client.h"
#include "log/log.h"
#include "resource/template/config.h"
#include "resource/template/template_resource.h"

namespace tr = quillet::resource::template_;

namespace {

constexpr const char* kTemplate =
    "# {{getv \"/app/name\"}} instance\n"
    "listen {{getv \"/app/port\"}}\n"
    "{{range gets \"/app/upstreams/*/address\"}}server {{.Value}};\n"
    "{{end}}{{range $k := ls \"/app/features\"}}{{$k}} = "
    "{{getv (printf \"/app/features/%s\" $k)}}\n{{end}}";

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The values of DIR/data/app.yaml, served from memory.
class MemoryClient : public quillet::backends::StoreClient {
 public:
  explicit MemoryClient(quillet::backends::ValueMap values) : values_(std::move(values)) {}
  quillet::Result<quillet::backends::ValueMap> GetValues(const std::vector<std::string>&) override {
    return values_;
  }
  quillet::Result<uint64_t> WatchPrefix(const std::string&, const std::vector<std::string>&,
                                        uint64_t, std::stop_token) override {
    return uint64_t{1};
  }

 private:
  quillet::backends::ValueMap values_;
};

tr::Config ConfigOf(const std::string& dir, bool memory = false) {
  tr::Config config;
  config.ConfDir = dir + "/conf";
  config.ConfigDir = dir + "/conf/conf.d";
  config.TemplateDir = dir + "/conf/templates";
  config.StoreClient = std::make_shared<quillet::backends::file::Client>(
      std::vector<std::string>{dir + "/data/app.yaml"}, "");
  if (memory) {
    auto values = config.StoreClient->GetValues({"/"});
    if (values.ok()) config.StoreClient = std::make_shared<MemoryClient>(std::move(*values));
  }
  return config;
}

// One pass as the polling processor runs it; false on a failure.
bool Pass(const tr::Config& config) {
  tr::LoadResult loaded = tr::getTemplateResources(config);
  if (!loaded.error.ok()) return false;
  bool ok = true;
  for (auto& t : loaded.resources) ok = t->process().ok() && ok;
  return ok;
}

int Setup(const std::string& dir, int n) {
  for (const char* sub : {"", "/conf", "/conf/conf.d", "/conf/templates", "/out", "/data"}) {
    ::mkdir((dir + sub).c_str(), 0755);
  }
  Write(dir + "/conf/templates/app.tmpl", kTemplate);
  std::string data = "app:\n  name: bench\n  port: 8080\n  upstreams:\n";
  for (int i = 1; i <= 10; ++i) data += "    - address: 10.0.0." + std::to_string(i) + ":80\n";
  data += "  features:\n";
  for (int i = 0; i < 10; ++i) data += "    f" + std::to_string(i) + ": on\n";
  Write(dir + "/data/app.yaml", data);
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "r%05d", i);
    Write(dir + "/conf/conf.d/" + name + ".toml",
          "[template]\nsrc = \"app.tmpl\"\ndest = \"" + dir + "/out/" + name +
              ".conf\"\nkeys = [\"/app\"]\nmode = \"0644\"\n");
  }
  return Pass(ConfigOf(dir)) ? 0 : 1;
}

int Run(const std::string& dir, int passes, bool memory) {
  const tr::Config config = ConfigOf(dir, memory);
  if (!Pass(config)) return 1;  // warms the caches, as a daemon's earlier passes do
  std::vector<double> ms;
  for (int i = 0; i < passes; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!Pass(config)) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.3f\n", ms[ms.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  quillet::log::SetLevel(quillet::log::kError);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 4 && mode == "setup") return Setup(argv[2], std::atoi(argv[3]));
  if ((argc == 4 || argc == 5) && mode == "run") {
    return Run(argv[2], std::atoi(argv[3]), argc == 5 && std::string(argv[4]) == "memory");
  }
  std::fprintf(stderr, "usage: polling_bench setup DIR N | run DIR PASSES [memory]\n");
  return 2;
}
