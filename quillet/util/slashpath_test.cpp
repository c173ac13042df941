/*
 * Checks IsCleanPath against both a hand-written table and CleanPath's own output, so that a
 * change of rules in only one of the two functions shows up. The table holds the known edge cases,
 * and the random test adds short mixes of dots and slashes.
 */
#include "util/slashpath.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quillet::util {
namespace {

TEST(IsCleanPathTest, Cases) {
  struct Case {
    const char* path;
    bool clean;
  };
  const Case cases[] = {
      {"/", true},        {".", true},       {"", false},    {"/a", true},      {"/a/b", true},
      {"a/b", true},      {"..", true},      {"../a", true}, {"../../a", true}, {"/..", false},
      {"/a/..", false},   {"a/../b", false}, {"/a/", false}, {"//a", false},    {"/a//b", false},
      {"/./a", false},    {"./a", false},    {"a/.", false}, {"/a/.b", true},   {"/a/..b", true},
      {"/a/b..", true},   {"...", true},     {"/...", true}, {"a/..", false},   {"../..", true},
      {"../a/..", false}, {"/a b/c", true},  {"//", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCleanPath(c.path), c.clean) << c.path;
    EXPECT_EQ(IsCleanPath(c.path), CleanPath(c.path) == c.path) << c.path;
  }
}

// Against the definition, on random paths over the characters that matter.
TEST(IsCleanPathTest, AgreesWithCleanPath) {
  // The fixed seed gives the same paths on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Dots and slashes are listed twice to make each come up about two times in five.
  const char alphabet[] = {'/', '.', 'a', '.', '/'};
  for (int n = 0; n < 200000; ++n) {
    std::string p(rng() % 9, ' ');
    for (char& c : p) c = alphabet[rng() % sizeof alphabet];
    ASSERT_EQ(IsCleanPath(p), CleanPath(p) == p) << "\"" << p << "\"";
  }
}

}  // namespace
}  // namespace quillet::util
