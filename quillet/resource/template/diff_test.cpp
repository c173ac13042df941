/*
 * Checks the line diff and the change text built on it in three ways: fixed texts against exact
 * hunks, random texts by applying the hunks with patch(1), and files on disk for the full message.
 * The tests share no state; those that need files make their own temporary directory. The random
 * test needs /usr/bin/patch on the machine.
 */
#include "resource/template/diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "process.h"

namespace quillet::resource::template_ {
namespace {

std::string Seq(int from, int to, int replaced = 0, const char* with = "") {
  std::string out;
  for (int i = from; i <= to; ++i)
    out += (i == replaced ? std::string(with) : std::to_string(i)) + "\n";
  return out;
}

// Expectations as GNU diff -u writes them (its header lines left out).
TEST(UnifiedHunks, MatchesDiffU) {
  struct Case {
    const char* name;
    std::string old_text, new_text, want;
  };
  const std::vector<Case> cases = {
      {"equal texts", "a\nb\n", "a\nb\n", ""},
      {"both empty", "", "", ""},
      {"one line changed, three lines of context", Seq(1, 12), Seq(1, 12, 6, "six"),
       "@@ -3,7 +3,7 @@\n 3\n 4\n 5\n-6\n+six\n 7\n 8\n 9\n"},
      {"changes far apart are two hunks", Seq(1, 20),
       Seq(1, 20, 2, "two").replace(Seq(1, 20, 2, "two").find("\n18\n") + 1, 2, "eighteen"),
       "@@ -1,5 +1,5 @@\n 1\n-2\n+two\n 3\n 4\n 5\n"
       "@@ -15,6 +15,6 @@\n 15\n 16\n 17\n-18\n+eighteen\n 19\n 20\n"},
      {"six equal lines between changes join them", Seq(1, 20),
       Seq(1, 20, 2, "two").replace(Seq(1, 20, 2, "two").find("\n9\n") + 1, 1, "nine"),
       "@@ -1,12 +1,12 @@\n 1\n-2\n+two\n 3\n 4\n 5\n 6\n 7\n 8\n-9\n+nine\n 10\n 11\n 12\n"},
      {"no newline at the end", "a\nb", "a\nc",
       "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n"},
      {"a one-line range has no count", "x\n", "y\n", "@@ -1 +1 @@\n-x\n+y\n"},
      {"everything deleted", "a\nb\n", "", "@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"everything new", "", "a\nb\n", "@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"a newline added at the end", "a", "a\n",
       "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n"},
  };
  for (const Case& c : cases) {
    auto got = UnifiedHunks(c.old_text, c.new_text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(UnifiedHunks, MoreEditsThanTheBoundAreRefused) {
  // Ten deletions and ten insertions make 20 edits, over the bound of 5. The later call changes
  // one line, which costs one deletion and one insertion and so just fits its bound of 2.
  auto got = UnifiedHunks(Seq(1, 10), Seq(11, 20), 3, /*max_edits=*/5);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "more than 5 lines differ");
  // The lines in common at both ends do not count.
  EXPECT_TRUE(UnifiedHunks(Seq(1, 1000), Seq(1, 1000, 500, "x"), 3, 2).ok());
}

// Random texts: patch(1) applies every diff to the old text to give the
// new one exactly.
TEST(UnifiedHunks, PatchTurnsOldIntoNew) {
  testsupport::TempDir dir;
  // The fixed seed gives the same texts on every run, so the round number in a failure is enough
  // to find the case again.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    // Up to 29 lines drawn from four letters: lines repeat often, so the search has many possible
    // matches to choose from. About one text in four ends without a newline, which brings in the
    // marker line for that.
    auto text = [&] {
      std::string out;
      const int lines = static_cast<int>(rng() % 30);
      for (int i = 0; i < lines; ++i)
        out += std::string(1, static_cast<char>('a' + rng() % 4)) + "\n";
      if (rng() % 4 == 0) out += "tail";
      return out;
    };
    const std::string old_text = text(), new_text = text();
    auto hunks = UnifiedHunks(old_text, new_text);
    // Two texts of at most 30 lines need at most 60 edits, far below the default bound, so a
    // refusal here is a failure.
    ASSERT_TRUE(hunks.ok());
    testsupport::WriteFile(dir.Join("f"), old_text);
    // UnifiedHunks returns only the hunks; the two file header lines are added for patch.
    testsupport::WriteFile(dir.Join("p"), "--- f\n+++ f\n" + *hunks);
    auto r = testsupport::Run({"/usr/bin/patch", "-s", "-f", dir.Join("f"), dir.Join("p")});
    ASSERT_EQ(r.exit_code, 0) << "round " << round << ":\n" << *hunks << r.out << r.err;
    EXPECT_EQ(testsupport::ReadFile(dir.Join("f")), new_text) << "round " << round;
  }
}

TEST(DescribeChange, HeaderSizesAndBounds) {
  testsupport::TempDir dir;
  const std::string dest = dir.Join("dest"), staged = dir.Join(".dest1");
  testsupport::WriteFile(dest, "old\n");
  testsupport::WriteFile(staged, "new!\n");
  DestinationChange c;
  c.dest = dest;
  c.staged = staged;
  c.exists = true;
  // These values are invented and need not match the files: DescribeChange compares the fields as
  // given and takes only sizes and contents from the paths.
  c.before = {0, 0, 0644, "a"};
  c.after = {1000, 50, 0600, "b"};
  EXPECT_EQ(DescribeChange(c), dest +
                                   ": owner 0 \u2192 1000, group 0 \u2192 50, mode -rw-r--r-- "
                                   "\u2192 -rw-------\n--- " +
                                   dest + "\n+++ " + dest + "\n@@ -1 +1 @@\n-old\n+new!\n");
  c.redact = true;
  c.after = c.before;
  c.after.Md5 = "b";
  EXPECT_EQ(DescribeChange(c), dest + ": content differs (4 \u2192 5 bytes)\n");
  // Equal MD5 fields end the description before either file is looked at, so the result is empty
  // although the files still differ.
  c.after.Md5 = "a";
  EXPECT_EQ(DescribeChange(c), "");
  c.redact = false;
  c.after.Md5 = "b";
  // One byte over the limit is enough for the sizes to replace the diff.
  testsupport::WriteFile(staged, std::string(kMaxDiffBytes + 1, 'x'));
  EXPECT_EQ(DescribeChange(c), dest + ": content differs (4 \u2192 " +
                                   std::to_string(kMaxDiffBytes + 1) +
                                   " bytes, too large to show)\n");
}

}  // namespace
}  // namespace quillet::resource::template_
