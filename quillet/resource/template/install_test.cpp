#include "resource/template/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "process.h"
#include "resource/template/template_resource.h"
#include "template_resource_testing.h"

namespace quillet::resource::template_ {
namespace {

using testsupport::MakeDirs;
using testsupport::NobodyUid;
using testsupport::OpenDescriptors;
using testsupport::TempDir;
using testsupport::TemplateFixture;
using testsupport::WriteFile;

// Names in dir, hidden ones (staged files) included.
std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Process, InstallsOrRefusesAndLeavesNothingBehind) {
  TemplateFixture f;
  f.client->values = {{"/app/port", "8080"}};
  const std::string out = f.dir.Join("out");
  MakeDirs(out);
  const std::string dest = out + "/app.conf";
  const std::string reloaded = f.dir.Join("reloaded");
  struct Case {
    const char* name;
    const char* tmpl;
    std::string checkCmd;
    const char* error;     // part of the error; "" for success
    const char* contents;  // of dest afterwards; "" for none
  } cases[] = {
      {"installed", "port={{getv \"/app/port\"}}\n", "", "", "port=8080\n"},
      {"render fails midway", "port={{getv \"/app/missing\"}}\n", "",
       "key does not exist: /app/missing", ""},
      {"check passes", "port={{getv \"/app/port\"}}\n", "grep -q port=8080 {{.src}}", "",
       "port=8080\n"},
      {"check fails", "port={{getv \"/app/port\"}}\n", "grep -q nothing {{.src}}",
       "Config check failed: exit status 1", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dest);
    std::filesystem::remove(reloaded);
    WriteFile(f.dir.Join("templates/app.tmpl"), c.tmpl);
    std::string body = "[template]\nsrc = \"app.tmpl\"\ndest = \"" + dest +
                       "\"\nkeys = [\"/app\"]\nreload_cmd = \"touch " + reloaded + "\"\n";
    if (!c.checkCmd.empty()) body += "check_cmd = \"" + c.checkCmd + "\"\n";
    auto t = f.Load(body);
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().message();

    const size_t before = OpenDescriptors();
    Error err = (*t)->process();
    EXPECT_EQ(OpenDescriptors(), before) << c.name;
    if (*c.error == '\0') {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    } else {
      EXPECT_NE(err.message().find(c.error), std::string::npos) << c.name << ": " << err.message();
    }
    const bool installed = *c.contents != '\0';
    EXPECT_EQ(testsupport::ReadFile(dest), c.contents) << c.name;
    EXPECT_EQ(testsupport::FileExists(reloaded), installed) << c.name;
    // No staged file is left beside the destination either way.
    EXPECT_EQ(DirNames(out),
              installed ? std::vector<std::string>{"app.conf"} : std::vector<std::string>{})
        << c.name;
  }
}

// The staged file gets the resource's owner and mode: the mode text, or
// the destination's own mode, special bits included. So the destination
// keeps them, and the next pass finds it in sync.
TEST(Process, ModeAndOwnerReachTheDestinationAndStayInSync) {
  TemplateFixture f;
  f.client->values = {{"/app/port", "8080"}};
  WriteFile(f.dir.Join("templates/app.tmpl"), "port={{getv \"/app/port\"}}\n");
  const std::string dest = f.dir.Join("app.conf");
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* mode;  // the resource's mode text; "" for none
    mode_t existing;   // the destination's mode before the pass; 0 for no file
    mode_t want;
    bool other_owner;  // owned by nobody (needs root)
  } cases[] = {
      {"0640", 0, 0640, false},     {"", 0, 0644, false},      {"", 0600, 0600, false},
      {"", 04755, 04755, false},    {"", 02750, 02750, false}, {"", 01777, 01777, false},
      {"0600", 04755, 0600, false}, {"", 06755, 06755, true},  {"0640", 0, 0640, true},
  };
  for (const auto& c : cases) {
    if (c.other_owner && !root) continue;
    const std::string name = std::string(c.mode) + "/" + std::to_string(c.existing);
    std::filesystem::remove(dest);
    if (c.existing != 0) {
      WriteFile(dest, "old\n");
      ASSERT_EQ(::chmod(dest.c_str(), c.existing), 0);
    }
    std::string body =
        "[template]\nsrc = \"app.tmpl\"\ndest = \"" + dest + "\"\nkeys = [\"/app\"]\n";
    if (*c.mode != '\0') body += "mode = \"" + std::string(c.mode) + "\"\n";
    if (c.other_owner) body += "uid = " + std::to_string(NobodyUid()) + "\n";
    auto t = f.Load(body);
    ASSERT_TRUE(t.ok()) << name << ": " << t.error().message();
    Error err = (*t)->process();
    ASSERT_TRUE(err.ok()) << name << ": " << err.message();
    EXPECT_TRUE((*t)->updated) << name;
    struct stat st;
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << name;
    EXPECT_EQ(st.st_uid, c.other_owner ? NobodyUid() : ::geteuid()) << name;
    err = (*t)->process();
    ASSERT_TRUE(err.ok()) << name << ": " << err.message();
    EXPECT_FALSE((*t)->updated) << name << ": the second pass installed again";
  }
}

TEST(IsConfigChanged, ComparesOwnerGroupModeAndContent) {
  TempDir dir;
  const std::string a = dir.Join("a"), b = dir.Join("b");
  WriteFile(a, "same");
  WriteFile(b, "same");
  chmod(a.c_str(), 0644);
  chmod(b.c_str(), 0644);
  EXPECT_FALSE(IsConfigChanged(a, b).value());
  chmod(b.c_str(), 0600);
  EXPECT_TRUE(IsConfigChanged(a, b).value());
  chmod(b.c_str(), 0644);
  WriteFile(b, "other");
  EXPECT_TRUE(IsConfigChanged(a, b).value());
  EXPECT_TRUE(IsConfigChanged(a, dir.Join("missing")).value());
  if (geteuid() == 0) {
    WriteFile(b, "same");
    ASSERT_EQ(chown(b.c_str(), NobodyUid(), static_cast<gid_t>(-1)), 0);
    EXPECT_TRUE(IsConfigChanged(a, b).value());
  }
}

}  // namespace
}  // namespace quillet::resource::template_
