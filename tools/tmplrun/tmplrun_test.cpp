// tmplrun as a process: data mapping, options, errors and exit statuses.
#include <gtest/gtest.h>

#include <string>

#include "process.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

const std::string kTmplrun = std::string(QUILLET_BIN_DIR) + "/tmplrun";

TEST(Tmplrun, RendersWithJsonDataMappedToGoTypes) {
  TempDir dir;
  WriteFile(dir.Join("t.tmpl"),
            "{{printf \"%T %T %T %T %T\" .i .f .e .l .m}} {{.n}} {{print .n}} {{.l}} {{.m}}\n");
  WriteFile(dir.Join("d.json"),
            R"({"i": 3, "f": 1.5, "e": 1e3, "l": [1, "a"], "m": {"k": true}, "n": null})");
  auto r = testsupport::Run({kTmplrun, dir.Join("t.tmpl"), dir.Join("d.json")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "int float64 float64 []interface {} map[string]interface {} <no value> <nil> [1 a] "
            "map[k:true]\n");
}

TEST(Tmplrun, NameAndRepeatOptions) {
  TempDir dir;
  WriteFile(dir.Join("t.tmpl"), "{{.}}");
  auto r = testsupport::Run({kTmplrun, "-n", "5", dir.Join("t.tmpl")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "<no value>");

  WriteFile(dir.Join("bad.tmpl"), "line\n{{if}}");
  r = testsupport::Run({kTmplrun, "-name", "site.conf", dir.Join("bad.tmpl")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "template: site.conf:2: missing value for if\n");

  r = testsupport::Run({kTmplrun, dir.Join("bad.tmpl")});
  EXPECT_EQ(r.err, "template: bad.tmpl:2: missing value for if\n");
}

TEST(Tmplrun, ErrorsGoToStderrWithStatusOne) {
  TempDir dir;
  WriteFile(dir.Join("t.tmpl"), "ok {{index .l 9}}");
  WriteFile(dir.Join("d.json"), R"({"l": []})");
  auto r = testsupport::Run({kTmplrun, dir.Join("t.tmpl"), dir.Join("d.json")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "template: t.tmpl:1:5: executing \"t.tmpl\" at <index .l 9>: error calling index: "
            "index out of range: 9\n");

  WriteFile(dir.Join("bad.json"), "{");
  r = testsupport::Run({kTmplrun, dir.Join("t.tmpl"), dir.Join("bad.json")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("invalid JSON"), std::string::npos) << r.err;

  r = testsupport::Run({kTmplrun, dir.Join("missing.tmpl")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("missing.tmpl"), std::string::npos) << r.err;

  r = testsupport::Run({kTmplrun});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("usage: tmplrun"), std::string::npos) << r.err;

  r = testsupport::Run({kTmplrun, "-n", "0", dir.Join("t.tmpl")});
  EXPECT_EQ(r.exit_code, 1);
}

TEST(Tmplrun, KeyStoreFunctionsFromKvFile) {
  TempDir dir;
  WriteFile(dir.Join("t.tmpl"),
            "{{getv \"/app/name\"}}:{{range gets \"/app/hosts/*\"}} {{.Key}}={{.Value}}{{end}} "
            "{{ls \"/app\"}} {{getv \"/nope\" \"dflt\"}}");
  WriteFile(dir.Join("kv.json"),
            R"({"/app/name": "web", "/app/hosts/b": "10.0.0.2", "/app/hosts/a": "10.0.0.1"})");
  auto r = testsupport::Run({kTmplrun, "-kv", dir.Join("kv.json"), dir.Join("t.tmpl")});
  if (r.err.find("needs the function library") != std::string::npos) {
    GTEST_SKIP() << "tmplrun was built without the function library";
  }
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "web: /app/hosts/a=10.0.0.1 /app/hosts/b=10.0.0.2 [hosts name] dflt");

  WriteFile(dir.Join("missing.tmpl"), "{{getv \"/nope\"}}");
  r = testsupport::Run({kTmplrun, "-kv", dir.Join("kv.json"), dir.Join("missing.tmpl")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "template: missing.tmpl:1:2: executing \"missing.tmpl\" at <getv \"/nope\">: error "
            "calling getv: key does not exist: /nope\n");

  WriteFile(dir.Join("bad.json"), R"({"/a": 1})");
  r = testsupport::Run({kTmplrun, "-kv", dir.Join("bad.json"), dir.Join("t.tmpl")});
  EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
