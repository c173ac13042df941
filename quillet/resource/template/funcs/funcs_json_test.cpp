/*
 * Decodes literal JSON text and compares the resulting value tree, or the exact error message,
 * with fixed expectations. DecodeJSONObject takes most of the input, while DecodeJSONArray serves
 * where the top level is a list or where its own type error is wanted. Successful decodes are
 * asserted with ok() before the value is read, so a failure stops that test instead of reading a
 * missing result. The tests share no state and can run in any order.
 */
#include "resource/template/funcs/funcs_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace quillet::resource::template_ {
namespace {

using texttemplate::Value;

TEST(DecodeJSONTest, MapsValuesAsGoInterfaces) {
  auto v = DecodeJSONObject(
      R"( {"s":"x\u00e9\n","n":1,"f":-2.5e3,"t":true,"z":false,"nil":null,
           "a":[1,"a",null,{"b":2}],"o":{"k":{}},"e":[]} )");
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_TRUE(v->is_map());
  const auto& m = v->map();
  ASSERT_EQ(m.size(), 9u);
  EXPECT_EQ(m.at("s").str(), "x\xc3\xa9\n");
  ASSERT_TRUE(m.at("n").is_float());  // every number is a float64
  EXPECT_EQ(m.at("n").float_value(), 1.0);
  EXPECT_EQ(m.at("f").float_value(), -2500.0);
  EXPECT_TRUE(m.at("t").is_bool() && m.at("t").boolean());
  EXPECT_TRUE(m.at("z").is_bool() && !m.at("z").boolean());
  EXPECT_TRUE(m.at("nil").is_nil());
  const auto& a = m.at("a").list();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].float_value(), 1.0);
  EXPECT_EQ(a[1].str(), "a");
  EXPECT_TRUE(a[2].is_nil());
  EXPECT_EQ(a[3].map().at("b").float_value(), 2.0);
  EXPECT_TRUE(m.at("o").map().at("k").map().empty());
  EXPECT_TRUE(m.at("e").list().empty());
}

TEST(DecodeJSONTest, ArrayOfNumberAndText) {
  auto v = DecodeJSONArray(R"([1, "a"])");
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->list().size(), 2u);
  EXPECT_EQ(v->list()[0].float_value(), 1.0);
  EXPECT_EQ(v->list()[1].str(), "a");
}

// The first number is 2^53 + 1, halfway between two float64 values, so the tie goes to the even
// one, 2^53. The last piece of input is an ordinary literal, not a raw one, so \xff there is a
// real invalid byte rather than a JSON escape.
TEST(DecodeJSONTest, NumbersAndStringsAsGoReadsThem) {
  auto v = DecodeJSONArray(R"([9007199254740993, 123456789012345678901234567890, 1e-400, -0, 0.1,)"
                           R"( "\ud83d\ude00", "\ud800\u0041", "\udc00", "\/", )"
                           "\"\xff\", \"\xef\xbf\xbd\"]");
  ASSERT_TRUE(v.ok()) << v.error().message();
  const auto& l = v->list();
  EXPECT_EQ(l[0].float_value(), 9007199254740992.0);  // rounded to the nearest float64
  EXPECT_EQ(l[1].float_value(), 1.2345678901234568e+29);
  EXPECT_EQ(l[2].float_value(), 0.0);  // underflow is zero, not an error
  // -0.0 compares equal to 0.0, so only the sign bit can show that the minus survived.
  EXPECT_TRUE(std::signbit(l[3].float_value()));
  EXPECT_EQ(l[4].float_value(), 0.1);
  EXPECT_EQ(l[5].str(), "\xf0\x9f\x98\x80");  // a surrogate pair
  EXPECT_EQ(l[6].str(),
            "\xef\xbf\xbd"
            "A");  // a lone surrogate is replaced
  EXPECT_EQ(l[7].str(), "\xef\xbf\xbd");
  EXPECT_EQ(l[8].str(), "/");
  EXPECT_EQ(l[9].str(), "\xef\xbf\xbd");  // invalid UTF-8 is replaced
  // U+FFFD that is already valid in the input passes through unchanged and ends up as the same
  // bytes.
  EXPECT_EQ(l[10].str(), "\xef\xbf\xbd");
}

TEST(DecodeJSONTest, LaterDuplicateKeyWins) {
  auto v = DecodeJSONObject(R"({"a":1,"a":2})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->map().at("a").float_value(), 2.0);
}

// Input that ends inside a number or a bare word is reported as if a blank followed, hence ' ' for
// "-" and "tr"; an unclosed object or string gives "unexpected end" instead. In "01" the number
// ends after the 0, so the 1 is the stray character. A byte such as \xc3 is shown as the code
// point U+00C3, which takes two bytes in the message.
TEST(DecodeJSONTest, ErrorsReadAsGoEncodingJson) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"[1]", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"\"s\"", "json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {"1", "json: cannot unmarshal number into Go value of type map[string]interface {}"},
      {"true", "json: cannot unmarshal bool into Go value of type map[string]interface {}"},
      {"null", "json: cannot unmarshal null into Go value of type map[string]interface {}"},
      {"[1] x", "invalid character 'x' after top-level value"},  // syntax is checked first
      {"{\"a\":1e400}", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"{\"a\":[1,1e400,1e500]}",
       "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"tr", "invalid character ' ' in literal true (expecting 'u')"},
      {"[nul]", "invalid character ']' in literal null (expecting 'l')"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":\"\x01\"}", "invalid character '\\x01' in string literal"},
      {"{\"a\":\"\\x\"}", "invalid character 'x' in string escape code"},
      {"{\"a\":\"\\u12g4\"}", "invalid character 'g' in \\u hexadecimal character escape"},
      {"[1e]", "invalid character ']' in exponent of numeric literal"},
      {"[1e+]", "invalid character ']' in exponent of numeric literal"},
      {"[-a]", "invalid character 'a' in numeric literal"},
      {"\xc3", "invalid character '\xc3\x83' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {std::string(10001, '[') + std::string(10001, ']'),
       "invalid character '[' exceeded max depth"},
  };
  // Each input goes to the object decoder, so a well-formed array at the top level ends in the
  // type error, but only after its syntax has passed.
  for (const auto& c : cases) {
    auto v = DecodeJSONObject(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().message(), c.want) << c.in;
  }
  auto obj = DecodeJSONArray("{}");
  ASSERT_FALSE(obj.ok());
  EXPECT_EQ(obj.error().message(),
            "json: cannot unmarshal object into Go value of type []interface {}");
}

// One object plus 9999 arrays makes exactly 10000 levels, the deepest allowed; the error table
// covers 10001.
TEST(DecodeJSONTest, DeepButAllowedNestingDecodes) {
  std::string text = "{\"a\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  auto v = DecodeJSONObject(text);
  ASSERT_TRUE(v.ok()) << v.error().message();
}

}  // namespace
}  // namespace quillet::resource::template_
