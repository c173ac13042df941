#include "backends/file/client.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "process.h"

namespace quillet::backends::file {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WriteFile;

// Uses EXPECT, not ASSERT, because gtest's fatal assertions need a function returning void. After
// a failed parse the caller still gets whatever the map holds, so its own checks run too.
ValueMap YAML(const std::string& text) {
  ValueMap vars;
  Error err = readYAML(text, vars);
  EXPECT_TRUE(err.ok()) << err.message();
  return vars;
}

// A null want differs from an empty string: it demands that the key be absent from the map, which
// is how YAML nulls come out.
struct ScalarCase {
  const char* name;
  const char* yaml;  // the value of the key "v"
  const char* want;  // nullptr: nothing stored
};

TEST(ReadYAML, ScalarsAreTypedByYAML11Rules) {
  // Worked values: 0755 is 7*64 + 5*8 + 5 = 493, while 08 has a digit that octal lacks and falls
  // through to float 8. Twenty nines exceed uint64 and round as a double to 1 followed by 20
  // zeros. The largest uint64 is a case of its own, for which nothing is stored.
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
    // The scalar is placed bare after "v: ", so quotes and tags in the table reach the parser as
    // written, and the empty case becomes a key without a value.
    ValueMap vars = YAML(std::string("v: ") + c.yaml + "\n");
    if (c.want == nullptr) {
      // Counts instead of indexing, since operator[] would insert the key whose absence is being
      // checked.
      EXPECT_EQ(vars.count("/v"), 0u) << c.name;
    } else {
      EXPECT_EQ(vars["/v"], c.want) << c.name;
    }
  }
}

TEST(ReadYAML, NestedMappingsListsAndPaths) {
  // Covers how paths are built: list items use their position from 0, and a slash inside a key is
  // not escaped, so "a/b" under app gives the same path as two nested mappings would. The key
  // "empty" has a null value and leaves no entry.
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
  // Comparing the whole map also catches surplus entries, such as one for a mapping or list
  // itself.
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
other: &other
  host: o
  user: u
both:
  <<: [*other, *base]
  nested: {<<: *other, user: v}
)");
  EXPECT_EQ(vars["/svc/host"], "h");
  EXPECT_EQ(vars["/svc/port"], "2");
  // Among merged mappings the earlier wins; a mapping's own members win.
  EXPECT_EQ(vars["/both/host"], "o");
  EXPECT_EQ(vars["/both/port"], "1");
  EXPECT_EQ(vars["/both/user"], "u");
  EXPECT_EQ(vars["/both/nested/host"], "o");
  EXPECT_EQ(vars["/both/nested/user"], "v");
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
    EXPECT_FALSE(readYAML(text, vars).ok()) << text;
  }
  ValueMap vars;
  // An empty document and a null one count as empty mappings: they succeed and store nothing,
  // unlike the bare scalar among the bad documents.
  EXPECT_TRUE(readYAML("", vars).ok());
  EXPECT_TRUE(readYAML("~\n", vars).ok());
  EXPECT_TRUE(vars.empty());

  // Deep nesting is refused, not walked into a stack overflow.
  std::string deep(100000, '[');
  // The brackets are never closed, so an error is due in any case; what matters is that the parser
  // returns it with 100000 levels opened, instead of exhausting the stack.
  EXPECT_FALSE(readYAML("a: " + deep, vars).ok());
}

TEST(ReadJSON, NumbersAreShortestPlainDecimals) {
  ValueMap vars;
  // Integers go through a double as well: 12345678901234567890 keeps the 17 digits needed to
  // identify the double and is padded with zeros to 12345678901234567000. Exponents are written
  // out, so 1e21 becomes 1 and 21 zeros. The null under "d" leaves no entry.
  ASSERT_TRUE(readJSON(R"({"a": 3, "b": 2.50, "c": true, "d": null, "e": 1e6,
      "f": 12345678901234567890, "g": [1, "x"], "h": {"i": -0.000001}, "j": 1e21})",
                       vars)
                  .ok());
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
  // The first two are valid JSON and fail because the top level is not an object; the others are
  // malformed or empty.
  const char* bad[] = {"[1]", "\"x\"", "{", "{\"a\": }", ""};
  for (const char* text : bad) {
    ValueMap vars;
    EXPECT_FALSE(readJSON(text, vars).ok()) << text;
  }
  ValueMap vars;
  EXPECT_FALSE(readJSON(std::string(200000, '['), vars).ok());
  // Unlike the run of open brackets above, this text is well formed with an object on top, so its
  // depth is the sole reason to refuse it.
  std::string nested = "{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  EXPECT_FALSE(readJSON(nested, vars).ok());
}

TEST(ReadFile, ExtensionRule) {
  TempDir dir;
  // The YAML content is the same throughout, so the name alone decides. Matching is
  // case-sensitive, which rules out "d.YAML", and a leading dot starts an extension, so ".hidden"
  // is not treated as a name without one.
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
    EXPECT_EQ(err.ok(), c.ok) << c.name << ": " << err.message();
    if (c.ok) {
      EXPECT_EQ(vars["/k"], "v") << c.name;
    } else {
      // The message is compared in full, including its spelling, so changing the text in readFile
      // breaks this test.
      EXPECT_EQ(err.message(), "Invalid file extentsion. YAML or JSON only.") << c.name;
    }
  }
}

// Data files hold secrets and decoding errors reach the log: an error names
// the file and the place, never the content.
TEST(ReadFile, DecodingErrorsNameThePlaceButNeverTheContent) {
  // A distinctive marker is planted next to each mistake, where a parser that quotes its input
  // would be likely to repeat it. Two cases look for a number instead. For the escape \UDEADBEEF
  // that is 3735928559, the same value in decimal, since an error could leak the decoded code
  // point as well as the text.
  const std::string kSecret = "TopSecret-Pa55word-XYZ";
  struct Case {
    const char* name;
    std::string file;
    std::string content;
    // Lines and columns count from 1. In the bad escape case the opening quote of the value is at
    // column 14, the 22 marker characters fill 15 to 36, the backslash is at 37, and the reported
    // column 38 is the letter after it.
    std::string where;   // part of the error
    std::string secret;  // must not be in the error
  } cases[] = {
      {"json bad escape", "escape.json",
       "{\"user\": \"app\",\n \"password\": \"" + kSecret + "\\q\"}",
       "json: line 2, column 38: ", kSecret},
      {"json control character", "control.json", "{\"password\": \"" + kSecret + "\t\"}",
       "json: line 1, column ", kSecret},
      {"json missing quote", "quote.json", "{\"password\": \"" + kSecret + "}\n", "json: line ",
       kSecret},
      {"json bare word", "bare.json", "{\"password\": " + kSecret + "}", "json: line 1, column ",
       kSecret},
      {"json number overflow", "number.json", "{\"pin\": 31415926e99999}", "json: line 1, column ",
       "31415926"},
      {"json text after the document", "trailing.json", "{\"a\": 1} " + kSecret,
       "json: line 1, column 10: ", kSecret},
      {"yaml bad escape", "escape.yaml", "user: app\npassword: \"" + kSecret + "\\q\"\n",
       "yaml: line 2, column ", kSecret},
      {"yaml bad unicode escape", "unicode.yaml", "pin: \"\\UDEADBEEF\"\n", "yaml: line 1, column ",
       "3735928559"},
      {"yaml version directive", "version.yaml", "%YAML " + kSecret + "\n---\na: 1\n",
       "yaml: line 1, column ", kSecret},
      {"yaml missing quote", "quote.yaml", "password: \"" + kSecret, "yaml: line 1, column ",
       kSecret},
      {"yaml document that is only text", "text.yaml", kSecret + "\n", "line 1: ", kSecret},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.Join(c.file);
    WriteFile(path, c.content);
    ValueMap vars;
    Error err = readFile(path, vars);
    ASSERT_FALSE(err.ok()) << c.name;
    const std::string& msg = err.message();
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the path.
    EXPECT_EQ(msg.rfind(path + ": ", 0), 0u) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.where), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(msg.find(c.secret), std::string::npos) << c.name << ": " << msg;
  }
}

// Documents nested beyond what is read say so, with the limit.
TEST(ReadFile, TooDeepNestingNamesTheLimit) {
  // Each key is indented two spaces more than its parent, which nests 500 block mappings; the
  // scalar then goes under the innermost key at 2 * 500 = 1000 spaces. yaml_ok is built the same
  // way with 498 keys, hence 996 spaces.
  std::string yaml;
  for (int i = 0; i < 500; ++i) yaml += std::string(2 * i, ' ') + "a:\n";
  yaml += std::string(1000, ' ') + "v\n";
  std::string yaml_ok;
  for (int i = 0; i < 498; ++i) yaml_ok += std::string(2 * i, ' ') + "a:\n";
  yaml_ok += std::string(996, ' ') + "v\n";
  // The object is level 1, so 10000 arrays inside it reach level 10001. The text before the first
  // bracket is 6 characters long, which puts the bracket that crosses the limit at column 6 +
  // 10000 = 10006. json_ok has one array fewer and lands exactly on the limit.
  const std::string json = "{\"a\": " + std::string(10000, '[') + std::string(10000, ']') + "}";
  const std::string json_ok = "{\"a\": " + std::string(9999, '[') + std::string(9999, ']') + "}";

  struct Case {
    const char* name;
    std::function<Error(ValueMap&)> read;
    std::string want;  // "" for success
  } cases[] = {
      {"yaml 500 levels", [&](ValueMap& v) { return readYAML(yaml, v); },
       ": nested deeper than 499 levels"},
      {"yaml 499 levels", [&](ValueMap& v) { return readYAML(yaml_ok, v); }, ""},
      {"json 10001 levels", [&](ValueMap& v) { return readJSON(json, v); },
       "json: line 1, column 10006: nested deeper than 10000 levels"},
      {"json 10000 levels", [&](ValueMap& v) { return readJSON(json_ok, v); }, ""},
  };
  for (const auto& c : cases) {
    ValueMap vars;
    Error err = c.read(vars);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
      continue;
    }
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << c.name << ": " << err.message();
    // The first character of want tells the formats apart: the YAML case starts with a colon
    // because it leaves the position open, while the JSON case spells out its own. A new case must
    // keep to this convention to get the right prefix check.
    EXPECT_EQ(err.message().rfind(c.want[0] == ':' ? "yaml: line " : "json: line ", 0), 0u)
        << c.name << ": " << err.message();
  }
}

// Runs f on a thread with a small stack (256 KiB): a walk that recursed
// per level of a deep document would overflow it.
void OnSmallStack(std::function<void()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Aliases that contain themselves, or that expand a small document into a
// huge one, are refused with an error naming the file; none of them may
// crash the daemon or hold it for long.
TEST(ReadFile, AliasCyclesAndExpansionsAreRefused) {
  TempDir dir;
  const std::string cycle = ": an alias refers to a node that contains it (an alias cycle)";
  std::string laughs = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) laughs += (j ? ", *l" : "*l") + std::to_string(i - 1);
    laughs += "]\n";
  }
  std::string merges = "m0: &m0 {a: 1, b: 2, c: 3, d: 4, e: 5, f: 6, g: 7, h: 8}\n";
  for (int i = 1; i <= 9; ++i) {
    merges += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [";
    for (int j = 0; j < 10; ++j) merges += (j ? ", *m" : "*m") + std::to_string(i - 1);
    merges += "]}\n";
  }
  // Each anchor holds the one before it, so the last one nests 10,001
  // levels deep; the chain is defined in keys that are mappings, which
  // store nothing themselves.
  std::string chain = "? &c0 {v: 1}\n: k\n";
  for (int i = 1; i <= 10000; ++i) {
    chain += "? &c" + std::to_string(i) + " {n: *c" + std::to_string(i - 1) + "}\n: k\n";
  }
  std::string short_chain = chain.substr(0, chain.find("? &c9999 "));
  chain += "top: *c10000\n";
  short_chain += "top: *c9998\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;  // after "<path>: "; empty: loads
  } cases[] = {
      {"mapping merging itself", "a: &x {<<: *x}\n", "yaml: line 1, column 12" + cycle},
      {"mapping holding itself", "a: &x {b: *x}\n", "yaml: line 1, column 11" + cycle},
      {"list holding itself", "a: &x [*x]\n", "yaml: line 1, column 8" + cycle},
      {"block mapping holding itself", "a: &x\n  b:\n    c: *x\n",
       "yaml: line 3, column 8" + cycle},
      {"merge list holding itself", "a: &x\n  <<: [*x]\n", "yaml: line 2, column 8" + cycle},
      {"aliases fanned out", laughs,
       "yaml: line 6, column 5: aliases expand the document to more than 1048576 nodes"},
      {"merges fanned out", merges,
       "yaml: line 7, column 14: aliases expand the document to more than 1048576 nodes"},
      {"alias chain too deep", chain, "yaml: nested deeper than 10000 levels"},
      {"alias chain", short_chain, ""},
      {"aliases used many times",
       "a: &a [x, y]\nb: [*a, *a, *a, *a, *a, *a, *a, *a]\nc: {<<: [*a]}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("data.yaml");
    WriteFile(path, c.yaml);
    ValueMap vars;
    Error err;
    OnSmallStack([&] { err = readFile(path, vars); });
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), path + ": " + c.want);
  }
  ValueMap vars;
  ASSERT_TRUE(readYAML(short_chain, vars).ok());
  std::string deepest = "/top";
  for (int i = 0; i < 9998; ++i) deepest += "/n";
  EXPECT_EQ(vars[deepest + "/v"], "1");
  EXPECT_EQ(vars.size(), 1u);
}

// What a document flattens to is bounded too: a long name above many values
// repeats in every key (YAML: an explicit key, as a plain one is at most
// 1024 characters long).
TEST(ReadFile, FlattenedDocumentsAreBounded) {
  const std::string name(512 * 1024, 'k');
  std::string list = "[0";
  for (int i = 1; i < 600; ++i) list += ",0";
  list += "]";
  struct Case {
    const char* name;
    std::function<Error(ValueMap&)> read;
    std::string want;
  } cases[] = {
      {"json", [&](ValueMap& v) { return readJSON("{\"" + name + "\": " + list + "}", v); },
       "json: the keys and values stored would take more than 268435456 bytes"},
      {"yaml", [&](ValueMap& v) { return readYAML("? " + name + "\n: " + list + "\n", v); },
       "yaml: the keys and values stored would take more than 268435456 bytes"},
  };
  for (const auto& c : cases) {
    ValueMap vars;
    Error err = c.read(vars);
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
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
  // One unreadable file fails the whole call, even though both YAML files beside it would parse.
  EXPECT_EQ(bad.error().message(), "Invalid file extentsion. YAML or JSON only.");

  // The pattern matches both .yaml and .yml but not notes.txt, so the same directory can now be
  // read.
  Client yaml({dir.Join("conf")}, "*.y*ml");
  auto got = yaml.GetValues({"/app"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  // sub/b.yml is collected after a.yaml, so it wins; /application shares the
  // text prefix /app and is kept.
  EXPECT_EQ(*got, (ValueMap{{"/app/name", "second"}, {"/app/port", "1"}, {"/application", "x"}}));

  // A configured file is read whatever the filter says (and here, its
  // extension still decides the format).
  Client file({dir.Join("conf/a.yaml")}, "*.json");
  // The prefix "/" selects everything, which for a.yaml is its name and port.
  got = file.GetValues({"/"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 2u);

  Client missing({dir.Join("nope")}, "*");
  // A path that does not exist is accepted by the constructor and reported by the read.
  EXPECT_FALSE(missing.GetValues({"/"}).ok());
}

// Calls WatchPrefix as the watch loop does, again after an error, until it
// returns or within has passed; the index it returned.
std::optional<uint64_t> NextChange(Client& client, uint64_t index,
                                   std::chrono::milliseconds within) {
  // One deadline covers all attempts, so repeated errors cannot extend the wait by more than the
  // last pause.
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    // A stop request cannot be withdrawn, so each attempt gets a fresh source.
    std::stop_source stop;
    auto call = std::async(std::launch::async,
                           [&] { return client.WatchPrefix("/", {"/"}, index, stop.get_token()); });
    if (call.wait_until(deadline) != std::future_status::ready) {
      stop.request_stop();
      // The task refers to locals of this loop, so it must end before they go. Its result is
      // dropped, which loses no change: the caller keeps its old index and a later call from there
      // still sees it.
      call.wait();
      return std::nullopt;
    }
    auto r = call.get();
    if (r.ok()) return *r;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// The index once the events of earlier changes have all arrived.
uint64_t Settle(Client& client, uint64_t index) {
  // A single write can raise several events and thus several generations. The loop follows them
  // until 300 ms pass without a new one, and gives up after 20 rounds so that constant activity
  // cannot hang a test.
  for (int i = 0; i < 20; ++i) {
    auto next = NextChange(client, index, 300ms);
    if (!next) break;
    index = *next;
  }
  return index;
}

// inotify instances open in this process.
int InotifyInstances() {
  // On Linux each entry here is a symbolic link naming what the descriptor refers to. The count
  // covers the whole process, so callers compare it with an earlier count.
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The error_code form does not throw if another thread closes a descriptor between the listing
    // and the lookup; such an entry is skipped.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.string() == "anon_inode:inotify") ++n;
  }
  return n;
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
  uint64_t index = Settle(client, *first);

  // The changes run in order on the same tree and build on each other: the removal needs the file
  // created just before it, and the last write needs the new subdirectory, which had no watch when
  // the client started.
  struct Change {
    const char* name;
    std::function<void()> act;
    bool wakes;
  } changes[] = {
      {"chmod of a watched file", [&] { chmod(dir.Join("f.yaml").c_str(), 0600); }, false},
      {"write to an unwatched file beside a watched one",
       [&] { WriteFile(dir.Join("other.yaml"), "x: 1\n"); }, false},
      {"write to a watched file", [&] { WriteFile(dir.Join("f.yaml"), "b: 2\n"); }, true},
      {"write in a subdirectory", [&] { WriteFile(dir.Join("d/sub/a.yaml"), "a: 2\n"); }, true},
      {"create in a directory", [&] { WriteFile(dir.Join("d/new.yaml"), "c: 1\n"); }, true},
      {"remove in a directory", [&] { unlink(dir.Join("d/new.yaml").c_str()); }, true},
      {"new subdirectory", [&] { testsupport::MakeDirs(dir.Join("d/later")); }, true},
      {"write in the new subdirectory", [&] { WriteFile(dir.Join("d/later/x.yaml"), "x: 1\n"); },
       true},
  };
  for (auto& c : changes) {
    c.act();
    // Made before the call: a change between two calls is not lost.
    auto next = NextChange(client, index, c.wakes ? 3s : 500ms);
    EXPECT_EQ(next.has_value(), c.wakes) << c.name;
    if (next) {
      EXPECT_GT(*next, index) << c.name;
      index = Settle(client, *next);
    }
  }

  // A stop ends a waiting call with the index it was given.
  std::stop_source stop;
  auto waiting = std::async(
      std::launch::async, [&] { return client.WatchPrefix("/", {"/"}, index, stop.get_token()); });
  // With the index up to date the call must really block; otherwise the stop below would prove
  // nothing.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, index);
}

// The first call (index 0) returns at once, and a change made while the
// resource renders after it is reported by its next call.
TEST(WatchPrefix, AChangeAfterTheFirstCallIsNotLost) {
  TempDir dir;
  WriteFile(dir.Join("f.yaml"), "b: 1\n");
  Client client({dir.Join("f.yaml")}, "*");
  // An empty stop token has no source behind it and can never signal a stop, which is fine for a
  // call that returns at once.
  auto first = client.WatchPrefix("/", {"/"}, 0, {});
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(*first, 1u);
  // There is deliberately no settling before this write, as the moment right after the first call
  // is what is being tested.
  WriteFile(dir.Join("f.yaml"), "b: 2\n");
  auto next = NextChange(client, *first, 3s);
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, *first);
}

// Any number of waiting resources use one inotify instance, so the
// per-user limit of instances (128 by default) does not apply to them.
TEST(WatchPrefix, AllWaitersShareOneInotifyInstance) {
  TempDir dir;
  testsupport::MakeDirs(dir.Join("d"));
  WriteFile(dir.Join("f.yaml"), "b: 1\n");
  Client client({dir.Join("f.yaml"), dir.Join("d")}, "*");
  ASSERT_TRUE(client.WatchPrefix("/", {"/"}, 0, {}).ok());
  const uint64_t index = Settle(client, 1);
  // Taken after the first call has placed the watches, so the client's own instance is already in
  // the count.
  const int before = InotifyInstances();

  // Must stay above 128, or one instance per call could still fit within the default limit.
  constexpr int kResources = 200;
  std::stop_source stop;
  std::vector<std::future<Result<uint64_t>>> calls;
  for (int i = 0; i < kResources; ++i) {
    // The async policy starts a thread for each call; a deferred task would not run until asked
    // for its result, and nothing would be waiting.
    calls.push_back(std::async(std::launch::async, [&] {
      return client.WatchPrefix("/", {"/"}, index, stop.get_token());
    }));
  }
  std::this_thread::sleep_for(300ms);  // the calls are waiting
  EXPECT_LE(InotifyInstances(), std::max(before, 1));
  WriteFile(dir.Join("d/new.yaml"), "c: 1\n");
  int returned = 0;
  for (auto& call : calls) {
    if (call.wait_for(5s) != std::future_status::ready) continue;
    auto r = call.get();
    // One new file has to release all the calls, each with a newer generation: a change is seen by
    // every waiter, not used up by the first.
    if (r.ok() && *r > index) ++returned;
  }
  // Destroying a future from std::async waits for its task, so calls still blocked must be
  // released before the vector goes out of scope, or a failing test would hang.
  stop.request_stop();
  EXPECT_EQ(returned, kResources);
}

// A configured file that is removed and written again, or replaced by a
// rename, as editors and configuration tools do: each step wakes the
// resource (which reads in between), and the new content is read at the end.
TEST(WatchPrefix, AConfiguredFileThatIsReplacedIsFollowed) {
  using Step = std::function<void(const std::string& path)>;
  const Step remove = [](const std::string& p) { unlink(p.c_str()); };
  const Step write = [](const std::string& p) { WriteFile(p, "k: new\n"); };
  // Writes a neighbour in the same directory and moves it over the path, so the name then refers
  // to a different inode. A watch tied to the old file alone would miss later changes.
  const Step rename_over = [](const std::string& p) {
    WriteFile(p + ".tmp", "k: new\n");
    // A fatal assertion in a lambda leaves only the lambda; the test itself goes on to wait for
    // the change.
    ASSERT_EQ(rename((p + ".tmp").c_str(), p.c_str()), 0);
  };
  struct Case {
    const char* name;
    bool exists;  // at the start
    std::vector<Step> steps;
  } cases[] = {
      {"removed, then written again", true, {remove, write}},
      {"replaced by a rename", true, {rename_over}},
      {"removed, then renamed into place", true, {remove, rename_over}},
      {"created after the start", false, {write}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("app.yaml");
    if (c.exists) WriteFile(path, "k: old\n");
    Client client({path}, "*");
    // Succeeds even in the case without a file, because only the directory holding it has to
    // exist.
    ASSERT_TRUE(client.WatchPrefix("/", {"/"}, 0, {}).ok());
    uint64_t index = Settle(client, 1);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      c.steps[i](path);
      auto next = NextChange(client, index, 3s);
      ASSERT_TRUE(next.has_value()) << "step " << i << " was not seen";
      index = *next;
      (void)client.GetValues({"/"});  // the resource renders (or fails to)
    }
    auto got = client.GetValues({"/"});
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Reading "new" shows that the client follows the path, not the file that was there at the
    // start.
    EXPECT_EQ(*got, (ValueMap{{"/k", "new"}}));
  }
}

TEST(WatchPrefix, FailsWhileAConfiguredPathIsMissing) {
  TempDir dir;
  Client client({dir.Join("missing/app.yaml")}, "*");
  std::stop_source stop;
  auto r = client.WatchPrefix("/", {"/"}, 1, stop.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find(dir.Join("missing")), std::string::npos)
      << r.error().message();

  // The directory alone is not enough: the file is missing.
  testsupport::MakeDirs(dir.Join("missing"));
  r = client.WatchPrefix("/", {"/"}, 1, stop.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find(dir.Join("missing/app.yaml")), std::string::npos)
      << r.error().message();

  // Once it exists the watch works, and the first successful call returns
  // at once: changes made meanwhile were not watched.
  WriteFile(dir.Join("missing/app.yaml"), "k: v\n");
  auto next = NextChange(client, 1, 3s);
  ASSERT_TRUE(next.has_value());
  WriteFile(dir.Join("missing/app.yaml"), "k: w\n");
  EXPECT_TRUE(NextChange(client, *next, 3s).has_value());
}

// A configured path that goes away while calls wait (removed, or renamed
// away, a directory or a file) wakes them, and the calls after fail until it
// is back.
TEST(WatchPrefix, AConfiguredPathThatGoesAwayFailsTheWait) {
  struct Case {
    const char* name;
    bool directory;
    bool rename;
  } cases[] = {
      {"file removed", false, false},
      {"file renamed away", false, true},
      {"directory removed", true, false},
      {"directory renamed away", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join(c.directory ? "d" : "app.yaml");
    if (c.directory) {
      testsupport::MakeDirs(path);
      WriteFile(path + "/app.yaml", "k: v\n");
    } else {
      WriteFile(path, "k: v\n");
    }
    Client client({path}, "*");
    ASSERT_TRUE(client.WatchPrefix("/", {"/"}, 0, {}).ok());
    const uint64_t index = Settle(client, 1);
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] {
      return client.WatchPrefix("/", {"/"}, index, stop.get_token());
    });
    std::this_thread::sleep_for(100ms);
    if (c.rename) {
      ASSERT_EQ(rename(path.c_str(), dir.Join("away").c_str()), 0);
    } else {
      std::filesystem::remove_all(path);
    }
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    stop.request_stop();
    const auto woken = waiting.get();
    // Woken with a change, or failed: either way not waiting any more.
    if (woken.ok()) EXPECT_GT(*woken, index);
    auto next = client.WatchPrefix("/", {"/"}, woken.ok() ? *woken : index, {});
    EXPECT_FALSE(next.ok());
  }
}

}  // namespace
}  // namespace quillet::backends::file
