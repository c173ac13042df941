// Templates written for other Go-template tools, with Sprig functions,
// rendered by the real daemon: each output file must be byte-identical to
// what Go's text/template with Debian's Sprig library gives (the realistic
// cases of tests/sprig/cases.txt, whose expectations tests/sprig/regen
// writes with Go).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "process.h"

namespace quillet_e2e {
namespace {

struct Expected {
  std::string tmpl;
  std::string out;
};

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
  return text;
}

// The wanted cases of the file, with their output as plain text ("--- out");
// a section's lines are joined by newlines.
std::map<std::string, Expected> LoadCases(const std::vector<std::string>& wanted) {
  std::ifstream in(std::string(QUILLET_SOURCE_DIR) + "/tests/sprig/cases.txt");
  std::map<std::string, std::vector<std::string>> tmpl, out;
  std::vector<std::string>* lines = nullptr;
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.rfind("=== ", 0) == 0) {
      name = line.substr(4);
      bool want = false;
      for (const auto& w : wanted) want = want || w == name;
      lines = want ? &tmpl[name] : nullptr;
    } else if (line.rfind("--- ", 0) == 0) {
      lines = line == "--- out" && tmpl.count(name) ? &out[name] : nullptr;
    } else if (lines != nullptr) {
      lines->push_back(line);
    }
  }
  std::map<std::string, Expected> cases;
  for (const auto& [n, t] : tmpl) cases[n] = {JoinLines(t), JoinLines(out[n])};
  return cases;
}

TEST(SprigTemplates, TheDaemonRendersThemAsGoAndSprigDo) {
  const std::vector<std::string> names = {"nginx upstream block", "config map values",
                                          "env file from list", "version checks", "yaml list"};
  const auto cases = LoadCases(names);
  ASSERT_EQ(cases.size(), names.size()) << "cases missing from tests/sprig/cases.txt";

  DaemonDir d;
  d.Data("empty.yaml", "unused: true\n");
  int n = 0;
  for (const auto& [name, c] : cases) {
    const std::string base = "case" + std::to_string(n++);
    d.Template(base + ".tmpl", c.tmpl);
    d.Resource(base + ".toml", "[template]\nsrc = \"" + base + ".tmpl\"\ndest = \"" +
                                   d.out(base + ".out") + "\"\nkeys = [\"/unused\"]\n");
  }
  auto r = d.Once();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  n = 0;
  for (const auto& [name, c] : cases) {
    const std::string file = "case" + std::to_string(n++) + ".out";
    EXPECT_EQ(testsupport::ReadFile(d.out(file)), c.out) << name;
  }
}

}  // namespace
}  // namespace quillet_e2e
