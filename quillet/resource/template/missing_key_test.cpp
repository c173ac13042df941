// The missing_key key of template resources and its settings default: the
// engine's missingkey option (Go's text/template), given to every template
// a resource parses, and refused at load for a value the engine has none for.
#include <gtest/gtest.h>

#include <string>

#include "process.h"
#include "resource/template/check.h"
#include "resource/template/template_resource.h"
#include "texttemplate/template.h"
#include "util/tomldecode.h"

namespace quillet::resource::template_ {
namespace {

using testsupport::MakeDirs;
using testsupport::TempDir;
using testsupport::WriteFile;

class NullClient : public backends::StoreClient {
 public:
  Result<backends::ValueMap> GetValues(const std::vector<std::string>&) override {
    return backends::ValueMap{};
  }
  Result<uint64_t> WatchPrefix(const std::string&, const std::vector<std::string>&, uint64_t,
                               std::stop_token) override {
    return uint64_t{0};
  }
};

struct Fixture {
  TempDir dir;
  Config config;

  Fixture() {
    config.ConfDir = dir.path();
    config.ConfigDir = dir.Join("conf.d");
    config.TemplateDir = dir.Join("templates");
    config.StoreClient = std::make_shared<NullClient>();
    MakeDirs(config.ConfigDir);
    MakeDirs(config.TemplateDir);
    WriteFile(dir.Join("templates/t.tmpl"), "x\n");
  }
  std::string Resource(const std::string& extra) const {
    const std::string path = dir.Join("conf.d/r.toml");
    WriteFile(path, "[template]\nsrc = \"t.tmpl\"\ndest = \"" + dir.Join("out") +
                        "\"\nkeys = [\"/a\"]\n" + extra);
    return path;
  }
  // What text renders to with the resource's functions and options.
  std::string Render(const TemplateResource& t, const std::string& text) const {
    texttemplate::Template tmpl("t");
    t.funcMap.AttachTo(tmpl);
    std::string out;
    Error err = tmpl.Parse(text);
    if (err.ok()) err = tmpl.Execute(&out);
    return err.ok() ? out : "error: " + err.message();
  }
};

// A missing key of a map (nested, of interfaces) per setting; a struct
// field is not a map lookup and stays an error whatever the setting. The
// expected texts are Go 1.19's (tests/texttemplate/conformance.txt has the
// same lookups under each option).
TEST(MissingKey, ResourceKeyAndSettingsDefault) {
  const std::string lookups = R"({{(map "a" 1).b}}|{{(json "{\"x\":{}}").x.y}})";
  struct Case {
    const char* name;
    std::string setting;  // the settings-file default
    std::string key;      // the resource's line
    std::string want;
  } cases[] = {
      {"unset", "", "", "<no value>|<no value>"},
      {"default", "", "missing_key = \"default\"\n", "<no value>|<no value>"},
      {"zero", "", "missing_key = \"zero\"\n", "<no value>|<no value>"},
      {"error", "", "missing_key = \"error\"\n",
       "error: template: t:1:11: executing \"t\" at <1>: map has no entry for key \"b\""},
      {"settings default", "error", "",
       "error: template: t:1:11: executing \"t\" at <1>: map has no entry for key \"b\""},
      {"resource wins", "error", "missing_key = \"default\"\n", "<no value>|<no value>"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.config.MissingKey = c.setting;
    auto t = NewTemplateResource(f.Resource(c.key), f.config);
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().message();
    EXPECT_EQ(f.Render(**t, lookups), c.want) << c.name;
    EXPECT_EQ(f.Render(**t, R"({{(get "/nope").Nope}})").rfind("error: ", 0), 0u) << c.name;
  }
}

TEST(MissingKey, ErrorDoesNotTouchStructFields) {
  Fixture f;
  auto t = NewTemplateResource(f.Resource("missing_key = \"error\"\n"), f.config);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(
      f.Render(**t, R"({{(datetime).Year}}{{(datetime).Nope}})"),
      "error: template: t:1:22: executing \"t\" at <datetime>: can't evaluate field Nope in type "
      "time.Time");
}

TEST(MissingKey, BadValuesAreRefusedAtLoadAndByTheCheck) {
  Fixture f;
  const std::string path = f.Resource("missing_key = \"invalid\"\n");
  auto t = NewTemplateResource(path, f.config);
  ASSERT_FALSE(t.ok());
  const std::string want = "Cannot process template resource " + path +
                           " - missing_key: \"invalid\" is not one of \"default\", \"zero\", "
                           "\"error\"";
  EXPECT_EQ(t.error().message(), want);
  Config check = f.config;
  check.StoreClient = nullptr;
  CheckResult r = checkConfiguration(check);
  ASSERT_EQ(r.problems.size(), 1u) << ::testing::PrintToString(r.problems);
  EXPECT_EQ(r.problems[0], want);

  util::tomldecode::KeepWarnings warned;
  ASSERT_TRUE(NewTemplateResource(f.Resource("missing_keys = \"error\"\n"), f.config).ok());
  EXPECT_EQ(warned.warnings(),
            std::vector<std::string>{path + ": unknown key \"missing_keys\" in [template] "
                                            "(did you mean \"missing_key\"?)"});
}

}  // namespace
}  // namespace quillet::resource::template_
