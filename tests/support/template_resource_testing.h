// Pieces shared by the tests of template resources: a backend that serves
// a fixed map, a configuration directory with conf.d and templates in a
// temporary directory, and small looks at the process and the file system.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "backends/store_client.h"
#include "process.h"
#include "resource/template/config.h"
#include "resource/template/template_resource.h"

namespace testsupport {

// A backend that serves a fixed map and records the keys it was asked for.
class FakeClient : public quillet::backends::StoreClient {
 public:
  quillet::backends::ValueMap values;
  std::vector<std::string> asked;
  quillet::Result<quillet::backends::ValueMap> GetValues(
      const std::vector<std::string>& keys) override {
    asked = keys;
    quillet::backends::ValueMap out;
    for (const auto& [k, v] : values) {
      for (const auto& want : keys) {
        if (k.rfind(want, 0) == 0) out[k] = v;
      }
    }
    return out;
  }
  quillet::Result<uint64_t> WatchPrefix(const std::string&, const std::vector<std::string>&,
                                        uint64_t, std::stop_token) override {
    return uint64_t{1};
  }
};

// A configuration directory with empty conf.d and templates folders, and
// the FakeClient as its backend. Load writes conf.d/r.toml and loads it.
struct TemplateFixture {
  TempDir dir;
  quillet::resource::template_::Config config;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();

  TemplateFixture() {
    config.ConfDir = dir.path();
    config.ConfigDir = dir.Join("conf.d");
    config.TemplateDir = dir.Join("templates");
    config.StoreClient = client;
    MakeDirs(config.ConfigDir);
    MakeDirs(config.TemplateDir);
  }
  std::string Resource(const std::string& name, const std::string& body) {
    std::string path = dir.Join("conf.d/" + name);
    WriteFile(path, body);
    return path;
  }
  quillet::Result<std::unique_ptr<quillet::resource::template_::TemplateResource>> Load(
      const std::string& body) {
    return quillet::resource::template_::NewTemplateResource(Resource("r.toml", body), config);
  }
};

// The user ID of nobody.
inline uid_t NobodyUid() {
  struct passwd* pw = getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

// Descriptors open in this process.
inline size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace testsupport
