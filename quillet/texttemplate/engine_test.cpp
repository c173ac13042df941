// Behaviour of the engine's C++ interface: functions made from lambdas,
// objects with fields and methods, the template set operations, the guards
// against runaway templates, and concurrent execution. The language itself
// is covered by conformance_test.cpp against Go.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "texttemplate/template.h"

namespace texttemplate {
namespace {

std::string Render(const std::string& text, const FuncMap& funcs = {},
                   const Value& data = Value::NoValue(), std::string* error = nullptr) {
  Template t("t");
  t.Funcs(funcs);
  std::string out;
  Error err = t.Parse(text);
  if (err.ok()) err = t.Execute(&out, data);
  if (error != nullptr) {
    *error = err.message();
  } else {
    EXPECT_TRUE(err.ok()) << err.message();
  }
  return out;
}

std::string RenderError(const std::string& text, const FuncMap& funcs = {},
                        const Value& data = Value::NoValue()) {
  std::string error;
  Render(text, funcs, data, &error);
  return error;
}

// A time-like object: a Stringer with methods taking arguments.
class Clock final : public Object {
 public:
  explicit Clock(int64_t seconds) : seconds_(seconds) {}
  std::string_view TypeName() const override { return "time.Time"; }
  bool String(std::string* out) const override {
    *out = "T+" + std::to_string(seconds_);
    return true;
  }
  const Function* Method(std::string_view name) const override {
    static const Function format = MakeMethod<Clock>([](const Clock& c, std::string_view layout) {
      return std::string(layout) + "@" + std::to_string(c.seconds_);
    });
    static const Function unix = MakeMethod<Clock>([](const Clock& c) { return c.seconds_; });
    static const Function add = MakeMethod<Clock>(
        [](const Clock& c, int64_t d) { return Value::Make<Clock>(c.seconds_ + d); });
    if (name == "Format") return &format;
    if (name == "Unix") return &unix;
    if (name == "Add") return &add;
    return nullptr;
  }

 private:
  int64_t seconds_;
};

TEST(Functions, LambdaParametersAndResultsFollowTheirCppTypes) {
  FuncMap f;
  f["sum"] = MakeFunc([](int64_t a, int b) { return a + b; });
  f["half"] = MakeFunc([](double x) { return x / 2; });
  f["flag"] = MakeFunc([](bool b) { return !b; });
  f["words"] = MakeFunc([](std::string_view s) {
    return std::vector<std::string>{std::string(s), std::string(s)};
  });
  f["count"] =
      MakeFunc([](const std::vector<std::string>& l) { return static_cast<int64_t>(l.size()); });
  f["keys"] = MakeFunc([](const Map& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  });
  f["first"] = MakeFunc(
      [](std::string a, Variadic<std::string> rest) { return rest.empty() ? a : rest.front(); });
  f["port"] = MakeFunc([](uint64_t p) { return p + 1; });
  f["mk"] = MakeFunc([](Variadic<Value> kv) {
    Map m;
    for (size_t i = 0; i + 1 < kv.size(); i += 2) m[std::string(kv[i].str())] = kv[i + 1];
    return m;
  });
  EXPECT_EQ(
      Render("{{sum 2 3}} {{half 3}} {{flag false}} {{words \"a\"}} {{count (words \"x\")}}", f),
      "5 1.5 true [a a] 2");
  EXPECT_EQ(Render("{{keys (mk \"b\" 1 \"a\" 2)}} {{first \"a\"}} {{first \"a\" \"b\" \"c\"}}", f),
            "[a b] a b");
  EXPECT_EQ(RenderError("{{port 1}}", f), "");  // untyped constants fit uint parameters
  EXPECT_EQ(RenderError("{{port -1}}", f),
            "template: t:1:7: executing \"t\" at <-1>: expected unsigned integer; found -1");
  EXPECT_EQ(
      RenderError("{{sum 1}}", f),
      "template: t:1:2: executing \"t\" at <sum>: wrong number of args for sum: want 2 got 1");
  EXPECT_EQ(RenderError("{{first}}", f),
            "template: t:1:2: executing \"t\" at <first>: wrong number of args for first: want at "
            "least 1 got 0");
  EXPECT_EQ(RenderError("{{count (mk)}}", f),
            "template: t:1:9: executing \"t\" at <mk>: wrong type for value; expected []string; "
            "got map[string]interface {}");
}

TEST(Functions, ErrorsStopTheRenderAndKeepTheOutputSoFar) {
  FuncMap f;
  f["atoi"] = MakeFunc([](std::string_view s) -> Result<int64_t> {
    if (s != "7") return Error("strconv.Atoi: parsing \"" + std::string(s) + "\": invalid syntax");
    return int64_t{7};
  });
  std::string error;
  EXPECT_EQ(Render("a{{atoi \"7\"}}b{{atoi \"x\"}}c", f, Value::NoValue(), &error), "a7b");
  EXPECT_EQ(error,
            "template: t:1:16: executing \"t\" at <atoi \"x\">: error calling atoi: "
            "strconv.Atoi: parsing \"x\": invalid syntax");
}

TEST(Functions, ReplacingAFunctionAfterParsingTakesEffect) {
  Template t("t");
  FuncMap f;
  f["v"] = MakeFunc([] { return std::string("old"); });
  t.Funcs(f);
  ASSERT_TRUE(t.Parse("{{v}}").ok());
  f["v"] = MakeFunc([] { return std::string("new"); });
  t.Funcs(f);
  EXPECT_EQ(*t.ExecuteToString(), "new");
}

// A shared map is referred to, not copied: it behaves as a copied one
// (later Funcs calls replace its functions, in either order, also after
// parsing; bad names fail the parse), and the template keeps it alive after
// every other owner let go.
TEST(Functions, SharedMapsActLikeCopiedOnesAndStayAlive) {
  auto make = [](const char* text) { return MakeFunc([text] { return std::string(text); }); };
  auto shared = std::make_shared<FuncMap>();
  (*shared)["a"] = make("shared-a");
  (*shared)["b"] = make("shared-b");
  (*shared)["len"] = make("shared-len");  // replaces a built-in
  FuncMap copied;
  copied["b"] = make("copied-b");
  copied["c"] = make("copied-c");

  Template first("t");
  first.Funcs(std::shared_ptr<const FuncMap>(shared)).Funcs(copied);
  ASSERT_TRUE(first.Parse("{{a}} {{b}} {{c}} {{len}} {{print 1}}").ok());
  Template second("t");
  second.Funcs(copied).Funcs(std::shared_ptr<const FuncMap>(shared));
  ASSERT_TRUE(second.Parse("{{a}} {{b}} {{c}} {{len}}").ok());
  shared.reset();  // only the templates hold the map now
  EXPECT_EQ(*first.ExecuteToString(), "shared-a copied-b copied-c shared-len 1");
  EXPECT_EQ(*second.ExecuteToString(), "shared-a shared-b copied-c shared-len");

  // Replaced after parsing, a shared function gives way to a copied one.
  FuncMap later;
  later["a"] = make("later-a");
  first.Funcs(later);
  EXPECT_EQ(*first.ExecuteToString(), "later-a copied-b copied-c shared-len 1");

  auto bad = std::make_shared<const FuncMap>(FuncMap{{"a-b", make("x")}});
  Template t("t");
  t.Funcs(bad);
  EXPECT_EQ(t.Parse("x").message(), "function name \"a-b\" is not a valid identifier");
}

TEST(Functions, InvalidNamesAndUnknownFunctionsFailTheParse) {
  Template t("t");
  FuncMap f;
  f["a-b"] = MakeFunc([] { return 1; });
  t.Funcs(f);
  EXPECT_EQ(t.Parse("x").message(), "function name \"a-b\" is not a valid identifier");
  EXPECT_EQ(RenderError("{{nope}}"), "template: t:1: function \"nope\" not defined");
}

TEST(Functions, ListsAreSharedLikeGoSlices) {
  FuncMap f;
  f["reverse"] = MakeFunc([](Value v) {
    if (v.is_list()) std::reverse(v.MutableList().begin(), v.MutableList().end());
    return v;
  });
  f["abc"] = MakeFunc([] { return std::vector<std::string>{"a", "b", "c"}; });
  EXPECT_EQ(Render("{{$l := abc}}{{$r := reverse $l}}{{$l}} {{$r}} {{reverse 5}}", f),
            "[c b a] [c b a] 5");
}

// A view of a list under another type name (a Go conversion between a named
// list type and its underlying one) shares the elements and keeps its name.
TEST(Functions, ListViewsShareTheElements) {
  FuncMap f;
  f["reverse"] = MakeFunc([](Value v) {
    if (v.is_list()) std::reverse(v.MutableList().begin(), v.MutableList().end());
    return v;
  });
  f["named"] = MakeFunc([] { return Value::TypedList({Value("a"), Value("b")}, "main.Names"); });
  f["plain"] = MakeFunc([](Value v) { return v.AsListType("[]string"); });
  f["named_again"] = MakeFunc([](Value v) { return v.AsListType("main.Names"); });
  EXPECT_EQ(Render("{{$n := named}}{{$p := plain $n}}{{$r := reverse $p}}"
                   "{{printf \"%T %T %T %v %v\" $n $p (named_again $p) $n (index $p 0)}}",
                   f),
            "main.Names []string main.Names [b a] b");
}

TEST(Objects, FieldsMethodsAndStringForm) {
  FuncMap f;
  f["now"] = MakeFunc([] { return Value::Make<Clock>(100); });
  Value kv = Struct::Make("keystore.KVPair", {{"Key", "/a"}, {"Value", "1"}});
  Map data{{"T", Value::Make<Clock>(5)}, {"KV", kv}};
  EXPECT_EQ(Render("{{.T}} {{.T.Unix}} {{.T.Format \"2006\"}} {{(now).Add 5}} {{(.T.Add 1).Unix}}",
                   f, Value(data)),
            "T+5 5 2006@5 T+105 6");
  EXPECT_EQ(
      Render("{{.KV}} {{.KV.Key}}={{.KV.Value}} {{printf \"%+v|%q\" .KV .T}}", f, Value(data)),
      "{/a 1} /a=1 {Key:/a Value:1}|\"T+5\"");
  EXPECT_EQ(RenderError("{{.T.Format 1}}", f, Value(data)),
            "template: t:1:12: executing \"t\" at <1>: expected string; found 1");
  // Values taken from a map are interface{} values to Go, and so named.
  EXPECT_EQ(RenderError("{{.T.Nope}}", f, Value(data)),
            "template: t:1:4: executing \"t\" at <.T.Nope>: can't evaluate field Nope in type "
            "interface {}");
  EXPECT_EQ(RenderError("{{(now).Nope}}", f, Value(data)),
            "template: t:1:3: executing \"t\" at <now>: can't evaluate field Nope in type "
            "time.Time");
  EXPECT_EQ(
      RenderError("{{.KV.Key 1}}", f, Value(data)),
      "template: t:1:5: executing \"t\" at <.KV.Key>: Key has arguments but cannot be invoked "
      "as function");
  EXPECT_EQ(Render("{{eq .KV .KV}} {{if .T}}true{{end}}", f, Value(data)), "true true");
}

TEST(TemplateSet, ParseFileUsesTheBaseNameAndGoErrors) {
  std::string dir = testing::TempDir();
  std::string path = dir + "/site.conf.tmpl";
  std::ofstream(path) << "{{define \"x\"}}X{{end}}body {{template \"x\"}}";

  Template same("site.conf.tmpl");
  ASSERT_TRUE(same.ParseFile(path).ok());
  EXPECT_EQ(*same.ExecuteToString(), "body X");
  EXPECT_EQ(same.DefinedTemplates(), "; defined templates are: \"site.conf.tmpl\", \"x\"");

  Template other("other");
  ASSERT_TRUE(other.ParseFile(path).ok());
  EXPECT_EQ(other.Execute(nullptr).message(),
            "template: other: \"other\" is an incomplete or empty template");
  ASSERT_TRUE(other.Lookup("site.conf.tmpl").has_value());
  EXPECT_EQ(*other.Lookup("site.conf.tmpl")->ExecuteToString(), "body X");

  EXPECT_EQ(Template("t").ParseFile(dir + "/missing.tmpl").message(),
            "open " + dir + "/missing.tmpl: No such file or directory");
}

TEST(TemplateSet, LaterParsesRedefineButEmptyBodiesDoNot) {
  Template t("t");
  ASSERT_TRUE(t.Parse("{{define \"x\"}}one{{end}}[{{template \"x\"}}]").ok());
  ASSERT_TRUE(t.Parse("{{define \"x\"}}two{{end}}").ok());
  EXPECT_EQ(*t.ExecuteToString(), "[two]");
  std::string out;
  EXPECT_EQ(t.ExecuteTemplate(&out, "nope").message(),
            "template: no template \"nope\" associated with template \"t\"");
  EXPECT_TRUE(t.ExecuteTemplate(&out, "x").ok());
  EXPECT_EQ(out, "two");
  EXPECT_FALSE(t.Option("missingkey=bogus").ok());
  EXPECT_FALSE(t.Option("other=1").ok());
}

TEST(Guards, SelfRecursionEndsWithAnError) {
  EXPECT_EQ(
      RenderError("{{define \"a\"}}{{template \"a\" .}}{{end}}{{template \"a\" .}}"),
      "template: t:1:25: executing \"a\" at <{{template \"a\" .}}>: exceeded maximum template "
      "depth (100000)");
}

TEST(Guards, RecursionOnASmallStackEndsWithAnError) {
  // A thread with 256 KiB of stack cannot hold Go's depth limit; the
  // executor notices the stack running out and fails instead of crashing.
  struct Arg {
    std::string error;
  } arg;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    static_cast<Arg*>(p)->error = RenderError(
        "{{define \"a\"}}{{if true}}{{template \"a\" .}}{{end}}{{end}}{{template \"a\" 1}}");
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &arg), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_NE(arg.error.find("exceeded maximum template depth"), std::string::npos) << arg.error;
}

TEST(Guards, DeepNestingFailsToParse) {
  std::string parens = "{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}";
  EXPECT_EQ(RenderError(parens), "template: t:1: max expression depth exceeded");
  std::string ifs;
  for (int i = 0; i < 5000; ++i) ifs += "{{if true}}";
  for (int i = 0; i < 5000; ++i) ifs += "{{end}}";
  EXPECT_EQ(RenderError(ifs), "template: t:1: max expression depth exceeded");
  // Nesting within the limit still works.
  std::string ok = "{{" + std::string(200, '(') + "1" + std::string(200, ')') + "}}";
  EXPECT_EQ(Render(ok), "1");
}

TEST(Guards, BudgetsEndRunawayExecution) {
  Template loop("t");
  loop.Limits(ExecLimits{.max_output_bytes = 0, .max_steps = 1000});
  ASSERT_TRUE(loop.Parse("{{range 1000000000}}{{end}}").ok());
  EXPECT_EQ(loop.Execute(nullptr).message(),
            "template: t:1:8: executing \"t\" at <{{range 1000000000}}{{end}}>: exceeded maximum "
            "number of execution steps (1000)");

  Template big("t");
  big.Limits(ExecLimits{.max_output_bytes = 1000, .max_steps = 0});
  ASSERT_TRUE(big.Parse("{{range 100}}{{printf \"%50s\" \"x\"}}{{end}}").ok());
  std::string out;
  EXPECT_NE(big.Execute(&out).message().find("exceeded maximum output size (1000 bytes)"),
            std::string::npos);
  EXPECT_LE(out.size(), 1100u);
}

TEST(Guards, LargeTemplatesParseAndRun) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line {{.}} {{if .}}yes{{end}}\n";
  std::string out = Render(text, {}, Value(1));
  EXPECT_EQ(out.size(), 20000u * std::string("line 1 yes\n").size());
}

TEST(Streaming, ExecuteToHandsOnTheOutputInBoundedPieces) {
  Template t("t");
  ASSERT_TRUE(t.Parse("{{define \"row\"}}row {{.}}\n{{end}}"
                      "head\n{{range 100000}}{{template \"row\" .}}{{end}}tail\n")
                  .ok());
  std::string whole;
  ASSERT_TRUE(t.Execute(&whole).ok());
  std::string streamed;
  size_t pieces = 0, largest = 0;
  ASSERT_TRUE(t.ExecuteTo([&](std::string_view piece) {
                 ++pieces;
                 largest = std::max(largest, piece.size());
                 streamed.append(piece);
                 return Error();
               }).ok());
  EXPECT_EQ(streamed, whole);
  EXPECT_GT(pieces, 1u);
  EXPECT_LT(largest, 128u * 1024);  // far below the whole output
  EXPECT_GT(whole.size(), 900000u);

  // The output limit counts what was handed on too.
  t.Limits(ExecLimits{.max_output_bytes = 200000, .max_steps = 0});
  Error err = t.ExecuteTo([](std::string_view) { return Error(); });
  EXPECT_NE(err.message().find("exceeded maximum output size (200000 bytes)"), std::string::npos)
      << err.message();
}

TEST(Streaming, AWriterErrorEndsTheExecutionAsItIs) {
  Template t("t");
  ASSERT_TRUE(t.Parse("{{range 1000000}}some text {{.}}\n{{end}}").ok());
  int calls = 0;
  Error err = t.ExecuteTo([&](std::string_view) {
    return ++calls == 2 ? Error("write /x: no space left on device") : Error();
  });
  EXPECT_EQ(err.message(), "write /x: no space left on device");
  EXPECT_EQ(calls, 2);

  // A small output arrives in one piece at the end.
  Template small("s");
  ASSERT_TRUE(small.Parse("a{{1}}b").ok());
  std::vector<std::string> got;
  ASSERT_TRUE(small
                  .ExecuteTo([&](std::string_view p) {
                    got.emplace_back(p);
                    return Error();
                  })
                  .ok());
  EXPECT_EQ(got, std::vector<std::string>{"a1b"});
}

TEST(Concurrency, OneParsedTemplateExecutesOnManyThreads) {
  FuncMap f;
  f["twice"] = MakeFunc([](std::string s) { return s + s; });
  Template t("t");
  t.Funcs(f);
  ASSERT_TRUE(t.Parse("{{range $k, $v := .}}{{$k}}={{twice $v}};{{end}}").ok());
  Map data;
  for (int i = 0; i < 50; ++i) data["k" + std::to_string(i)] = Value("v" + std::to_string(i));
  Value dot(std::move(data));
  std::string expected = *t.ExecuteToString(dot);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < 300; ++i) {
        auto r = t.ExecuteToString(dot);
        if (!r.ok() || *r != expected) ++mismatches[static_cast<size_t>(n)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(Unicode, ClassesAreGo119sForIdentifiersQuotingAndJs) {
  // Expectations from Go 1.19's text/template (Unicode 13): U+08BE is a
  // letter, U+0661 a digit, U+1E2C0 and U+30000 astral letters; U+0870
  // (assigned only in Unicode 14) and U+2060 are not printable, U+1E2FF is
  // printable but no letter.
  EXPECT_EQ(Render("{{$\u08be := 1}}{{$\u08be}}|{{$x\u0661 := 2}}{{$x\u0661}}|"
                   "{{$\U0001e2c0 := 3}}{{$\U0001e2c0}}|{{$\U00030000 := 4}}{{$\U00030000}}"),
            "1|2|3|4");
  struct BadIdentifier {
    const char* text;
    const char* error;
  };
  for (const BadIdentifier& c : {
           BadIdentifier{"{{$\u0870 := 1}}", "template: t:1: bad character U+0870"},
           BadIdentifier{"{{$a\u2060 := 1}}", "template: t:1: bad character U+2060"},
           BadIdentifier{"{{$\U0001e2ff := 1}}",
                         "template: t:1: bad character U+1E2FF '\U0001e2ff'"},
       }) {
    EXPECT_EQ(RenderError(c.text), c.error) << c.text;
  }

  EXPECT_EQ(Render("{{js \"\u0378\"}}|{{js \"\ufdff\"}}|{{js \"\u2060\u00e9\U0001fbf0\"}}|"
                   "{{js \"\u0870\"}}"),
            "\\u0378|\\uFDFF|\\u2060\u00e9\U0001fbf0|\\u0870");
  EXPECT_EQ(Render("{{printf \"%#U|%#U|%#U|%#U\" 0x2060 0x8be 0x870 0x10ffff}}"),
            "U+2060|U+08BE '\u08be'|U+0870|U+10FFFF");
  EXPECT_EQ(Render("{{printf \"%q|%+q|%q|%#q|%#q\" \"\u0870\u08be\" \"\u00e9\" 0x1fbf0 \"\ufeff\" "
                   "\"\u2060\"}}"),
            "\"\\u0870\u08be\"|\"\\u00e9\"|'\U0001fbf0'|\"\\ufeff\"|`\u2060`");

  FuncMap ok;
  ok["\u08bex"] = MakeFunc([] { return 1; });
  ok["x\u0661"] = MakeFunc([] { return 2; });
  EXPECT_EQ(Render("{{\u08bex}}{{x\u0661}}", ok), "12");
  struct BadName {
    const char* name;
    const char* error;
  };
  for (const BadName& c : {
           BadName{"\u0870", "function name \"\\u0870\" is not a valid identifier"},
           BadName{"x\u2060", "function name \"x\\u2060\" is not a valid identifier"},
       }) {
    FuncMap bad;
    bad[c.name] = MakeFunc([] { return 1; });
    Template t("t");
    t.Funcs(bad);
    EXPECT_EQ(t.Parse("x").message(), c.error);
  }
}

}  // namespace
}  // namespace texttemplate
