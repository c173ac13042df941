// Seeing a change before it lands: -diff's output and exit statuses over
// the file backend and the Vault double (whose values are never shown),
// -render of one resource, and the messages of a missing destination
// directory, a decimal mode and a settings file that is not there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon_fixture.h"
#include "process.h"
#include "vault_double.h"

namespace quillet_e2e {
namespace {

using testsupport::ReadFile;

// Holds a daemon directory with one resource, app.toml, over a template of seven lines. The tests
// compare complete outputs, and they share the exit statuses of -diff: 3 when something would
// change or did, 0 when nothing does, 1 on an error.
class PreviewTest : public ::testing::Test {
 protected:
  PreviewTest() {
    d.Data("values.yaml", "app:\n  name: shop\n  port: \"80\"\n");
    // Only the first two lines depend on data. The fixed ones after them are enough for a diff
    // with three lines of context to leave some out.
    d.Template("app.tmpl",
               "name {{getv \"/app/name\"}}\nport {{getv \"/app/port\"}}\nl3\nl4\nl5\nl6\nl7\n");
    Resource("app.toml", "app.conf");
  }
  // Calling this again with the same file name replaces the earlier resource, which is how tests
  // vary the one from the constructor. The extra text comes last and so still belongs to the
  // [template] table. The explicit mode makes a destination with other permissions count as
  // changed.
  void Resource(const std::string& file, const std::string& dest, const std::string& extra = "") {
    d.Resource(file, "[template]\nsrc = \"app.tmpl\"\ndest = \"" + d.out(dest) +
                         "\"\nkeys = [\"/app\"]\nmode = \"0644\"\n" + extra);
  }
  // Must match the template and data of the constructor line by line. It gives 33 bytes for "shop"
  // and 32 for "old", sizes that the test of a sensitive resource relies on.
  std::string Rendered(const std::string& name = "shop") const {
    return "name " + name + "\nport 80\nl3\nl4\nl5\nl6\nl7\n";
  }
  testsupport::RunResult Diff(std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), {"-noop", "-diff"});
    return d.Once(extra);
  }

  DaemonDir d;
};

TEST_F(PreviewTest, NewFileIsDiffedAgainstDevNull) {
  auto r = Diff();
  EXPECT_EQ(r.exit_code, 3) << r.err;
  const std::string dest = d.out("app.conf");
  // The old side is empty, hence -0,0, and all seven lines are additions, hence +1,7.
  EXPECT_EQ(r.out, "--- /dev/null\n+++ " + dest +
                       "\n@@ -0,0 +1,7 @@\n+name shop\n+port 80\n+l3\n+l4\n+l5\n+l6\n+l7\n");
  EXPECT_FALSE(Stat(dest).exists) << "-noop installed the file";
  // The diff comes after the log line of the destination.
  EXPECT_NE(r.err.find("Noop mode enabled. " + dest + " will not be modified"), std::string::npos);
}

TEST_F(PreviewTest, ChangedContentIsAUnifiedDiffWithThreeLinesOfContext) {
  const std::string dest = d.out("app.conf");
  // The old file differs in its name line only and gets the resource's own mode, so the content is
  // the sole change to report.
  testsupport::WriteFile(dest, Rendered("old"));
  ::chmod(dest.c_str(), 0644);
  auto r = Diff();
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out, "--- " + dest + "\n+++ " + dest +
                       "\n@@ -1,4 +1,4 @@\n-name old\n+name shop\n port 80\n l3\n l4\n");
  EXPECT_EQ(ReadFile(dest), Rendered("old"));

  // With -onetime the diff is shown and the file installed; the status
  // still says that something changed.
  auto once = d.Once({"-diff"});
  EXPECT_EQ(once.exit_code, 3) << once.err;
  EXPECT_EQ(once.out, r.out);
  EXPECT_EQ(ReadFile(dest), Rendered());
}

TEST_F(PreviewTest, NothingToChangeIsStatusZeroAndNoOutput) {
  // Installs the file first, so that the diff after it finds content and mode in sync.
  ASSERT_EQ(d.Once().exit_code, 0);
  auto r = Diff();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Without -diff a run that changes something keeps status 0.
  d.Data("values.yaml", "app:\n  name: other\n  port: \"80\"\n");
  EXPECT_EQ(d.Once({"-noop"}).exit_code, 0);
}

TEST_F(PreviewTest, ModeOnlyChangeIsAHeaderLine) {
  const std::string dest = d.out("app.conf");
  // The content is already right; the 0600 set next is the only difference from the resource's
  // 0644.
  testsupport::WriteFile(dest, Rendered());
  ::chmod(dest.c_str(), 0600);
  auto r = Diff();
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out, dest + ": mode -rw------- \u2192 -rw-r--r--\n");
}

TEST_F(PreviewTest, ASensitiveResourceShowsOnlySizes) {
  Resource("app.toml", "app.conf", "sensitive = true\n");
  const std::string dest = d.out("app.conf");
  testsupport::WriteFile(dest, Rendered("old"));
  ::chmod(dest.c_str(), 0644);
  auto r = Diff();
  EXPECT_EQ(r.exit_code, 3) << r.err;
  // The old file has 9 bytes for "name old" with its newline, 8 for the port line and 15 for the
  // rest, 32 in all; "shop" is one letter longer, which makes 33.
  EXPECT_EQ(r.out, dest + ": content differs (32 \u2192 33 bytes)\n");
}

TEST_F(PreviewTest, AnErrorIsStatusOne) {
  // The key isn't in the data, so getv fails and there is no rendering to compare.
  d.Template("app.tmpl", "{{getv \"/app/missing\"}}\n");
  auto r = Diff();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  // -diff alone would change nothing and show nothing: refused.
  auto alone = testsupport::Run(d.Args({"-diff"}));
  EXPECT_EQ(alone.exit_code, 1);
  EXPECT_NE(alone.err.find("-diff needs -noop or -onetime"), std::string::npos) << alone.err;
}

TEST(PreviewVaultTest, VaultValuesAreNeverShown) {
  testdoubles::VaultDouble vault;
  vault.EnableAppRole("approle", "role-7", "SECRETID-never-logged");
  vault.MountKV("secret", 1);
  // The secret carries a marker text of its own, so the search of the log below can't match
  // anything else.
  vault.PutSecret("secret", "app/db", R"({"password":"PASSWORD-never-shown"})");
  DaemonDir d;
  d.Template("db.tmpl", "password={{getv \"/secret/app/db/password\"}}\n");
  d.Resource("db.toml", "[template]\nsrc = \"db.tmpl\"\ndest = \"" + d.out("db.conf") +
                            "\"\nkeys = [\"/secret/app\"]\n");
  testsupport::WriteFile(d.out("db.conf"), "password=old\n");
  auto r = d.Once({"-noop", "-diff", "-backend=vault", "-node=" + vault.url(),
                   "-auth-type=app-role", "-role-id=role-7", "-secret-id=SECRETID-never-logged"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  // The resource doesn't set sensitive, yet only sizes appear, because the values come from Vault.
  // "password=old" with its newline is 13 bytes; the 20 letters of the secret in place of "old"
  // make 30.
  EXPECT_EQ(r.out, d.out("db.conf") + ": content differs (13 \u2192 30 bytes)\n");
  EXPECT_EQ(r.err.find("never-shown"), std::string::npos) << r.err;
  // The same through the client that counts requests for the metrics.
  auto counted =
      d.Once({"-noop", "-diff", "-backend=vault", "-node=" + vault.url(), "-auth-type=app-role",
              "-role-id=role-7", "-secret-id=SECRETID-never-logged", "-metrics-addr=127.0.0.1:0"});
  EXPECT_EQ(counted.exit_code, 3) << counted.err;
  EXPECT_EQ(counted.out, r.out);
}

TEST_F(PreviewTest, RenderPrintsOneResourceAndTouchesNothing) {
  d.Resource("app.toml", "[template]\nsrc = \"app.tmpl\"\ndest = \"" + d.out("app.conf") +
                             "\"\nkeys = [\"/app\"]\nreload_cmd = \"touch " + d.out("reloaded") +
                             "\"\n");
  // A resource can be named by its file name without the extension, by its file name or by its
  // full path; all three must print the same text.
  for (const std::string& name :
       {std::string("app"), std::string("app.toml"), d.conf_d() + "/app.toml"}) {
    auto r = testsupport::Run(d.Args({"-render", name}));
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    EXPECT_EQ(r.out, Rendered()) << name;
  }
  EXPECT_FALSE(Stat(d.out("app.conf")).exists);
  // The reload command would have created this file, so its absence shows that no command ran.
  EXPECT_FALSE(Stat(d.out("reloaded")).exists);
  EXPECT_TRUE(d.StagedFiles().empty());

  // A bare name gets .toml added and is looked up in the resource directory, as the message shows.
  auto missing = testsupport::Run(d.Args({"-render", "nope"}));
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("-render nope: no resource file " + d.conf_d() + "/nope.toml"),
            std::string::npos)
      << missing.err;
  d.Template("app.tmpl", "{{getv \"/app/missing\"}}\n");
  auto failed = testsupport::Run(d.Args({"-render", "app"}));
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("key does not exist"), std::string::npos) << failed.err;
}

TEST_F(PreviewTest, DestinationDirectoriesAreCreatedWhenAsked) {
  // Neither deep nor deep/er exists. Without create_dest_dirs the run must fail and name the
  // directory that is missing.
  Resource("app.toml", "deep/er/app.conf");
  auto r = d.Once();
  EXPECT_EQ(r.exit_code, 1);
  const std::string dest = d.out("deep/er/app.conf");
  EXPECT_NE(
      r.err.find("cannot stage " + dest + ": directory " + d.out("deep/er") + " does not exist"),
      std::string::npos)
      << r.err;

  Resource("app.toml", "deep/er/app.conf", "create_dest_dirs = true\ndest_dir_mode = \"0750\"\n");
  // A dry run creates nothing, yet shows the new file.
  auto dry = d.Once({"-noop", "-diff"});
  EXPECT_EQ(dry.exit_code, 3) << dry.err;
  // Only the two header lines are compared, up to where the first hunk begins; the hunk itself is
  // covered by the test of a new file.
  EXPECT_EQ(dry.out.substr(0, dry.out.find("@@")), "--- /dev/null\n+++ " + dest + "\n");
  EXPECT_FALSE(Stat(d.out("deep")).exists);
  EXPECT_TRUE(d.StagedFiles().empty());

  r = d.Once();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(dest), Rendered());
  // The mode applies to both directories the run created, not just to the innermost one.
  EXPECT_EQ(Stat(d.out("deep")).perm, 0750u);
  EXPECT_EQ(Stat(d.out("deep/er")).perm, 0750u);
}

TEST_F(PreviewTest, MessagesOfTheConfiguration) {
  Resource("app.toml", "app.conf");
  d.Resource("app.toml", "[template]\nsrc = \"app.tmpl\"\ndest = \"" + d.out("app.conf") +
                             "\"\nkeys = [\"/app\"]\nmode = \"644\"\n");
  // Without a leading zero the text is read as decimal: 644 = 512 + 128 + 4, which is 01204 in
  // octal. That lets the owner write and others read, far from the intended rw-r--r--.
  const std::string warning =
      "mode \"644\" is decimal 644 = 01204 (-w----r--); write \"0644\" for rw-r--r--";
  auto check = testsupport::Run(d.Args({"-check-config"}));
  // -check-config treats the suspicious mode as a failure and prints it to standard output, while
  // the ordinary run below only logs a warning and still succeeds.
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.out.find(d.conf_d() + "/app.toml: " + warning), std::string::npos) << check.out;
  auto run = d.Once();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("WARNING " + d.conf_d() + "/app.toml: " + warning), std::string::npos)
      << run.err;
  // The settings file was named (-config-file) but is not there.
  EXPECT_NE(run.err.find("WARNING config file " + d.path("none.toml") +
                         " does not exist; using the defaults"),
            std::string::npos)
      << run.err;
}

TEST_F(PreviewTest, KeysWithoutValuesAreAWarning) {
  // The template reads no key, so rendering succeeds and the empty lookup is the only thing left
  // to report.
  d.Template("app.tmpl", "static\n");
  d.Resource("app.toml", "[template]\nsrc = \"app.tmpl\"\ndest = \"" + d.out("app.conf") +
                             "\"\nprefix = \"/none\"\nkeys = [\"/a\", \"/b\"]\n");
  auto r = d.Once();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The data has nothing under /none. Both keys must share one warning, so the count is exactly 1,
  // not one for each key.
  EXPECT_EQ(Count(r.err, "WARNING " + d.conf_d() +
                             "/app.toml: keys [\"/a\" \"/b\"] under prefix \"/none\" returned no "
                             "value"),
            1u)
      << r.err;
}

}  // namespace
}  // namespace quillet_e2e
