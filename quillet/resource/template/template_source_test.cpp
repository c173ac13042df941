// Where a resource's template comes from (a file under templates/, or the
// resource's own contents) and the delimiters it is parsed with.
#include <gtest/gtest.h>

#include "process.h"
#include "resource/template/check.h"
#include "resource/template/template_resource.h"
#include "template_resource_testing.h"

namespace quillet::resource::template_ {
namespace {

using testsupport::MakeDirs;
using testsupport::TemplateFixture;
using testsupport::WriteFile;

// A TOML basic string holding text.
std::string TomlString(const std::string& text) {
  std::string out = "\"";
  // Quotes and backslashes gain a backslash, and a newline becomes the two characters \n, since a
  // TOML basic string may not hold a raw line break. Other control characters pass through as they
  // are, so callers must not use them.
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Each case runs the whole path: load the resource, process() it against the two stored values,
// then compare dest. The cases share one dest, which still holds the previous case's text when the
// next begins, so the empty contents case passes only if process() replaces "8080 >>" with
// nothing.
TEST(TemplateSource, FileOrContentsWithTheirDelimiters) {
  TemplateFixture f;
  f.client->values = {{"/app/port", "8080"}, {"/app/host", "db"}};
  MakeDirs(f.dir.Join("out"));
  const std::string dest = f.dir.Join("out/app.conf");
  // In the delimited file case {{ literal }} is plain text, and the trimming comment action
  // removes the line breaks on both sides of it, so the result ends at 8080. With just the left
  // delimiter set, }} still closes the action and >> stays as text.
  struct Case {
    const char* name;
    std::string file;   // templates/app.tmpl; "" for none
    std::string lines;  // src or contents, and delimiters
    std::string want;   // dest afterwards
  } cases[] = {
      {"file", "port={{getv \"/app/port\"}}\n", "src = \"app.tmpl\"\n", "port=8080\n"},
      {"file with delimiters",
       "{{ literal }} port=[[getv \"/app/port\"]]\n[[- /* a comment */ -]]\n",
       "src = \"app.tmpl\"\nleft_delimiter = \"[[\"\nright_delimiter = \"]]\"\n",
       "{{ literal }} port=8080"},
      {"contents", "", "contents = " + TomlString("host={{getv \"/app/host\"}}\n") + "\n",
       "host=db\n"},
      {"contents multi-line", "",
       "contents = '''\n{{range gets \"/app/*\"}}{{.Key}}={{.Value}}\n{{end}}'''\n",
       "/app/host=db\n/app/port=8080\n"},
      {"contents with delimiters", "",
       "contents = '<%= getv \"/app/host\" %> {{x}} <%=- if true %> y <%=- end %>'\n"
       "left_delimiter = \"<%=\"\nright_delimiter = \"%>\"\n",
       "db {{x}} y"},
      {"only the left delimiter", "",
       "contents = '<< getv \"/app/port\" }} >>'\nleft_delimiter = \"<<\"\n", "8080 >>"},
      {"empty contents", "", "contents = \"\"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the template left by an earlier case, so that a contents case cannot be satisfied by a
    // file. Removing a missing file is not an error.
    std::filesystem::remove(f.dir.Join("templates/app.tmpl"));
    if (!c.file.empty()) WriteFile(f.dir.Join("templates/app.tmpl"), c.file);
    auto t = f.Load("[template]\n" + c.lines + "dest = \"" + dest + "\"\nkeys = [\"/app\"]\n");
    ASSERT_TRUE(t.ok()) << t.error().message();
    Error err = (*t)->process();
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(testsupport::ReadFile(dest), c.want);
  }
}

TEST(TemplateSource, ExactlyOneOfSrcAndContentsAndErrorsNameTheTemplate) {
  TemplateFixture f;
  const std::string path = f.dir.Join("conf.d/r.toml");
  // An action that never closes: it fails to parse with the default delimiters but is plain text
  // once the left delimiter is <%, so the last case below wants no error.
  WriteFile(f.dir.Join("templates/a.tmpl"), "{{");
  // Loading: src and contents, or neither, names the resource.
  for (const char* body : {"[template]\nsrc = \"a.tmpl\"\ncontents = \"x\"\n", "[template]\n"}) {
    auto t = f.Load(body);
    ASSERT_FALSE(t.ok()) << body;
    // rfind() from position 0 can match only at the start, so this is a prefix test that leaves
    // the reason after the dash open.
    EXPECT_EQ(t.error().message().rfind("Cannot process template resource " + path + " - ", 0), 0u)
        << t.error().message();
  }
  EXPECT_NE(f.Load("[template]\nsrc = \"a\"\ncontents = \"x\"\n")
                .error()
                .message()
                .find("src and contents both given"),
            std::string::npos);

  // Parsing: an inline template is named after its resource; delimiters
  // apply to both kinds.
  struct Case {
    const char* name;
    std::string lines;
    std::string want;
  } cases[] = {
      {"contents", "contents = \"a\\n{{if}}\"\n",
       "Unable to process contents of " + path + ", template: r.toml:2: missing value for if"},
      {"contents with delimiters", "contents = \"<<.x}} <<.x\"\nleft_delimiter = \"<<\"\n",
       "Unable to process contents of " + path + ", template: r.toml:1: unclosed action"},
      {"file", "src = \"a.tmpl\"\n",
       "Unable to process template " + f.dir.Join("templates/a.tmpl") +
           ", template: a.tmpl:1: unclosed action"},
      {"file with delimiters the file does not use", "src = \"a.tmpl\"\nleft_delimiter = \"<%\"\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = f.Load("[template]\n" + c.lines + "dest = \"" + f.dir.Join("x") + "\"\n");
    ASSERT_TRUE(t.ok()) << t.error().message();
    auto parsed = (*t)->parseTemplate();
    EXPECT_EQ(parsed.ok() ? "" : parsed.error().message(), c.want);
  }

  // The configuration check parses contents as it parses a file.
  Config check = f.config;
  // A copy of the configuration without a store client: the check has to parse templates without
  // reading any values.
  check.StoreClient = nullptr;
  f.Resource("r.toml",
             "[template]\ncontents = \"{{nofunc}}\"\ndest = \"" + f.dir.Join("x") + "\"\n");
  f.Resource("s.toml",
             "[template]\ncontents = \"[[.]]\"\nleft_delimiter = \"[[\"\n"
             "right_delimiter = \"]]\"\ndest = \"" +
                 f.dir.Join("y") + "\"\n");
  CheckResult checked = checkConfiguration(check);
  // Both resources are counted but only r.toml is reported: an unknown function already fails at
  // parsing, while [[.]] parses with its own delimiters.
  EXPECT_EQ(checked.resources, 2u);
  EXPECT_EQ(checked.problems,
            (std::vector<std::string>{"Unable to process contents of " + path +
                                      ", template: r.toml:1: function \"nofunc\" not defined"}));
}

}  // namespace
}  // namespace quillet::resource::template_
