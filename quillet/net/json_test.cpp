#include "net/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace quillet::net {
namespace {

struct RoundTrip {
  const char* name;
  const char* input;
  const char* sorted;
};

TEST(JsonTest, SortedCompactTextKeepsNumbersAndEscapesHtml) {
  const RoundTrip cases[] = {
      {"members sorted by name", R"({"b":1,"a":{"d":true,"c":null}})",
       R"({"a":{"c":null,"d":true},"b":1})"},
      {"byte order, upper case first", R"({"b":1,"B":2,"a":3})", R"({"B":2,"a":3,"b":1})"},
      {"white space dropped", " { \"a\" : [ 1 , 2 ] } ", R"({"a":[1,2]})"},
      {"exact digits of numbers", R"([1.0,1.50,12345678901234567890123,1E+2,-0.0,3e-400])",
       R"([1.0,1.50,12345678901234567890123,1E+2,-0.0,3e-400])"},
      {"large integers", R"([18446744073709551615,-9223372036854775808])",
       R"([18446744073709551615,-9223372036854775808])"},
      {"html characters escaped", R"({"x":"<a href='y'>&amp;</a>"})",
       R"({"x":"\u003ca href='y'\u003e\u0026amp;\u003c/a\u003e"})"},
      {"control characters", "[\"a\\u0001b\\n\\t\\r\\\"\\\\\"]", R"(["a\u0001b\n\t\r\"\\"])"},
      {"line separators escaped", "[\"\\u2028\\u2029\"]", R"(["\u2028\u2029"])"},
      {"other unicode kept", "[\"h\\u00e9llo \xe2\x82\xac\"]", "[\"h\xc3\xa9llo \xe2\x82\xac\"]"},
      {"duplicate member: last value wins", R"({"a":1,"a":2})", R"({"a":2})"},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.input);
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().message();
    EXPECT_EQ(ToSortedJson(*v), c.sorted) << c.name;
  }
}

TEST(JsonTest, ParseErrorsAreClearAndNeverQuoteTheInput) {
  const char* bad[] = {"", "   ", "{", "[1,]", "{\"a\":secretvalue}", "1 2", "<html>oops</html>"};
  for (const char* input : bad) {
    auto v = ParseJson(input);
    ASSERT_FALSE(v.ok()) << input;
    EXPECT_EQ(v.error().message().find("secretvalue"), std::string::npos);
    EXPECT_EQ(v.error().message().find("html"), std::string::npos);
  }
  EXPECT_EQ(ParseJson("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(ParseJson("{\"a\":").error().message(), "unexpected end of JSON input");
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A document nested exactly kMaxJsonDepth levels, objects and lists in turn.
std::string Deepest() {
  std::string deepest, closing;
  for (int i = 0; i < kMaxJsonDepth; ++i) {
    deepest += i % 2 == 0 ? "{\"k\":" : "[";
    closing.insert(0, i % 2 == 0 ? "}" : "]");
  }
  return deepest + "1" + closing;
}

// The reader builds with a stack of its own; what walks a parsed tree
// recursively (the sorted writer, the destructor, the backends' flattening)
// is safe because no tree is deeper than kMaxJsonDepth, and a document at
// that depth round-trips on an ordinary thread.
TEST(JsonTest, DeepNestingIsAnErrorNotACrash) {
  const std::string deepest = Deepest();
  for (const std::string& deep :
       {std::string(100000, '['), Repeat("{\"a\":", 100000), "[" + deepest + "]"}) {
    auto v = ParseJson(deep);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "JSON nested deeper than 1000 levels");
  }
  std::string round_trip;
  std::thread([&] {
    auto v = ParseJson(deepest);
    ASSERT_TRUE(v.ok()) << v.error().message();
    round_trip = ToSortedJson(*v);
  }).join();
  EXPECT_EQ(round_trip, deepest);
}

// Answers read into nlohmann trees (the AWS clients') are bounded alike:
// nlohmann parses and frees without recursion, but its dump and copies
// recurse, and both are done with answers (a DynamoDB LastEvaluatedKey).
TEST(JsonTest, TreesOfAnswersAreBoundedToo) {
  const std::string deepest = Deepest();
  for (const std::string& bad : {std::string(100000, '[') + std::string(100000, ']'),
                                 "[" + deepest + "]", std::string("{\"a\":"), std::string("")}) {
    EXPECT_TRUE(ParseJsonTree(bad).is_discarded()) << bad.substr(0, 20);
  }
  std::string dumped;
  std::thread([&] {
    nlohmann::json tree = ParseJsonTree(deepest);
    ASSERT_FALSE(tree.is_discarded());
    nlohmann::json copy = tree;
    dumped = copy.dump();
  }).join();
  EXPECT_EQ(dumped, deepest);
  EXPECT_EQ(ParseJsonTree(R"({"a":[1,"x",null]})").dump(), R"({"a":[1,"x",null]})");
}

TEST(JsonTest, FindAndTypeNames) {
  auto v = ParseJson(R"({"s":"x","n":1,"b":false,"z":null,"l":[],"o":{}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Find("s")->TypeName(), "string");
  EXPECT_EQ(v->Find("n")->TypeName(), "number");
  EXPECT_EQ(v->Find("b")->TypeName(), "boolean");
  EXPECT_EQ(v->Find("z")->TypeName(), "null");
  EXPECT_EQ(v->Find("l")->TypeName(), "list");
  EXPECT_EQ(v->Find("o")->TypeName(), "object");
  EXPECT_EQ(v->Find("missing"), nullptr);
  EXPECT_EQ(v->Find("s")->Find("x"), nullptr);
}

TEST(JsonTest, NumberAsDoubleRejectsOutOfRange) {
  EXPECT_DOUBLE_EQ(*NumberAsDouble(JsonValue::Number("1.5e3")), 1500);
  auto big = NumberAsDouble(JsonValue::Number("1e400"));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "json: number 1e400 is out of range");
}

}  // namespace
}  // namespace quillet::net
