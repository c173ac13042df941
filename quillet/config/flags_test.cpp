#include "config/flags.h"

#include <gtest/gtest.h>

namespace quillet::config {
namespace {

struct Bound {
  std::string str;
  bool flag = false;
  int64_t num = 0;
  std::vector<std::string> list;
};

FlagSet MakeFlags(Bound* b) {
  FlagSet f("prog");
  f.String(&b->str, "str", "def", "a text");
  f.Bool(&b->flag, "flag", false, "a flag");
  f.Int(&b->num, "num", 7, "a number");
  f.List(&b->list, "item", "repeatable");
  return f;
}

TEST(FlagSetTest, ParsesGoFlagSyntax) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string str;
    bool flag;
    int64_t num;
    std::vector<std::string> list;
    std::vector<std::string> rest;
  } cases[] = {
      {"defaults", {}, "def", false, 7, {}, {}},
      {"equals and blank", {"-str=a", "--num", "9"}, "a", false, 9, {}, {}},
      {"double dash value", {"--str", "-x"}, "-x", false, 7, {}, {}},
      {"bool alone", {"-flag"}, "def", true, 7, {}, {}},
      {"bool explicit", {"-flag=true", "-flag=0"}, "def", false, 7, {}, {}},
      {"bool takes no value",
       {"-flag", "false", "-str=a"},
       "def",
       true,
       7,
       {},
       {"false", "-str=a"}},
      {"list appends", {"-item", "a", "--item=b"}, "def", false, 7, {"a", "b"}, {}},
      {"stops at non-option", {"x", "-flag"}, "def", false, 7, {}, {"x", "-flag"}},
      {"stops after --", {"--", "-flag"}, "def", false, 7, {}, {"-flag"}},
      {"single dash is an argument", {"-", "-flag"}, "def", false, 7, {}, {"-", "-flag"}},
      {"hex and octal", {"-num", "0x1f"}, "def", false, 31, {}, {}},
      {"underscores", {"-num=1_000"}, "def", false, 1000, {}, {}},
      {"negative", {"-num=-5"}, "def", false, -5, {}, {}},
      {"leading zero is octal", {"-num=010"}, "def", false, 8, {}, {}},
      {"empty string value", {"-str="}, "", false, 7, {}, {}},
  };
  for (const auto& c : cases) {
    Bound b;
    FlagSet f = MakeFlags(&b);
    ASSERT_EQ(f.Parse(c.args), FlagSet::Outcome::kOk) << c.name << ": " << f.error();
    EXPECT_EQ(b.str, c.str) << c.name;
    EXPECT_EQ(b.flag, c.flag) << c.name;
    EXPECT_EQ(b.num, c.num) << c.name;
    EXPECT_EQ(b.list, c.list) << c.name;
    EXPECT_EQ(f.args(), c.rest) << c.name;
  }
}

TEST(FlagSetTest, ReportsErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-str"}, "flag needs an argument: -str"},
      {{"-num=abc"}, "invalid value \"abc\" for flag -num: parse error"},
      {{"-num=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -num: value out of range"},
      {{"-num=1__0"}, "invalid value \"1__0\" for flag -num: parse error"},
      {{"-flag=yes"}, "invalid boolean value \"yes\" for -flag: parse error"},
      {{"---str=a"}, "bad flag syntax: ---str=a"},
      {{"-=a"}, "bad flag syntax: -=a"},
  };
  for (const auto& c : cases) {
    Bound b;
    FlagSet f = MakeFlags(&b);
    EXPECT_EQ(f.Parse(c.args), FlagSet::Outcome::kError) << c.args[0];
    EXPECT_EQ(f.error(), c.error);
  }
}

TEST(FlagSetTest, HelpIsNotAnError) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    Bound b;
    FlagSet f = MakeFlags(&b);
    EXPECT_EQ(f.Parse({h}), FlagSet::Outcome::kHelp) << h;
  }
}

TEST(FlagSetTest, UsageListsEveryOptionWithDefaults) {
  Bound b;
  FlagSet f = MakeFlags(&b);
  EXPECT_EQ(f.Usage(),
            "Usage of prog:\n"
            "  -flag\n    \ta flag\n"
            "  -item value\n    \trepeatable\n"
            "  -num int\n    \ta number (default 7)\n"
            "  -str string\n    \ta text (default \"def\")\n");
}

}  // namespace
}  // namespace quillet::config
