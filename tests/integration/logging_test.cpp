// The daemon's log formats end to end: with -log-format json every line the
// real binary writes is one JSON object, and records about a resource name
// it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "daemon_fixture.h"
#include "process.h"

namespace quillet_e2e {
namespace {

TEST(LoggingTest, JsonLinesNameTheirResource) {
  DaemonDir d;
  d.Data("app.yaml", "app:\n  name: \"shop\\u0001\\u00e9\"\n");
  d.Template("good.tmpl", "name={{getv \"/app/name\"}}\n");
  d.Template("bad.tmpl", "{{getv \"/missing\"}}\n");
  d.Resource("good.toml", "[template]\nsrc = \"good.tmpl\"\ndest = \"" + d.out("good.conf") +
                              "\"\nkeys = [\"/app\"]\n");
  d.Resource("bad.toml", "[template]\nsrc = \"bad.tmpl\"\ndest = \"" + d.out("bad.conf") +
                             "\"\nkeys = [\"/app\"]\n");
  auto r = d.Once({"-log-format=json", "-log-level=debug"});
  EXPECT_EQ(r.exit_code, 1) << r.err;  // the bad resource fails the run

  std::istringstream lines(r.err);
  std::string line;
  size_t n = 0;
  bool updated = false, failed = false, about_none = false;
  while (std::getline(lines, line)) {
    ++n;
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(line)) << line;
    for (const char* key : {"time", "level", "msg", "host"}) {
      EXPECT_TRUE(j.contains(key) && j[key].is_string()) << key << ": " << line;
    }
    EXPECT_TRUE(j["pid"].is_number_integer()) << line;
    const std::string msg = j["msg"];
    const std::string resource = j.value("resource", "");
    if (msg == "Target config " + d.out("good.conf") + " has been updated") {
      updated = true;
      EXPECT_EQ(j["level"], "info");
      EXPECT_EQ(resource, d.conf_d() + "/good.toml");
    }
    if (msg == "in template resource " + d.conf_d() + "/bad.toml") {
      failed = true;
      EXPECT_EQ(j["level"], "error");
      EXPECT_EQ(resource, d.conf_d() + "/bad.toml");
    }
    if (msg == "Backend set to file") about_none = resource.empty();
  }
  EXPECT_GT(n, 3u);
  EXPECT_TRUE(updated) << r.err;
  EXPECT_TRUE(failed) << r.err;
  EXPECT_TRUE(about_none) << r.err;
}

// Names, keys, values and command output with line breaks and escape
// sequences cannot forge records: every line of the text log is a record of
// its own, and what would break it is written as %q writes it.
TEST(LoggingTest, TextRecordsStayOneLineEach) {
  DaemonDir d;
  d.Data("app.yaml", "app:\n  \"k\\nINFO forged key\": \"v\\u001b[2J\"\n");
  d.Template("app.tmpl", "{{range gets \"/app/*\"}}{{.Value}}{{end}}\n");
  const std::string name = "odd\nINFO forged name.toml";
  d.Resource(name, "[template]\nsrc = \"app.tmpl\"\ndest = \"" + d.out("app.conf") +
                       "\"\nkeys = [\"/app\"]\n"
                       "check_cmd = \"printf 'out\\\\nINFO forged output\\\\033[0m'; exit 1\"\n");
  auto r = d.Once({"-log-level=debug"});
  EXPECT_EQ(r.exit_code, 1) << r.err;  // the check fails

  std::istringstream lines(r.err);
  std::string line;
  size_t n = 0;
  while (std::getline(lines, line)) {
    ++n;
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        line,
        R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(Z|[+-][0-9]{2}:[0-9]{2}) [^ ]* [^ ]+\[[0-9]+\]: )"
        R"((FATAL|ERROR|WARNING|INFO|DEBUG) )"))
        << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
  EXPECT_GT(n, 3u);
  EXPECT_EQ(Count(r.err, "\nINFO forged"), 0u) << r.err;
  EXPECT_NE(r.err.find(R"(odd\nINFO forged name.toml)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(R"(/app/k\nINFO forged key)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(R"(out\nINFO forged output\x1b[0m)"), std::string::npos) << r.err;
}

TEST(LoggingTest, TextStaysTheDefaultAndABadFormatIsFatal) {
  DaemonDir d;
  auto r = d.Once();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("]: INFO Backend set to file\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('{'), std::string::npos) << r.err;

  r = d.Once({"-log-format=yaml"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("FATAL not a valid log format: \"yaml\" (text or json)\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace quillet_e2e
