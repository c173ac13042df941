/*
 * Tests the comparison alone, then whole passes of a resource over a real directory. The first two
 * tests drive RenderMatch by hand against files written with a known owner and mode. The rest use
 * PassFixture, whose template and values are in place before a resource is loaded, and run
 * process() repeatedly while changing a value, the destination or the template between passes.
 */
#include "resource/template/render_match.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "process.h"
#include "resource/template/template_resource.h"
#include "template_resource_testing.h"
#include "util/fileinfo.h"

namespace quillet::resource::template_ {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::TemplateFixture;
using testsupport::WriteFile;

std::string Md5(const std::string& text) {
  util::Md5Stream md5;
  md5.Update(text);
  return md5.HexDigest();
}

TEST(RenderMatch, ComparesPiecesWithTheDestination) {
  // At 65536 bytes a read, 200000 bytes take at least four reads. The split at 70000 falls past
  // the first buffer, and the changed byte at 150000 lies in the third (131072 to 196607).
  const std::string big(200000, 'x');
  struct Case {
    const char* name;
    std::string dest;
    std::vector<std::string> pieces;
    bool same;
  } cases[] = {
      {"equal", "abc\ndef\n", {"abc\n", "def\n"}, true},
      {"both empty", "", {}, true},
      {"empty pieces", "ab", {"", "a", "", "b"}, true},
      {"shorter", "abc\ndef\n", {"abc\n"}, false},
      {"longer", "abc", {"abc", "d"}, false},
      {"differs", "abc", {"abd"}, false},
      {"across reads", big, {big.substr(0, 70000), big.substr(70000)}, true},
      {"differs after a read", big, {big.substr(0, 150000) + "y" + big.substr(150001)}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string dest = dir.Join("dest");
    WriteFile(dest, c.dest);
    ASSERT_EQ(chmod(dest.c_str(), 0640), 0);
    RenderMatch match;
    ASSERT_TRUE(match.Open(dest, ::geteuid(), ::getegid(), 0640)) << c.name;
    bool failed = false;
    // The short circuit stops writing after the first failure, as an execution would.
    for (const auto& piece : c.pieces) failed = failed || !match.Write(piece).ok();
    EXPECT_EQ(match.differs(), failed) << c.name;
    // A rendering that is too short fails no Write, so only Same can tell it: "abc\n" matches 4 of
    // 8 bytes and the rest is still in the buffer. For "both empty" no Write happens at all, and
    // Same meets the end of the file at once.
    EXPECT_EQ(!failed && match.Same(), c.same) << c.name;
    if (c.same) {
      const util::FileInfo info = match.Info();
      EXPECT_EQ(info.Md5, Md5(c.dest)) << c.name;
      EXPECT_EQ(info.Mode, 0640u) << c.name;
      EXPECT_EQ(match.bytes(), c.dest.size()) << c.name;
      EXPECT_EQ(match.blank(), c.dest.find_first_not_of(" \t\n") == std::string::npos) << c.name;
    }
  }
}

// Each refused Open departs from the file in one respect only, so the final successful one shows
// that the other arguments were right.
TEST(RenderMatch, OnlyARegularFileWithTheStagedOwnerAndMode) {
  TempDir dir;
  const std::string dest = dir.Join("dest");
  RenderMatch missing;
  EXPECT_FALSE(missing.Open(dest, ::geteuid(), ::getegid(), 0644));
  WriteFile(dest, "x");
  ASSERT_EQ(chmod(dest.c_str(), 0644), 0);
  RenderMatch mode, uid, gid, directory, ok;
  EXPECT_FALSE(mode.Open(dest, ::geteuid(), ::getegid(), 0600));
  EXPECT_FALSE(uid.Open(dest, ::geteuid() + 1, ::getegid(), 0644));
  EXPECT_FALSE(gid.Open(dest, ::geteuid(), ::getegid() + 1, 0644));
  // The directory is refused as no regular file, whatever its mode is.
  EXPECT_FALSE(directory.Open(dir.path(), ::geteuid(), ::getegid(), 0755));
  EXPECT_TRUE(ok.Open(dest, ::geteuid(), ::getegid(), 0644));
}

// The names in dir.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

struct PassFixture : TemplateFixture {
  // Built from dir, a member of the base, which is constructed before this one.
  std::string out = dir.Join("out");
  PassFixture() {
    testsupport::MakeDirs(out);
    client->values = {{"/app/name", "alpha"}};
    WriteFile(dir.Join("templates/app.tmpl"), "name = {{getv \"/app/name\"}}\n");
  }
  // The mode is written out in the resource so that the tests can change the file's mode and
  // expect 0640 back. The lines in extra land in the same [template] table.
  std::unique_ptr<TemplateResource> Resource(const std::string& extra = "") {
    auto t = Load("[template]\nsrc = \"app.tmpl\"\ndest = \"" + out +
                  "/app.conf\"\nkeys = [\"/app\"]\nmode = \"0640\"\n" + extra);
    EXPECT_TRUE(t.ok()) << t.error().message();
    // Null after a failed load; the expectation above has then already reported the error.
    return t.ok() ? std::move(*t) : nullptr;
  }
};

// The first pass installs the file and the second must leave it alone. After that, one thing at a
// time is made to differ, and each time the pass has to install again.
TEST(NoChangePass, MakesNoStagedFileAndChangesNothing) {
  PassFixture f;
  auto t = f.Resource();
  ASSERT_TRUE(t->process().ok());
  EXPECT_TRUE(t->updated);
  const std::string dest = f.out + "/app.conf";
  EXPECT_EQ(ReadFile(dest), "name = alpha\n");
  struct stat before {};
  ASSERT_EQ(stat(dest.c_str(), &before), 0);

  // In sync: no staged file is made, and the file is left as it was.
  ASSERT_TRUE(t->setVars().ok());
  // The values are read just before, since the rendering needs them. Calling the two steps
  // directly lets the test look at the staging fields.
  ASSERT_TRUE(t->createStageFile().ok());
  EXPECT_EQ(t->StageFile, "");
  EXPECT_EQ(t->StageInfo.Md5, Md5("name = alpha\n"));
  // "name = alpha" is 12 bytes and the newline makes 13.
  EXPECT_EQ(t->StageBytes, 13u);
  EXPECT_EQ(Entries(f.out), std::set<std::string>{"app.conf"});
  ASSERT_TRUE(t->process().ok());
  EXPECT_FALSE(t->updated);
  struct stat after {};
  ASSERT_EQ(stat(dest.c_str(), &after), 0);
  // The same inode shows that no new file was put in the old one's place.
  EXPECT_EQ(after.st_ino, before.st_ino);

  // A value, a byte of the file or its mode that differs is installed.
  f.client->values["/app/name"] = "beta";
  ASSERT_TRUE(t->process().ok());
  EXPECT_TRUE(t->updated);
  EXPECT_EQ(ReadFile(dest), "name = beta\n");
  // "betb" is as long as "beta", so the sizes agree and only the comparison of bytes can find the
  // change.
  WriteFile(dest, "name = betb\n");
  // Sets the mode the resource wants, which leaves the contents as the only difference.
  ASSERT_EQ(chmod(dest.c_str(), 0640), 0);
  ASSERT_TRUE(t->process().ok());
  EXPECT_TRUE(t->updated);
  EXPECT_EQ(ReadFile(dest), "name = beta\n");
  ASSERT_EQ(chmod(dest.c_str(), 0600), 0);
  ASSERT_TRUE(t->process().ok());
  EXPECT_TRUE(t->updated);
  ASSERT_EQ(stat(dest.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(f.out), std::set<std::string>{"app.conf"});
}

// With KeepStageFile set, even a pass that finds nothing to change leaves its staged file behind.
TEST(NoChangePass, KeepStageFileStillMakesOne) {
  PassFixture f;
  f.config.KeepStageFile = true;
  auto t = f.Resource();
  ASSERT_TRUE(t->process().ok());
  ASSERT_TRUE(t->process().ok());
  EXPECT_FALSE(t->updated);
  EXPECT_EQ(Entries(f.out).size(), 2u);  // app.conf and the staged file of the second pass
}

// A parsed template may be reused between passes and resources, but neither an old text nor
// another resource's values may come with it.
TEST(TemplateCache, ReparsesAChangedFileAndServesEachResourcesOwnStore) {
  PassFixture f;
  auto t = f.Resource();
  ASSERT_TRUE(t->process().ok());
  EXPECT_EQ(ReadFile(f.out + "/app.conf"), "name = alpha\n");

  // Another resource over the same file, with values of its own.
  TemplateFixture g;
  g.client->values = {{"/app/name", "gamma"}};
  // Both fixtures now name the same template file, while g keeps a client of its own, so "alpha"
  // in the output would betray a shared store.
  g.config.TemplateDir = f.config.TemplateDir;
  auto u = g.Load("[template]\nsrc = \"app.tmpl\"\ndest = \"" + f.out +
                  "/other.conf\"\nkeys = [\"/app\"]\n");
  ASSERT_TRUE(u.ok()) << u.error().message();
  ASSERT_TRUE((*u)->process().ok());
  EXPECT_EQ(ReadFile(f.out + "/other.conf"), "name = gamma\n");

  // A new text (a new size) is read again; so is one of the same size.
  WriteFile(f.dir.Join("templates/app.tmpl"), "n={{getv \"/app/name\"}}\n");
  ASSERT_TRUE(t->process().ok());
  EXPECT_EQ(ReadFile(f.out + "/app.conf"), "n=alpha\n");
  const std::string tmpl = f.dir.Join("templates/app.tmpl");
  WriteFile(tmpl, "m={{getv \"/app/name\"}}\n");
  // "n=" and "m=" texts have equal sizes, so the time has to tell them apart. UTIME_OMIT leaves
  // the access time as it is, and the modification time becomes one second after the epoch.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};  // a different modification time
  ASSERT_EQ(utimensat(AT_FDCWD, tmpl.c_str(), times, 0), 0);
  ASSERT_TRUE(t->process().ok());
  EXPECT_EQ(ReadFile(f.out + "/app.conf"), "m=alpha\n");

  // A parse error is reported on every pass, and the fixed file is used.
  WriteFile(tmpl, "{{getv}");
  // Asked twice, so that a failure on the first pass cannot turn into silence or an old template
  // on the second.
  EXPECT_NE(t->process().message().find("Unable to process template"), std::string::npos);
  EXPECT_NE(t->process().message().find("Unable to process template"), std::string::npos);
  WriteFile(tmpl, "fixed {{getv \"/app/name\"}}\n");
  ASSERT_TRUE(t->process().ok());
  EXPECT_EQ(ReadFile(f.out + "/app.conf"), "fixed alpha\n");
}

}  // namespace
}  // namespace quillet::resource::template_
