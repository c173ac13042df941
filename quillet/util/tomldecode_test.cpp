#include "util/tomldecode.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace quillet::util::tomldecode {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TomlDecode, DeepDocumentsAreRefusedBeforeParsing) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"dotted table header", "[a" + Repeat(".a", 40000) + "]\n"},
      {"dotted key", "a" + Repeat(".a", 40000) + " = 1\n"},
      {"array of tables", "[[a" + Repeat(".a", 200) + "]]\n"},
      {"nested arrays", "a = " + Repeat("[", 300) + Repeat("]", 300) + "\n"},
      {"nested inline tables", "a = " + Repeat("{b = ", 300) + "1" + Repeat("}", 300) + "\n"},
      {"dotted keys in inline tables", "a = {" + Repeat("b.", 200) + "c = 1}\n"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.text, "deep.toml");
    ASSERT_FALSE(doc.ok()) << c.name;
    EXPECT_EQ(doc.error().message().rfind("toml: line 1, column ", 0), 0u) << c.name;
    EXPECT_NE(doc.error().message().find("nested deeper than 128 levels"), std::string::npos)
        << c.name << ": " << doc.error().message();
  }
}

TEST(TomlDecode, DotsInStringsCommentsAndNumbersAreNotNesting) {
  const std::string text = "# a comment with dots" + Repeat(".", 500) + "\n" + "a = \"" +
                           Repeat(".", 500) + "\"\n" + "b = '" + Repeat(".", 500) + "'\n" +
                           "c = \"\"\"\n" + Repeat(".", 500) + "\n\\\"\"\" \"\"\"\n" + "d = '''" +
                           Repeat(".", 500) + "'''\n" + "e = [" + Repeat("1.5, ", 300) + "2.5]\n" +
                           "f = 1979-05-27T07:32:00.999999Z\n" + "\"g.h\" = 1\n" + "[t" +
                           Repeat(".t", 100) + "]\n" + "x = 1\n";
  auto doc = Parse(text, "fine.toml");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->at_path("a").value_or(std::string()), std::string(500, '.'));
  EXPECT_EQ(doc->at_path("e").as_array()->size(), 301u);
}

TEST(TomlDecode, LargeDocumentsAreRefused) {
  auto doc = Parse("a = 1\n#" + std::string(kMaxDocumentBytes, 'x'), "big.toml");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().message(), "toml: file larger than 1048576 bytes");
}

TEST(TomlDecode, ClosestNameForgivesTyposNotOtherWords) {
  const std::vector<std::string> resource = {"src",   "dest",      "keys",      "prefix",
                                             "owner", "group",     "uid",       "gid",
                                             "mode",  "check_cmd", "reload_cmd"};
  const std::vector<std::string> settings = {"interval", "log-level", "KeepStageFile", "OneTime"};
  struct Case {
    const char* key;
    const std::vector<std::string>& known;
    const char* want;  // "" when nothing is close enough
  } cases[] = {
      {"mdoe", resource, "mode"},               // neighbours swapped: one edit
      {"relaod_cmd", resource, "reload_cmd"},   // swap
      {"reload-cmd", resource, "reload_cmd"},   // replaced
      {"RELOAD_CMD2", resource, "reload_cmd"},  // case ignored, one added
      {"dst", resource, "dest"},                // one removed
      {"ownr", resource, "owner"},
      {"chek_cmnd", resource, "check_cmd"},  // two edits
      {"intervall", settings, "interval"},
      {"log_level", settings, "log-level"},
      {"keep_stage_file", settings, "KeepStageFile"},  // two removed
      {"keep-staged-files", settings, ""},             // four edits
      {"onetimes", settings, "OneTime"},               // the name as the list spells it
      {"permissions", resource, ""},
      {"id", resource, "uid"},  // uid before gid: the earlier name wins
      {"x", resource, ""},      // as many edits as characters
      {"", resource, ""},
      {"mode", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClosestName(c.key, c.known), c.want) << c.key;
  }
  // A huge key is refused by its length alone, not measured against every name.
  EXPECT_EQ(ClosestName(std::string(100000, 'm'), resource), "");
}

TEST(TomlDecode, UnknownKeyWarningTextAndKeeping) {
  std::string outside;
  {
    KeepWarnings outer;
    EXPECT_EQ(UnknownKeyWarning("/c/app.toml", "key", "mdoe", "in [template]", {"dest", "mode"}),
              "/c/app.toml: unknown key \"mdoe\" in [template] (did you mean \"mode\"?)");
    {
      KeepWarnings inner;
      EXPECT_EQ(UnknownKeyWarning("q.toml", "setting", "frobnicate", "", {"interval"}),
                "q.toml: unknown setting \"frobnicate\"");
      // Made on another thread: not this thread's to keep.
      std::thread([&] { outside = UnknownKeyWarning("t.toml", "key", "a", "", {}); }).join();
      // Odd characters in a key are escaped, so the line stays one line.
      EXPECT_EQ(UnknownKeyWarning("q.toml", "setting", "a\nb", "", {}),
                "q.toml: unknown setting \"a\\nb\"");
      EXPECT_EQ(inner.warnings(),
                (std::vector<std::string>{"q.toml: unknown setting \"frobnicate\"",
                                          "q.toml: unknown setting \"a\\nb\""}));
    }
    UnknownKeyWarning("/c/app.toml", "table", "templte", "", {"template"});
    EXPECT_EQ(outer.warnings(),
              (std::vector<std::string>{
                  "/c/app.toml: unknown key \"mdoe\" in [template] (did you mean \"mode\"?)",
                  "q.toml: unknown setting \"frobnicate\"", "q.toml: unknown setting \"a\\nb\"",
                  "/c/app.toml: unknown table \"templte\" (did you mean \"template\"?)"}));
  }
  EXPECT_EQ(outside, "t.toml: unknown key \"a\"");
  // With no keeper alive the text is only returned.
  EXPECT_EQ(UnknownKeyWarning("q.toml", "setting", "b", "", {}), "q.toml: unknown setting \"b\"");
}

}  // namespace
}  // namespace quillet::util::tomldecode

namespace quillet::util::tomldecode {
namespace {

// A command setting is a text or a list of words naming a program; the form
// given clears the other, so a later key of either form wins whole.
TEST(TomlDecode, CommandsAreATextOrWordsNamingAProgram) {
  struct Case {
    const char* name;
    const char* toml;
    std::string line;
    std::vector<std::string> words;
    std::string error;  // a part of it; empty: decoded
  } cases[] = {
      {"text", "c = \"nginx -t\"", "nginx -t", {}, ""},
      {"words", "c = [\"nginx\", \"-t\", \"\"]", "", {"nginx", "-t", ""}, ""},
      {"empty list", "c = []", "", {}, "c: an empty list of words names no program"},
      {"not a text", "c = [\"nginx\", 3]", "", {}, "c"},
      {"a number", "c = 3", "", {}, "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.toml, "c.toml");
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    std::string line = "old";
    std::vector<std::string> words = {"old"};
    Error err = AssignCommand(*doc->get("c"), "c", &line, &words);
    if (!c.error.empty()) {
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(words, c.words);
  }
}

}  // namespace
}  // namespace quillet::util::tomldecode
