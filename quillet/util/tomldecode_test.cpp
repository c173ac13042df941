#include "util/tomldecode.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace quillet::util::tomldecode
