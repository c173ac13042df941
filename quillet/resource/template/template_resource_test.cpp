#include "resource/template/template_resource.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "process.h"
#include "template_resource_testing.h"
#include "util/fileinfo.h"
#include "util/slashpath.h"

namespace quillet::resource::template_ {
namespace {

using testsupport::MakeDirs;
using testsupport::NobodyUid;
using testsupport::TempDir;
using testsupport::TemplateFixture;
using testsupport::WriteFile;

TEST(NewTemplateResource, DecodesKeysWithoutRegardToCase) {
  TemplateFixture f;
  for (const char* key : {"src", "SRC", "Src"}) {
    auto t = f.Load(std::string("[template]\n") + key + " = \"a.tmpl\"\n");
    ASSERT_TRUE(t.ok()) << key << ": " << t.error().message();
    EXPECT_EQ((*t)->Src, f.dir.Join("templates/a.tmpl")) << key;
  }
  // An exact match wins over a case-insensitive one, whatever the order.
  auto t = f.Load(
      "[TEMPLATE]\nSRC = \"upper\"\nsrc = \"exact\"\nDest = \"/x\"\n"
      "KEYS = [\"/a\", \"b\"]\nunknown = 1\n[other]\nsrc = \"ignored\"\n");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ((*t)->Src, f.dir.Join("templates/exact"));
  EXPECT_EQ((*t)->Dest, "/x");
  EXPECT_EQ((*t)->Keys, (std::vector<std::string>{"/a", "b"}));
}

TEST(NewTemplateResource, Errors) {
  TemplateFixture f;
  struct Case {
    const char* name;
    const char* body;
    const char* want;  // the message, or its beginning when it ends with "*"
  } cases[] = {
      {"no template table", "src = \"a\"\n", "Cannot process template resource *"},
      {"empty src", "[template]\ndest = \"/x\"\n", "Cannot process template resource *"},
      {"bad toml", "[template\nsrc=1", "Cannot process template resource *"},
      {"wrong type", "[template]\nsrc = 5\n", "Cannot process template resource *"},
      {"unknown owner", "[template]\nsrc = \"a\"\nowner = \"no-such-user-q\"\n",
       "Cannot find owner's UID - user: unknown user no-such-user-q"},
      {"unknown group", "[template]\nsrc = \"a\"\ngroup = \"no-such-group-q\"\n",
       "Cannot find group's GID - group: unknown group no-such-group-q"},
      {"max_shrink without %", "[template]\nsrc = \"a\"\nmax_shrink = \"50\"\n",
       "Cannot process template resource *"},
      {"max_shrink past 100%", "[template]\nsrc = \"a\"\nmax_shrink = \"150%\"\n",
       "Cannot process template resource *"},
      {"max_shrink a number", "[template]\nsrc = \"a\"\nmax_shrink = 50\n",
       "Cannot process template resource *"},
      {"negative min_keys", "[template]\nsrc = \"a\"\nmin_keys = -1\n",
       "Cannot process template resource *"},
      {"too many backups", "[template]\nsrc = \"a\"\nbackup = 1000\n",
       "Cannot process template resource *"},
      {"allow_empty a text", "[template]\nsrc = \"a\"\nallow_empty = \"no\"\n",
       "Cannot process template resource *"},
  };
  for (const auto& c : cases) {
    auto t = f.Load(c.body);
    ASSERT_FALSE(t.ok()) << c.name;
    std::string want = c.want;
    if (want.back() == '*') {
      want.pop_back();
      EXPECT_EQ(t.error().message().rfind(want + f.dir.Join("conf.d/r.toml") + " - ", 0), 0u)
          << c.name << ": " << t.error().message();
    } else {
      EXPECT_EQ(t.error().message(), want) << c.name;
    }
  }
  f.config.StoreClient = nullptr;
  auto t = f.Load("[template]\nsrc = \"a\"\n");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "A valid StoreClient is required.");
}

TEST(NewTemplateResource, GuardsAndBackups) {
  TemplateFixture f;
  auto t = f.Load("[template]\nsrc = \"a\"\n");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE((*t)->AllowEmpty);
  EXPECT_EQ((*t)->MaxShrinkPercent, -1);
  EXPECT_EQ((*t)->MinKeys, 0);
  EXPECT_EQ((*t)->Backup, 0);
  EXPECT_FALSE((*t)->RollbackOnReloadFailure);
  t = f.Load(
      "[template]\nsrc = \"a\"\nallow_empty = false\nmax_shrink = \"0%\"\nmin_keys = 3\n"
      "backup = 5\nrollback_on_reload_failure = true\n");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_FALSE((*t)->AllowEmpty);
  EXPECT_EQ((*t)->MaxShrinkPercent, 0);
  EXPECT_EQ((*t)->MinKeys, 3);
  EXPECT_EQ((*t)->Backup, 5);
  EXPECT_TRUE((*t)->RollbackOnReloadFailure);
  t = f.Load("[template]\nsrc = \"a\"\nmax_shrink = \"101%\"\n");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "Cannot process template resource " + f.dir.Join("conf.d/r.toml") +
                                     " - max_shrink \"101%\": want a percentage from \"0%\" to "
                                     "\"100%\"");
}

// command_timeout and wait are texts with a unit, zero or more; the message
// says what to write instead.
TEST(NewTemplateResource, DurationsNeedAUnitAndMayNotBeNegative) {
  TemplateFixture f;
  const std::string again = "; write \"0s\" or more, such as \"30s\"";
  struct Case {
    const char* name;
    std::string line;
    std::string want;  // after "Cannot process template resource PATH - "; empty: loads
  } cases[] = {
      {"integer timeout", "command_timeout = 5",
       "toml: line 3 (last key \"template.command_timeout\"): a duration is a text with a unit, "
       "not the number 5; write \"5s\" for 5 seconds"},
      {"negative timeout", "command_timeout = \"-5s\"",
       "toml: line 3 (last key \"template.command_timeout\"): negative duration \"-5s\"" + again},
      {"integer wait", "wait = 2",
       "toml: line 3 (last key \"template.wait\"): a duration is a text with a unit, not the "
       "number 2; write \"2s\" for 2 seconds"},
      {"negative wait", "wait = \"-1s\"",
       "invalid wait \"-1s\": negative duration \"-1s\"" + again},
      {"no limit", "command_timeout = \"0\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = f.Load("[template]\nsrc = \"a\"\n" + c.line + "\n");
    if (c.want.empty()) {
      ASSERT_TRUE(t.ok()) << t.error().message();
      EXPECT_EQ((*t)->CommandTimeout, std::chrono::nanoseconds::zero());
      continue;
    }
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(),
              "Cannot process template resource " + f.dir.Join("conf.d/r.toml") + " - " + c.want);
  }
}

TEST(NewTemplateResource, PrefixSourceAndOwnership) {
  TemplateFixture f;
  struct Case {
    const char* name;
    const char* body;
    const char* daemon_prefix;
    const char* prefix;
    const char* src;  // relative to the template directory
  } cases[] = {
      {"relative prefix", "prefix = \"app\"", "", "/app", "a"},
      {"no prefix", "", "", "/", "a"},
      {"daemon prefix replaces", "prefix = \"/y\"", "/x", "/x", "a"},
      {"relative daemon prefix", "prefix = \"/y\"", "x", "/x", "a"},
  };
  for (const auto& c : cases) {
    f.config.Prefix = c.daemon_prefix;
    auto t = f.Load(std::string("[template]\nsrc = \"a\"\n") + c.body + "\n");
    ASSERT_TRUE(t.ok()) << c.name;
    EXPECT_EQ((*t)->Prefix, c.prefix) << c.name;
  }
  f.config.Prefix = "";

  auto t = f.Load("[template]\nsrc = \"/tmp/a.tmpl\"\n");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->Src, f.dir.Join("templates/tmp/a.tmpl"));
  EXPECT_EQ((*t)->Uid, static_cast<int64_t>(geteuid()));
  EXPECT_EQ((*t)->Gid, static_cast<int64_t>(getegid()));

  t = f.Load("[template]\nsrc = \"a\"\nowner = \"nobody\"\n");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ((*t)->Uid, static_cast<int64_t>(NobodyUid()));

  t = f.Load("[template]\nsrc = \"a\"\nowner = \"nobody\"\nuid = 0\ngid = 0\n");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->Uid, 0);
  EXPECT_EQ((*t)->Gid, 0);
}

std::vector<std::string> Sources(const TemplateResources& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r->Src);
  return out;
}

TEST(GetTemplateResources, WalkOrderNamesAndLinks) {
  TemplateFixture f;
  MakeDirs(f.dir.Join("conf.d/a"));
  MakeDirs(f.dir.Join("conf.d/x.toml"));  // a directory: not a resource
  MakeDirs(f.dir.Join("elsewhere"));
  f.Resource("a.toml", "[template]\nsrc = \"2\"\n");
  f.Resource("a/b.toml", "[template]\nsrc = \"1\"\n");
  f.Resource("footoml", "[template]\nsrc = \"3\"\n");
  f.Resource("notes.txt", "not a resource");
  WriteFile(f.dir.Join("elsewhere/target"), "[template]\nsrc = \"4\"\n");
  ASSERT_EQ(symlink(f.dir.Join("elsewhere/target").c_str(), f.dir.Join("conf.d/y.toml").c_str()),
            0);

  LoadResult r = getTemplateResources(f.config);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  const std::string t = f.config.TemplateDir + "/";
  EXPECT_EQ(Sources(r.resources), (std::vector<std::string>{t + "1", t + "2", t + "3", t + "4"}));
}

// Two resources that write one file (paths compared cleaned and absolute)
// are named in a warning at load, with the file; they still both load.
TEST(GetTemplateResources, SharedDestinationsAreWarnedAbout) {
  TemplateFixture f;
  const std::string out = f.dir.Join("out");
  f.Resource("a.toml", "[template]\nsrc = \"a\"\ndest = \"" + out + "/app.conf\"\n");
  f.Resource("b.toml", "[template]\nsrc = \"b\"\ndest = \"" + out + "//x/../app.conf\"\n");
  f.Resource("c.toml", "[template]\nsrc = \"c\"\ndest = \"" + out + "/other.conf\"\n");
  f.Resource("d.toml", "[template]\nsrc = \"d\"\ndest = \"" + out + "/app.conf/\"\n");
  f.Resource("e.toml", "[template]\nsrc = \"e\"\n");
  f.Resource("f.toml", "[template]\nsrc = \"f\"\n");
  testing::internal::CaptureStderr();
  LoadResult r = getTemplateResources(f.config);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.resources.size(), 6u);
  const std::string conf_d = f.config.ConfigDir + "/";
  for (const char* later : {"b.toml", "d.toml"}) {
    EXPECT_NE(
        err.find(" WARNING " + conf_d + later + ": dest " + out + "/app.conf is also the dest of " +
                 conf_d + "a.toml; the two overwrite each other\n"),
        std::string::npos)
        << err;
  }
  EXPECT_EQ(err.find("other.conf"), std::string::npos) << err;
  EXPECT_EQ(err.find("f.toml"), std::string::npos) << err;  // no dest: nothing shared

  // A relative dest is taken from the working directory.
  DestinationClaims claims;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(claims.Claim("/c/one.toml", std::string(cwd) + "/x.conf"), "");
  EXPECT_EQ(claims.Claim("/c/two.toml", "./x.conf"),
            "/c/two.toml: dest " + std::string(cwd) +
                "/x.conf is also the dest of /c/one.toml; the two overwrite each other");
}

TEST(GetTemplateResources, MissingDirectoriesAndBadFiles) {
  TemplateFixture f;
  // A configuration directory that does not exist: no resources, no error.
  Config missing = f.config;
  missing.ConfDir = f.dir.Join("nope");
  missing.ConfigDir = f.dir.Join("nope/conf.d");
  LoadResult r = getTemplateResources(missing);
  EXPECT_TRUE(r.error.ok());
  EXPECT_TRUE(r.resources.empty());

  // conf.d missing below an existing configuration directory: an error.
  Config no_confd = f.config;
  no_confd.ConfigDir = f.dir.Join("templates/conf.d");
  r = getTemplateResources(no_confd);
  EXPECT_FALSE(r.error.ok());

  // An empty conf.d: nothing, no error.
  r = getTemplateResources(f.config);
  EXPECT_TRUE(r.error.ok());
  EXPECT_TRUE(r.resources.empty());

  // A good file and a bad one: the good one comes back with the error.
  f.Resource("good.toml", "[template]\nsrc = \"g\"\n");
  f.Resource("bad.toml", "[template\n");
  r = getTemplateResources(f.config);
  ASSERT_FALSE(r.error.ok());
  EXPECT_NE(
      r.error.message().find("Cannot process template resource " + f.dir.Join("conf.d/bad.toml")),
      std::string::npos);
  EXPECT_EQ(Sources(r.resources), (std::vector<std::string>{f.config.TemplateDir + "/g"}));

  // conf.d as a plain file is the one resource, whatever its name.
  Config file_confd = f.config;
  file_confd.ConfigDir = f.dir.Join("single");
  WriteFile(file_confd.ConfigDir, "[template]\nsrc = \"s\"\n");
  r = getTemplateResources(file_confd);
  ASSERT_TRUE(r.error.ok());
  EXPECT_EQ(Sources(r.resources), (std::vector<std::string>{f.config.TemplateDir + "/s"}));
}

// Enough files to load on several threads: the resources still come in
// the walk's order, and the error is that of the last bad file in it.
TEST(GetTemplateResources, ManyFilesKeepTheWalkOrder) {
  TemplateFixture f;
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    snprintf(name, sizeof name, "r%03d", i);
    if (i == 17 || i == 250) {
      f.Resource(std::string(name) + ".toml", "[template\n");
      continue;
    }
    f.Resource(std::string(name) + ".toml", "[template]\nsrc = \"" + std::string(name) + "\"\n");
    want.push_back(f.config.TemplateDir + "/" + name);
  }
  LoadResult r = getTemplateResources(f.config);
  ASSERT_FALSE(r.error.ok());
  EXPECT_NE(r.error.message().find(f.dir.Join("conf.d/r250.toml")), std::string::npos)
      << r.error.message();
  EXPECT_EQ(Sources(r.resources), want);
}

TEST(AppendPrefix, JoinsAsSlashPaths) {
  EXPECT_EQ(AppendPrefix("/app", {"db/host", "/db/", "", "../x"}),
            (std::vector<std::string>{"/app/db/host", "/app/db", "/app", "/x"}));
}

TEST(SetVars, StripsThePrefixAsTextAndRefills) {
  TemplateFixture f;
  f.client->values = {{"/app/db/host", "h"}, {"/application/x", "y"}, {"/other", "o"}};
  auto t = f.Load("[template]\nsrc = \"a\"\nprefix = \"/app\"\nkeys = [\"\"]\n");
  ASSERT_TRUE(t.ok());
  (*t)->store->Set("/stale", "s");
  ASSERT_TRUE((*t)->setVars().ok());
  EXPECT_EQ(f.client->asked, (std::vector<std::string>{"/app"}));
  EXPECT_EQ((*t)->store->GetValue("/db/host").value(), "h");
  EXPECT_EQ((*t)->store->GetValue("/lication/x").value(), "y");
  EXPECT_FALSE((*t)->store->Exists("/stale"));
  EXPECT_FALSE((*t)->store->Exists("/other"));
}

// Every key the backend returns lands in the store as JoinPath("/", the key
// less the prefix), whatever the key looks like; of two keys that clean to
// one, the later one's value stays.
TEST(SetVars, KeysBecomeCleanPathsBelowThePrefix) {
  const backends::ValueMap odd = {{"/", "root"},     {"//", "slashes"},     {"/app", "app"},
                                  {"/app/", "app/"}, {"/app/a", "a"},       {"/app//a", "a2"},
                                  {"/app/./b", "b"}, {"/app/../c", "c"},    {"/app/d/", "d"},
                                  {"/app/e/f", "f"}, {"/appx/g", "g"},      {"/other/h", "h"},
                                  {"/app/.", "dot"}, {"/app/..", "dotdot"}, {"/app/i/../j", "j"}};
  // Keys that are clean paths already, which the store takes over as they are.
  const backends::ValueMap clean = {{"/app", "app"}, {"/app/a", "a"}, {"/b/c", "c"}};
  for (const auto& [prefix, served] :
       std::vector<std::pair<std::string, backends::ValueMap>>{{"/", odd},
                                                               {"/app", odd},
                                                               {"/app/", odd},
                                                               {"app", odd},
                                                               {"/app//", odd},
                                                               {"/nothing", odd},
                                                               {"/", clean},
                                                               {"/app", clean}}) {
    TemplateFixture f;
    f.client->values = served;
    auto t = f.Load("[template]\nsrc = \"a\"\nprefix = \"" + prefix + "\"\nkeys = [\"/\"]\n");
    ASSERT_TRUE(t.ok()) << prefix;
    ASSERT_TRUE((*t)->setVars().ok()) << prefix;
    const std::string& p = (*t)->Prefix;
    std::map<std::string, std::string> want;
    const auto asked = f.client->GetValues(AppendPrefix(p, {"/"}));
    ASSERT_TRUE(asked.ok());
    for (const auto& [k, v] : *asked) {
      std::string_view rest = k;
      if (rest.substr(0, p.size()) == p) rest.remove_prefix(p.size());
      want[util::JoinPath("/", rest)] = v;
    }
    std::map<std::string, std::string> got;
    if (auto root = (*t)->store->Get("/"); root.ok()) got["/"] = root->Value;
    for (const char* glob : {"/*", "/*/*", "/*/*/*"}) {
      const auto pairs = (*t)->store->GetAll(glob);
      ASSERT_TRUE(pairs.ok());
      for (const auto& kv : *pairs) got[kv.Key] = kv.Value;
    }
    EXPECT_EQ(got, want) << "prefix " << prefix;
  }
}

TEST(ParseUintBase0, PrefixesDecideTheBase) {
  struct Case {
    const char* text;
    uint64_t want;
    bool ok;
  } cases[] = {
      {"0644", 0644, true},  {"644", 644, true},       {"0x1A4", 0x1A4, true},
      {"0o755", 0755, true}, {"0b101", 5, true},       {"04755", 04755, true},
      {"0", 0, true},        {"1_000", 1000, true},    {"0x_1F", 0x1F, true},
      {"", 0, false},        {"abc", 0, false},        {"0x", 0, false},
      {"089", 0, false},     {"-1", 0, false},         {"+1", 0, false},
      {"1__0", 0, false},    {"4294967296", 0, false}, {"4294967295", 4294967295u, true},
  };
  for (const auto& c : cases) {
    auto v = ParseUintBase0(c.text, 32);
    EXPECT_EQ(v.ok(), c.ok) << c.text;
    if (c.ok && v.ok()) {
      EXPECT_EQ(*v, c.want) << c.text;
    }
  }
  EXPECT_EQ(ParseUintBase0("abc", 32).error().message(),
            "strconv.ParseUint: parsing \"abc\": invalid syntax");
  EXPECT_EQ(ParseUintBase0("4294967296", 32).error().message(),
            "strconv.ParseUint: parsing \"4294967296\": value out of range");
}

TEST(SetFileMode, FromModeTextDestinationOrDefault) {
  TempDir dir;
  TemplateResource t;
  t.Dest = dir.Join("dest");
  EXPECT_TRUE(t.setFileMode().ok());
  EXPECT_EQ(t.FileMode, 0644u);

  WriteFile(t.Dest, "x");
  ASSERT_EQ(chmod(t.Dest.c_str(), 04750), 0);
  EXPECT_TRUE(t.setFileMode().ok());
  EXPECT_EQ(t.FileMode, util::kModeSetuid | 0750);

  t.Mode = "0600";
  EXPECT_TRUE(t.setFileMode().ok());
  EXPECT_EQ(t.FileMode, 0600u);
  t.Mode = "rw";
  EXPECT_FALSE(t.setFileMode().ok());
}

TEST(NewTemplateResource, SrcMayNotLeaveTheTemplateDirectory) {
  TemplateFixture f;
  WriteFile(f.dir.Join("secret"), "s");
  WriteFile(f.config.TemplateDir + "/in.tmpl", "in");
  MakeDirs(f.config.TemplateDir + "/sub");
  // A link placed in the template directory is followed wherever it points.
  ASSERT_EQ(symlink(f.dir.Join("secret").c_str(), (f.config.TemplateDir + "/link.tmpl").c_str()),
            0);
  struct Case {
    const char* src;
    bool ok;
  } cases[] = {
      {"in.tmpl", true},
      {"/in.tmpl", true},
      {"sub/../in.tmpl", true},
      {"./sub/./../in.tmpl", true},
      {"link.tmpl", true},
      {"../secret", false},
      {"/../secret", false},
      {"sub/../../secret", false},
      {"..", false},
      {"../../../../etc/shadow", false},
  };
  for (const auto& c : cases) {
    auto t = f.Load(std::string("[template]\nsrc = \"") + c.src + "\"\ndest = \"" +
                    f.dir.Join("out") + "\"\n");
    EXPECT_EQ(t.ok(), c.ok) << c.src;
    if (!t.ok()) {
      EXPECT_NE(t.error().message().find("leaves the template directory"), std::string::npos)
          << t.error().message();
      EXPECT_NE(t.error().message().find("r.toml"), std::string::npos) << t.error().message();
    }
  }
}

TEST(NewTemplateResource, HugeOrDeeplyNestedFilesAreRefusedNotParsed) {
  TemplateFixture f;
  std::string header = "[template";
  for (int i = 0; i < 40000; ++i) header += ".a";
  header += "]\n";
  auto t = f.Load(header);
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().message().find("nested deeper than"), std::string::npos)
      << t.error().message().substr(0, 300);

  t = f.Load("[template]\nsrc = \"a\"\n#" + std::string(2 << 20, 'x') + "\n");
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().message().find("larger than"), std::string::npos);
}

}  // namespace
}  // namespace quillet::resource::template_
