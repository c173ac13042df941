#include "backends/file/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "process.h"

namespace quillet::backends::file {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

ValueMap YAML(const std::string& text) {
  ValueMap vars;
  Error err = readYAML(text, vars);
  EXPECT_FALSE(err) << err.message();
  return vars;
}

struct ScalarCase {
  const char* name;
  const char* yaml;  // the value of the key "v"
  const char* want;  // nullptr: nothing stored
};

TEST(ReadYAML, ScalarsAreTypedByYAML11Rules) {
  const ScalarCase cases[] = {
      {"plain text", "hello", "hello"},
      {"yes is a boolean", "yes", "true"},
      {"On is a boolean", "On", "true"},
      {"OFF is a boolean", "OFF", "false"},
      {"Y is a boolean", "Y", "true"},
      {"n is a boolean", "n", "false"},
      {"mixed case is text", "yEs", "yEs"},
      {"quoted yes is text", "\"yes\"", "yes"},
      {"single-quoted null is text", "'null'", "null"},
      {"tilde is null", "~", nullptr},
      {"Null is null", "Null", nullptr},
      {"empty is null", "", nullptr},
      {"integer", "5432", "5432"},
      {"negative integer", "-17", "-17"},
      {"leading zero is octal", "0755", "493"},
      {"hex", "0x1F", "31"},
      {"binary", "0b101", "5"},
      {"underscores", "1_000", "1000"},
      {"not octal reads as float", "08", "8"},
      {"integer too large for int64 but not uint64", "18446744073709551615", nullptr},
      {"integer beyond uint64 is a float", "99999999999999999999", "100000000000000000000"},
      {"float", "1.50", "1.5"},
      {"exponent", "1e6", "1000000"},
      {"leading dot", ".5", "0.5"},
      {"infinity", ".inf", "+Inf"},
      {"negative infinity", "-.Inf", "-Inf"},
      {"not a number", ".NaN", "NaN"},
      {"version text stays text", "1.2.3", "1.2.3"},
      {"date stays text", "2001-12-14", "2001-12-14"},
      {"explicit str tag", "!!str 123", "123"},
  };
  for (const auto& c : cases) {
    ValueMap vars = YAML(std::string("v: ") + c.yaml + "\n");
    if (c.want == nullptr) {
      EXPECT_EQ(vars.count("/v"), 0u) << c.name;
    } else {
      EXPECT_EQ(vars["/v"], c.want) << c.name;
    }
  }
}

TEST(ReadYAML, NestedMappingsListsAndPaths) {
  ValueMap vars = YAML(R"(
app:
  db:
    port: 5432
  hosts: [a, b]
  list:
    - name: one
    - name: two
  a/b: deep
  empty:
)");
  EXPECT_EQ(vars, (ValueMap{{"/app/db/port", "5432"},
                            {"/app/hosts/0", "a"},
                            {"/app/hosts/1", "b"},
                            {"/app/list/0/name", "one"},
                            {"/app/list/1/name", "two"},
                            {"/app/a/b", "deep"}}));
}

TEST(ReadYAML, MergeKeysAndAliases) {
  ValueMap vars = YAML(R"(
base: &base
  host: h
  port: 1
svc:
  <<: *base
  port: 2
)");
  EXPECT_EQ(vars["/svc/host"], "h");
  EXPECT_EQ(vars["/svc/port"], "2");
}

TEST(ReadYAML, BadDocumentsFailWithoutCrashing) {
  const char* bad[] = {
      "- a\n- b\n",   // not a mapping
      "just text\n",  // a scalar
      "a: [1, 2\n",   // unclosed flow sequence
      "a: b: c\n",    // bad mapping
  };
  for (const char* text : bad) {
    ValueMap vars;
    EXPECT_TRUE(readYAML(text, vars)) << text;
  }
  ValueMap vars;
  EXPECT_FALSE(readYAML("", vars));
  EXPECT_FALSE(readYAML("~\n", vars));
  EXPECT_TRUE(vars.empty());

  // Deep nesting is refused, not walked into a stack overflow.
  std::string deep(100000, '[');
  EXPECT_TRUE(readYAML("a: " + deep, vars));
}

TEST(ReadJSON, NumbersAreShortestPlainDecimals) {
  ValueMap vars;
  ASSERT_FALSE(readJSON(R"({"a": 3, "b": 2.50, "c": true, "d": null, "e": 1e6,
      "f": 12345678901234567890, "g": [1, "x"], "h": {"i": -0.000001}, "j": 1e21})",
                        vars));
  EXPECT_EQ(vars, (ValueMap{{"/a", "3"},
                            {"/b", "2.5"},
                            {"/c", "true"},
                            {"/e", "1000000"},
                            {"/f", "12345678901234567000"},
                            {"/g/0", "1"},
                            {"/g/1", "x"},
                            {"/h/i", "-0.000001"},
                            {"/j", "1000000000000000000000"}}));
}

TEST(ReadJSON, BadDocumentsFail) {
  const char* bad[] = {"[1]", "\"x\"", "{", "{\"a\": }", ""};
  for (const char* text : bad) {
    ValueMap vars;
    EXPECT_TRUE(readJSON(text, vars)) << text;
  }
  ValueMap vars;
  EXPECT_TRUE(readJSON(std::string(200000, '['), vars));
  std::string nested = "{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  EXPECT_TRUE(readJSON(nested, vars));
}

TEST(ReadFile, ExtensionRule) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;
    bool ok;
  } cases[] = {
      {"a.yaml", "k: v", true},          {"b.yml", "k: v", true},   {"config", "k: v", true},
      {"c.json", "{\"k\":\"v\"}", true}, {"d.YAML", "k: v", false}, {".hidden", "k: v", false},
      {"notes.txt", "k: v", false},
  };
  for (const auto& c : cases) {
    WriteFile(dir.Join(c.name), c.content);
    ValueMap vars;
    Error err = readFile(dir.Join(c.name), vars);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.message();
    if (c.ok) {
      EXPECT_EQ(vars["/k"], "v") << c.name;
    } else {
      EXPECT_EQ(err.message(), "Invalid file extentsion. YAML or JSON only.") << c.name;
    }
  }
}

TEST(GetValues, DirectoriesFilterAndPrefixes) {
  TempDir dir;
  testsupport::MakeDirs(dir.Join("conf/sub"));
  WriteFile(dir.Join("conf/a.yaml"), "app:\n  name: first\n  port: 1\n");
  WriteFile(dir.Join("conf/sub/b.yml"), "app:\n  name: second\napplication: x\nother: y\n");
  WriteFile(dir.Join("conf/notes.txt"), "not yaml");
  WriteFile(dir.Join("single.data"), "{}");

  // With the default filter the text file spoils every read.
  Client all({dir.Join("conf")}, "*");
  auto bad = all.GetValues({"/app"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Invalid file extentsion. YAML or JSON only.");

  Client yaml({dir.Join("conf")}, "*.y*ml");
  auto got = yaml.GetValues({"/app"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  // sub/b.yml is collected after a.yaml, so it wins; /application shares the
  // text prefix /app and is kept.
  EXPECT_EQ(*got, (ValueMap{{"/app/name", "second"}, {"/app/port", "1"}, {"/application", "x"}}));

  // A configured file is read whatever the filter says (and here, its
  // extension still decides the format).
  Client file({dir.Join("conf/a.yaml")}, "*.json");
  got = file.GetValues({"/"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 2u);

  Client missing({dir.Join("nope")}, "*");
  EXPECT_FALSE(missing.GetValues({"/"}).ok());
}

TEST(WatchPrefix, ReturnsOnWriteCreateRemoveAndStopButNotChmod) {
  TempDir dir;
  testsupport::MakeDirs(dir.Join("d/sub"));
  WriteFile(dir.Join("d/sub/a.yaml"), "a: 1\n");
  WriteFile(dir.Join("f.yaml"), "b: 1\n");
  Client client({dir.Join("d"), dir.Join("f.yaml")}, "*.yaml");

  std::stop_source never;
  auto first = client.WatchPrefix("/", {"/"}, 0, never.get_token());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1u);

  struct Change {
    const char* name;
    std::function<void()> act;
    bool wakes;
  } changes[] = {
      {"chmod of a watched file", [&] { chmod(dir.Join("f.yaml").c_str(), 0600); }, false},
      {"write to a watched file", [&] { WriteFile(dir.Join("f.yaml"), "b: 2\n"); }, true},
      {"write in a subdirectory", [&] { WriteFile(dir.Join("d/sub/a.yaml"), "a: 2\n"); }, true},
      {"create in a directory", [&] { WriteFile(dir.Join("d/new.yaml"), "c: 1\n"); }, true},
      {"remove in a directory", [&] { unlink(dir.Join("d/new.yaml").c_str()); }, true},
  };
  for (auto& c : changes) {
    std::stop_source stop;
    auto waiting = std::async(std::launch::async,
                              [&] { return client.WatchPrefix("/", {"/"}, 1, stop.get_token()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // watcher set up
    c.act();
    auto status = waiting.wait_for(std::chrono::seconds(2));
    EXPECT_EQ(status == std::future_status::ready, c.wakes) << c.name;
    stop.request_stop();  // ends a wait that did not wake
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
    auto r = waiting.get();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, 1u) << c.name;
  }

  Client missing({dir.Join("nope")}, "*");
  std::stop_source stop;
  EXPECT_FALSE(missing.WatchPrefix("/", {"/"}, 1, stop.get_token()).ok());
}

}  // namespace
}  // namespace quillet::backends::file
