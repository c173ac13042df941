#include "resource/template/check.h"

#include <gtest/gtest.h>

#include "process.h"
#include "resource/template/template_resource.h"
#include "texttemplate/template.h"
#include "util/tomldecode.h"

namespace quillet::resource::template_ {
namespace {

using testsupport::MakeDirs;
using testsupport::TempDir;
using testsupport::WriteFile;

// A configuration directory with conf.d, templates and a destination
// directory; no store client, as under -check-config.
struct Fixture {
  TempDir dir;
  Config config;

  Fixture() {
    config.ConfDir = dir.path();
    config.ConfigDir = dir.Join("conf.d");
    config.TemplateDir = dir.Join("templates");
    MakeDirs(config.ConfigDir);
    MakeDirs(config.TemplateDir);
    MakeDirs(dir.Join("out"));
  }
  std::string Resource(const std::string& name, const std::string& body) const {
    WriteFile(dir.Join("conf.d/" + name), body);
    return dir.Join("conf.d/" + name);
  }
  void Template(const std::string& name, const std::string& text) const {
    WriteFile(dir.Join("templates/" + name), text);
  }
  // A resource that checks clean, with extra lines in its table.
  std::string Good(const std::string& name, const std::string& extra = "") const {
    return Resource(name, "[template]\nsrc = \"ok.tmpl\"\ndest = \"" + dir.Join("out/" + name) +
                              "\"\nkeys = [\"/a\"]\n" + extra);
  }
};

// Loading needs a client; these tests never read a value.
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

TEST(NewTemplateResource, UnknownKeysAreWarnedAboutAndIgnored) {
  Fixture f;
  f.config.StoreClient = std::make_shared<NullClient>();
  const std::string path = f.Resource(
      "r.toml",
      "src = \"top.tmpl\"\n[template]\nsrc = \"a.tmpl\"\nmdoe = \"0600\"\nrelaod_cmd = \"x\"\n"
      "Mode = \"0640\"\n[templte]\ndest = \"/x\"\n[[extra]]\na = 1\n");
  util::tomldecode::KeepWarnings warned;
  auto t = NewTemplateResource(path, f.config);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ((*t)->Src, f.dir.Join("templates/a.tmpl"));
  EXPECT_EQ((*t)->Mode, "0640");
  EXPECT_EQ((*t)->ReloadCmd, "");
  EXPECT_EQ((*t)->Dest, "");
  EXPECT_EQ(warned.warnings(),
            (std::vector<std::string>{
                path + ": unknown key \"extra\" outside [template]",
                path + ": unknown key \"src\" outside [template]",
                path + ": unknown key \"mdoe\" in [template] (did you mean \"mode\"?)",
                path + ": unknown key \"relaod_cmd\" in [template] (did you mean \"reload_cmd\"?)",
                path + ": unknown table \"templte\" (did you mean \"template\"?)",
            }));
}

TEST(CheckConfiguration, CleanResourcesHaveNoProblems) {
  Fixture f;
  f.Template("ok.tmpl",
             "{{getv \"/a\"}} {{range gets \"/a/*\"}}{{.Key}}{{end}} {{base64Encode \"x\"}} "
             "{{lookupIP \"localhost\"}} {{toUpper (getenv \"HOME\")}}\n");
  f.Good("a.toml", "mode = \"0600\"\ncheck_cmd = \"test -s {{.src}}\"\nreload_cmd = \"true\"\n");
  f.Good("b.toml");
  f.Resource("sub/c.toml", "[Template]\nSRC = \"ok.tmpl\"\nDest = \"" + f.dir.Join("out") +
                               "/c\"\nowner = \"root\"\ngroup = \"root\"\n");
  CheckResult r = checkConfiguration(f.config);
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  EXPECT_EQ(r.resources, 3u);
}

TEST(CheckConfiguration, EachBrokenResourceIsOneProblemNamingItsFile) {
  Fixture f;
  f.Template("ok.tmpl", "{{getv \"/a\"}}\n");
  f.Template("nofunc.tmpl", "{{ no_such_function \"/a\" }}\n");
  f.Template("unclosed.tmpl", "{{if getv \"/a\"}}\n");
  WriteFile(f.dir.Join("out/file"), "");
  const std::string x = f.dir.Join("out/x");  // a destination that need not exist
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the problem, after "<resource file>: " unless it names the file
  } cases[] = {
      {"bad toml", "[template\nsrc = 1\n", "Cannot process template resource *"},
      {"wrong type", "[template]\nsrc = 5\n", "Cannot process template resource *"},
      {"no src", "[template]\ndest = \"" + x + "\"\n", "Cannot process template resource *"},
      {"unknown owner", "[template]\nsrc = \"ok.tmpl\"\nowner = \"no-such-user-q\"\n",
       "Cannot find owner's UID - user: unknown user no-such-user-q"},
      {"unknown group", "[template]\nsrc = \"ok.tmpl\"\ngroup = \"no-such-group-q\"\n",
       "Cannot find group's GID - group: unknown group no-such-group-q"},
      {"missing template", "[template]\nsrc = \"none.tmpl\"\ndest = \"" + x + "\"\n",
       "Missing template: " + f.dir.Join("templates/none.tmpl")},
      {"unknown function", "[template]\nsrc = \"nofunc.tmpl\"\ndest = \"" + x + "\"\n",
       "Unable to process template " + f.dir.Join("templates/nofunc.tmpl") +
           ", template: " + "nofunc.tmpl:1: function \"no_such_function\" not defined"},
      {"unclosed action", "[template]\nsrc = \"unclosed.tmpl\"\ndest = \"" + x + "\"\n",
       "Unable to process template " + f.dir.Join("templates/unclosed.tmpl") + ", *"},
      {"bad check_cmd",
       "[template]\nsrc = \"ok.tmpl\"\ndest = \"" + x + "\"\ncheck_cmd = \"{{.src\"\n",
       "check_cmd: *"},
      {"bad mode", "[template]\nsrc = \"ok.tmpl\"\ndest = \"" + x + "\"\nmode = \"rw-------\"\n",
       "mode: strconv.ParseUint: parsing \"rw-------\": invalid syntax"},
      {"decimal mode", "[template]\nsrc = \"ok.tmpl\"\ndest = \"" + x + "\"\nmode = \"644\"\n",
       "mode \"644\" is decimal 644 = 01204 (-w----r--); write \"0644\" for rw-r--r--"},
      {"no dest", "[template]\nsrc = \"ok.tmpl\"\n", "no dest"},
      {"missing dest directory",
       "[template]\nsrc = \"ok.tmpl\"\ndest = \"" + f.dir.Join("none/app.conf") + "\"\n",
       "dest directory " + f.dir.Join("none") + " does not exist"},
      {"dest directory a file",
       "[template]\nsrc = \"ok.tmpl\"\ndest = \"" + f.dir.Join("out/file/app.conf") + "\"\n",
       "dest directory " + f.dir.Join("out/file") + " is not a directory"},
      {"dest a directory", "[template]\nsrc = \"ok.tmpl\"\ndest = \"" + f.dir.Join("out") + "\"\n",
       "dest " + f.dir.Join("out") + " is a directory"},
  };
  for (const auto& c : cases) {
    TempDir conf_d;  // one resource at a time
    f.config.ConfigDir = conf_d.path();
    const std::string path = conf_d.Join("r.toml");
    // The destination "/tmp/x" stands for one in a directory that exists
    // (whatever else may be at /tmp/x on this machine).
    std::string body = c.body;
    if (size_t at = body.find("\"/tmp/x\""); at != std::string::npos) {
      body.replace(at + 1, 6, f.dir.Join("out/x"));
    }
    WriteFile(path, body);
    CheckResult r = checkConfiguration(f.config);
    ASSERT_EQ(r.problems.size(), 1u) << c.name << ": " << ::testing::PrintToString(r.problems);
    std::string want = c.want;
    if (want.back() == '*') {
      want.pop_back();
      if (want.rfind("Cannot process", 0) == 0)
        want += path + " - ";
      else
        want = path + ": " + want;
      EXPECT_EQ(r.problems[0].rfind(want, 0), 0u) << c.name << ": " << r.problems[0];
    } else {
      EXPECT_EQ(r.problems[0], path + ": " + want) << c.name;
    }
  }
}

TEST(CheckConfiguration, AllFilesAreCheckedAndEveryProblemCounts) {
  Fixture f;
  f.Template("ok.tmpl", "ok\n");
  f.Good("a.toml", "mdoe = \"0600\"\n");
  f.Resource("b.toml", "[template]\nsrc = \"none.tmpl\"\n");
  f.Good("c.toml");
  CheckResult r = checkConfiguration(f.config);
  EXPECT_EQ(r.resources, 3u);
  EXPECT_EQ(r.problems, (std::vector<std::string>{
                            f.dir.Join("conf.d/a.toml") +
                                ": unknown key \"mdoe\" in [template] (did you mean \"mode\"?)",
                            f.dir.Join("conf.d/b.toml") +
                                ": Missing template: " + f.dir.Join("templates/none.tmpl"),
                            f.dir.Join("conf.d/b.toml") + ": no dest",
                        }));
}

TEST(CheckConfiguration, MissingOrEmptyDirectories) {
  Fixture f;
  CheckResult empty = checkConfiguration(f.config);
  EXPECT_EQ(empty.problems,
            std::vector<std::string>{f.config.ConfigDir + ": no template resources found"});

  Config no_conf_d = f.config;
  no_conf_d.ConfigDir = f.dir.Join("none/conf.d");
  CheckResult missing = checkConfiguration(no_conf_d);
  ASSERT_EQ(missing.problems.size(), 1u);
  EXPECT_EQ(missing.problems[0].rfind(no_conf_d.ConfigDir + ": ", 0), 0u) << missing.problems[0];

  Config no_confdir = f.config;
  no_confdir.ConfDir = f.dir.Join("none");
  EXPECT_EQ(checkConfiguration(no_confdir).problems,
            std::vector<std::string>{"confdir '" + f.dir.Join("none") + "' does not exist"});
}

// What text renders to with the functions and options of resource t.
std::string Render(const TemplateResource& t, const std::string& text) {
  texttemplate::Template tmpl("t");
  t.funcMap.AttachTo(tmpl);
  std::string out;
  Error err = tmpl.Parse(text);
  if (err.ok()) err = tmpl.Execute(&out);
  return err.ok() ? out : "error: " + err.message();
}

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
    f.config.StoreClient = std::make_shared<NullClient>();
    f.config.MissingKey = c.setting;
    auto t = NewTemplateResource(f.Good("r.toml", c.key), f.config);
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().message();
    EXPECT_EQ(Render(**t, lookups), c.want) << c.name;
    EXPECT_EQ(Render(**t, R"({{(get "/nope").Nope}})").rfind("error: ", 0), 0u) << c.name;
  }
}

TEST(MissingKey, ErrorDoesNotTouchStructFields) {
  Fixture f;
  f.config.StoreClient = std::make_shared<NullClient>();
  auto t = NewTemplateResource(f.Good("r.toml", "missing_key = \"error\"\n"), f.config);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(
      Render(**t, R"({{(datetime).Year}}{{(datetime).Nope}})"),
      "error: template: t:1:22: executing \"t\" at <datetime>: can't evaluate field Nope in type "
      "time.Time");
}

TEST(MissingKey, BadValuesAreRefusedAtLoadAndByTheCheck) {
  Fixture f;
  f.Template("ok.tmpl", "ok\n");
  f.config.StoreClient = std::make_shared<NullClient>();
  const std::string path = f.Good("r.toml", "missing_key = \"invalid\"\n");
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
  ASSERT_TRUE(NewTemplateResource(f.Good("r.toml", "missing_keys = \"error\"\n"), f.config).ok());
  EXPECT_EQ(warned.warnings(),
            std::vector<std::string>{path + ": unknown key \"missing_keys\" in [template] "
                                            "(did you mean \"missing_key\"?)"});
}

}  // namespace
}  // namespace quillet::resource::template_
