// The Sprig functions against Sprig itself: every case of
// tests/sprig/cases.txt (template, and the output and error Go's
// text/template with Debian's Sprig library gives for it; tests/sprig/regen
// writes them) rendered through the daemon's function map.
#include "resource/template/funcs/sprig/funcs_sprig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fake_resolver.h"
#include "resource/template/funcs/funcs.h"
#include "texttemplate/strconv.h"
#include "texttemplate/template.h"

namespace quillet::resource::template_ {
namespace {

struct Case {
  std::string name;
  std::string tmpl;
  std::string out;
  std::string err;
  bool has_err = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The case file format of tests/texttemplate/conformance.txt: "=== name",
// the template, "--- out", "--- err"; tmplq, outq and errq hold one
// Go-quoted line instead.
std::vector<Case> LoadCases() {
  const std::string path = std::string(QUILLET_SOURCE_DIR) + "/tests/sprig/cases.txt";
  std::vector<Case> cases;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return cases;
  }
  std::string line, section;
  std::vector<std::string> lines;
  auto flush = [&] {
    if (cases.empty()) return;
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += "\n";
      text += lines[i];
    }
    lines.clear();
    Case& c = cases.back();
    auto unquote = [&] {
      auto s = texttemplate::detail::Unquote(text);
      if (!s) ADD_FAILURE() << c.name << ": bad quoted section " << section;
      return s.value_or("");
    };
    if (section.empty()) {
      c.tmpl = text;
    } else if (section == "tmplq") {
      c.tmpl = unquote();
    } else if (section == "out") {
      c.out = text;
    } else if (section == "outq") {
      c.out = unquote();
    } else if (section == "err" || section == "errq") {
      c.err = section == "err" ? text : unquote();
      c.has_err = true;
    }
  };
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      flush();
      cases.emplace_back();
      cases.back().name = line.substr(4);
      section.clear();
    } else if (!cases.empty() && line.rfind("--- ", 0) == 0) {
      flush();
      section = line.substr(4);
    } else if (!cases.empty()) {
      lines.push_back(line);
    }
  }
  flush();
  return cases;
}

class SprigCases : public testing::TestWithParam<Case> {
 protected:
  // The general and Sprig functions, and the lookups over the key store of
  // tests/sprig/sprigref (the same pairs).
  static FuncMap& Funcs() {
    static FakeResolver resolver;
    static keystore::Store store;
    static FuncMap funcs = [] {
      store.Replace(
          keystore::Store::Pairs{{"/ja", "[1,2]"}, {"/a/b", "x"}, {"/a/ccc", "y"}, {"/a/dd", "z"}});
      FuncMap m = newFuncMap(resolver);
      addFuncs(m, StoreFuncs(store));
      return m;
    }();
    return funcs;
  }
};

TEST_P(SprigCases, RendersAsSprig) {
  const Case& c = GetParam();
  texttemplate::Template t("t");
  t.Funcs(Funcs());
  std::string out;
  Error err = t.Parse(c.tmpl);
  if (err.ok()) err = t.Execute(&out);
  EXPECT_EQ(out, c.out) << "template:\n" << c.tmpl;
  if (c.has_err) {
    EXPECT_EQ(err.message(), c.err) << "template:\n" << c.tmpl;
  } else {
    EXPECT_TRUE(err.ok()) << err.message() << "\ntemplate:\n" << c.tmpl;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SprigCases, testing::ValuesIn(LoadCases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : info.param.name) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name + "_" + std::to_string(info.index);
                         });

// The daemon's own functions keep their names: Sprig's split (a dict of
// parts), join and replace (other argument orders) do not replace them.
TEST(SprigFuncs, DaemonNamesKeepTheirMeaning) {
  FakeResolver resolver;
  texttemplate::Template t("t");
  t.Funcs(newFuncMap(resolver));
  ASSERT_TRUE(t.Parse(R"({{split "a/b" "/"}} {{join (split "a/b" "/") "-"}} )"
                      R"({{replace "aaa" "a" "b" 2}} {{upper "x"}})")
                  .ok());
  std::string out;
  ASSERT_TRUE(t.Execute(&out).ok());
  EXPECT_EQ(out, "[a b] a-b bba X");
  for (const char* name : {"split", "join", "replace", "contains", "base", "dir", "trimSuffix",
                           "add", "sub", "mul", "div", "mod", "seq", "get", "reverse"}) {
    EXPECT_EQ(SprigFuncs().count(name), 0u) << name;
  }
}

// Oversized results fail instead of taking the daemon's memory.
TEST(SprigFuncs, HugeResultsAreRefused) {
  FakeResolver resolver;
  for (const char* text : {R"({{repeat 9000000000000 "ab"}})", R"({{indent 100000000000 "x"}})",
                           R"({{until 1000000000000}})", R"({{untilStep 0 -9000000000000 -1}})"}) {
    texttemplate::Template t("t");
    t.Funcs(newFuncMap(resolver));
    ASSERT_TRUE(t.Parse(text).ok()) << text;
    std::string out;
    EXPECT_FALSE(t.Execute(&out).ok()) << text;
  }
}

}  // namespace
}  // namespace quillet::resource::template_
