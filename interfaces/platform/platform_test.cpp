// Tests of the platform library: splitting and joining, hexadecimal coding,
// integer parsing, regular expressions, text encodings and the string cipher.
#include <gtest/gtest.h>

#include "istring.h"
#include "kivencryptstring.h"
#include "kivfileutils.h"
#include "kivhex.h"
#include "kivstringutils.h"
#include "obsoleteregexp.h"
#include "ustring.h"

namespace {

using Tokens = KIVTValOrderedVector<ObsoleteString>;

TEST(SdfStringToArrayTest, SplitsAtBlanksAndKeepsQuotedRuns) {
  struct Case {
    const char* text;
    Tokens tokens;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"a", {"a"}},
      {"ADD_REPOSITORY myRepository \"my description\"",
       {"ADD_REPOSITORY", "myRepository", "my description"}},
      {"a   b", {"a", "b"}},
      {" a b ", {"a", "b"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"x\"y z\"w", {"xy zw"}},
      {"\"open quote runs on", {"open quote runs on"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Tokens out;
    sdfStringToArray(c.text, out, ' ');
    EXPECT_EQ(out, c.tokens);
  }
}

TEST(StringToArrayTest, SplitsAtEverySeparator) {
  Tokens out;
  stringToArray("Samples/austin.kvw", out, '/');
  EXPECT_EQ(out, (Tokens{"Samples", "austin.kvw"}));
  out.clear();
  stringToArray("/abs/path.kvw", out, '/');
  EXPECT_EQ(out, (Tokens{"", "abs", "path.kvw"}));
  out.clear();
  stringToArray("plain", out, '/');
  EXPECT_EQ(out, (Tokens{"plain"}));
}

TEST(ArrayToStringTest, JoinsWithEmptyItems) {
  ObsoleteString out;
  arrayToString({"", "a", "", "b", ""}, out, false, '\n');
  EXPECT_EQ(out, "\na\n\nb\n");
  arrayToString({"a b", "c"}, out, true, ' ');
  EXPECT_EQ(out, "\"a b\" c");
}

TEST(HexTest, RoundTripAndBadInput) {
  ObsoleteString hex, bytes;
  encodeToHex(std::string("AB\0\xff", 4), hex, false);
  EXPECT_EQ(hex, "414200FF");
  encodeToHex("\xab", hex, true);
  EXPECT_EQ(hex, "ab");
  EXPECT_TRUE(decodeFromHex("414243", bytes));
  EXPECT_EQ(bytes, "ABC");
  EXPECT_TRUE(decodeFromHex("00fF", bytes));
  EXPECT_EQ(bytes, std::string("\0\xff", 2));
  EXPECT_FALSE(decodeFromHex("414", bytes));
  EXPECT_EQ(bytes, "");
  EXPECT_FALSE(decodeFromHex("4G", bytes));
  EXPECT_TRUE(decodeFromHex("", bytes));
}

TEST(CstrToInt2Test, WholeIntegersOnly) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  };
  const Case cases[] = {{"17", true, 17},
                        {"-1", true, -1},
                        {"+5", true, 5},
                        {"2147483647", true, 2147483647},
                        {"-2147483648", true, -2147483647 - 1},
                        {"2147483648", false, 0},
                        {"", false, 0},
                        {"-", false, 0},
                        {"12x", false, 0},
                        {" 1", false, 0},
                        {"1.0", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int value = 0;
    EXPECT_EQ(cstrToInt2(c.text, value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(ObsoleteRegexpTest, SearchesAnywhere) {
  ObsoleteRegexp workspace("\\.kv[we]$");
  size_t len = 0;
  EXPECT_EQ(workspace.index("a/b.kvw", 7, len), 3);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(workspace.index("b.kvwx", 6, len), -1);
  EXPECT_EQ(len, 0u);
  ObsoleteRegexp anywhere(".*\\.kds");
  std::string name = "reader.kds.bak";
  EXPECT_EQ(anywhere.index(name.data(), name.size(), len), 0);
  EXPECT_EQ(len, 10u);
  ObsoleteRegexp broken("(");
  EXPECT_FALSE(broken.valid());
  EXPECT_EQ(broken.index("(", 1, len), -1);
}

TEST(UStringTest, EncodingsAndStripping) {
  UString text("/tmp/\xc3\xa9t\xc3\xa9//", UString::Encoding::kProcess);
  stripMultiple(text, UString("/\\", UString::Encoding::kAscii), StripType::kTrailing);
  EXPECT_EQ(text.toBytes(UString::Encoding::kProcess), "/tmp/\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(text.toBytes(UString::Encoding::kAscii), "/tmp/?t?");
  std::u16string utf16 = u"a\u00e9\U0001F600";
  UString wide(utf16.data(), utf16.size());
  EXPECT_EQ(wide.toBytes(UString::Encoding::kProcess), "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(
      UString(wide.toBytes(UString::Encoding::kProcess), UString::Encoding::kProcess).toUtf16(),
      utf16);
  // Malformed UTF-8 becomes the replacement character.
  EXPECT_EQ(UString("a\xc3", UString::Encoding::kProcess).toUtf16(), u"a\ufffd");
}

TEST(FileUtilsTest, DirectoryPart) {
  EXPECT_EQ(fileDirName("/opt/kiv/bin/prog", true), "/opt/kiv/bin/");
  EXPECT_EQ(fileDirName("/opt/kiv/bin/prog", false), "/opt/kiv/bin");
  EXPECT_EQ(fileDirName("prog", true), "");
  EXPECT_TRUE(fileExists("/"));
  EXPECT_FALSE(fileExists(""));
}

TEST(KIVEncryptStringTest, RoundTripAndTamperDetection) {
  KIVStringValue key(std::string(189, 'k'));
  KIVStringValue other(std::string(189, 'o'));
  for (const std::string& plain : {std::string(), std::string("pw"), std::string(1000, 'x')}) {
    KIVStringValue sealed, opened;
    ASSERT_TRUE(KIVEncryptString(KIVStringValue(plain), key, sealed));
    EXPECT_EQ(sealed.size(), plain.size() + 28);
    ASSERT_TRUE(KIVDecryptString(sealed, key, opened));
    EXPECT_EQ(opened.value(), plain);
    EXPECT_FALSE(KIVDecryptString(sealed, other, opened));
    EXPECT_EQ(opened.value(), "");
    std::string bent = sealed.value();
    bent[bent.size() / 2] ^= 1;
    EXPECT_FALSE(KIVDecryptString(KIVStringValue(bent), key, opened));
  }
  // A fresh nonce each time.
  KIVStringValue a, b;
  KIVEncryptString(KIVStringValue("same"), key, a);
  KIVEncryptString(KIVStringValue("same"), key, b);
  EXPECT_NE(a.value(), b.value());
  // No key, no cipher.
  KIVStringValue out;
  EXPECT_FALSE(KIVEncryptString(KIVStringValue("x"), KIVStringValue(""), out));
  EXPECT_FALSE(KIVDecryptString(KIVStringValue("short"), key, out));
}

}  // namespace
