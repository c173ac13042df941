// The function library seen from templates: each case renders a small
// template with the full function map (general functions plus the lookups of
// a filled key store) and compares the output or the error with what Go's
// text/template gives for the same template and functions.
#include "resource/template/funcs/funcs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "fake_resolver.h"
#include "keystore/store.h"
#include "resource/template/funcs/funcs_basic.h"
#include "resource/template/funcs/sprig/funcs_sprig.h"
#include "texttemplate/template.h"

namespace quillet::resource::template_ {
namespace {

// One template and what it renders to (or "ERROR: " and the error).
struct Case {
  // Used only in the failure message, to find the case.
  const char* name;
  // Template source, parsed afresh by Render for each case.
  const char* text;
  // Compared as a whole string, so error cases pin the position and wording as well.
  const char* want;
};

// Gives each test a filled key store, canned DNS answers and the merged function map. GoogleTest
// builds a new fixture object for every test, so a test may change store_ or funcs_ without
// affecting the others.
class FuncsTest : public ::testing::Test {
 protected:
  FuncsTest() {
    // Only the first element names std::pair; the element type for the rest follows from it. The
    // data is chosen for its contrasts: /a and /b hold values in the opposite order to their keys,
    // and /app/longer/key has the longest key but the shortest value among the keys two levels
    // below /app.
    for (auto [k, v] : {std::pair{"/app/db/host", "db1"},
                        {"/app/db/port", "5432"},
                        {"/app/name", "shop"},
                        {"/app/longer/key", "x"},
                        {"/b", "y"},
                        {"/a", "z"}}) {
      store_.Set(k, v);
    }
    // Stored out of text order, so the sorted output seen in the lookup tests comes from the
    // functions and not from this table.
    resolver_.hosts["db.test"] = {"10.0.0.2", "2001:db8::1", "10.0.0.10"};
    resolver_.srv["_etcd._tcp.example.test"] = {{"b.example.test.", 80, 1, 2},
                                                {"a.example.test.", 80, 3, 4},
                                                {"a.example.test.", 10000, 5, 6}};
    // The general functions come first and the store functions are merged over them; addFuncs lets
    // the later map win where a name occurs in both.
    funcs_ = newFuncMap(resolver_);
    addFuncs(funcs_, StoreFuncs(store_));
  }

  // The output, or "ERROR: " and the error text.
  std::string Render(const std::string& text) {
    // A new template for each call keeps variables and parsed text from carrying over. Its name
    // "t" is what appears in expected errors such as "template: t:1:2", where 1 is the line and 2
    // the byte offset in that line, counted from 0.
    texttemplate::Template t("t");
    // Functions are registered before parsing because, as in Go, the parser needs to know the
    // names it meets.
    t.Funcs(funcs_);
    // The separate prefix keeps a parse failure from being taken for an execution error, so a case
    // that expects "ERROR: " also proves that its template parsed.
    if (Error err = t.Parse(text); !err.ok()) return "PARSE ERROR: " + err.message();
    std::string out;
    // Output written before the failure is dropped; only the error is returned.
    if (Error err = t.Execute(&out); !err.ok()) return "ERROR: " + err.message();
    return out;
  }

  // Uses EXPECT_EQ, so one bad case does not hide the results of those after it.
  void Check(std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.name << ": " << c.text;
  }

  // Declared before funcs_, so the store and the resolver are destroyed after the map whose
  // functions were made from them.
  keystore::Store store_;
  FakeResolver resolver_;
  FuncMap funcs_;
};

// The expected names are the 35 general functions followed by the 7 that read the key store. A
// function added to or removed from either map has to be changed here and in the counts below.
TEST_F(FuncsTest, MapHoldsTheFortyTwoFunctions) {
  std::set<std::string> names;
  for (const auto& [name, fn] : funcs_) names.insert(name);
  const std::set<std::string> want = {"base",
                                      "dir",
                                      "split",
                                      "join",
                                      "toUpper",
                                      "toLower",
                                      "contains",
                                      "replace",
                                      "trimSuffix",
                                      "json",
                                      "jsonArray",
                                      "map",
                                      "getenv",
                                      "datetime",
                                      "hostname",
                                      "fileExists",
                                      "base64Encode",
                                      "base64Decode",
                                      "parseBool",
                                      "atoi",
                                      "add",
                                      "sub",
                                      "mul",
                                      "div",
                                      "mod",
                                      "seq",
                                      "reverse",
                                      "sortByLength",
                                      "sortKVByLength",
                                      "lookupIP",
                                      "lookupIPV4",
                                      "lookupIPV6",
                                      "lookupSRV",
                                      "lookupIfaceIPV4",
                                      "lookupIfaceIPV6",
                                      "exists",
                                      "ls",
                                      "lsdir",
                                      "get",
                                      "gets",
                                      "getv",
                                      "getvs"};
  // Beside them, the Sprig functions, none of which takes a daemon name.
  std::set<std::string> sprig;
  for (const auto& [name, fn] : SprigFuncs()) {
    // The names must not overlap: a shared one would let one function replace the other in the
    // map, and the size sum below would no longer add up.
    EXPECT_EQ(want.count(name), 0u) << name;
    sprig.insert(name);
  }
  std::set<std::string> all = want;
  all.insert(sprig.begin(), sprig.end());
  // Equality of the sets catches both a missing name and an unexpected extra one.
  EXPECT_EQ(names, all);
  // Called without a resolver here; the count shows that the lookup functions are present in that
  // form as well.
  EXPECT_EQ(newFuncMap().size(), 35u + sprig.size());
  EXPECT_EQ(StoreFuncs(store_).size(), 7u);
}

// "base" is in the target already and is replaced, while "extra" is new, so the map grows by one
// and not by two.
TEST_F(FuncsTest, AddFuncsReplacesSameNamedEntries) {
  FuncMap target = newFuncMap(resolver_);
  FuncMap source;
  source["base"] = texttemplate::MakeFunc([](std::string_view) { return std::string("mine"); });
  source["extra"] = texttemplate::MakeFunc([] { return int64_t{7}; });
  addFuncs(target, source);
  EXPECT_EQ(target.size(), newFuncMap(resolver_).size() + 1);
  // Render reads the fixture's map, so the merged copy has to be put there. "dir" in the template
  // shows that entries not named in the source are left as they were.
  funcs_ = target;
  EXPECT_EQ(Render("{{base \"/a/b\"}} {{extra}} {{dir \"/a/b\"}}"), "mine 7 /a");
}

// "dir" cuts after the last slash, so "/a/b/" gives "/a/b" and not "/a". Splitting empty text
// still yields one empty element, and an empty separator splits by UTF-8 character. Replacing the
// empty string inserts before characters, here twice because of the count; -1 means no limit. Some
// literals are broken after a byte escape because the next letter is itself a hex digit. The sharp
// s has no single upper-case letter and stays.
TEST_F(FuncsTest, TextAndPathFunctions) {
  Check({{"base", R"({{base "/a/b/"}}|{{base ""}}|{{base "///"}})", "b|.|/"},
         {"dir", R"({{dir "/a/b/"}}|{{dir "a"}}|{{dir ""}}|{{dir "/a"}})", "/a/b|.|.|/"},
         {"split",
          "{{split \"a,b,\" \",\"}}|{{len (split \"\" \",\")}}|{{split \"h\xc3\xa9llo\" \"\"}}",
          "[a b ]|1|[h \xc3\xa9 l l o]"},
         {"split index", R"({{index (split "a:b" ":") 1}})", "b"},
         {"join", R"({{join (split "a.b.c" ".") "/"}})", "a/b/c"},
         {"case",
          "{{toUpper \"stra\xc3\x9f"
          "e \xc3\xa9\"}}|{{toLower \"\xc3\x80"
          "B\"}}",
          "STRA\xc3\x9f"
          "E \xc3\x89|\xc3\xa0"
          "b"},
         {"contains", R"({{contains "abc" ""}}|{{contains "abc" "d"}}|{{contains "abc" "bc"}})",
          "true|false|true"},
         {"replace", R"({{replace "a.b.c" "." "/" -1}}|{{replace "abc" "" "-" 2}})", "a/b/c|-a-bc"},
         {"trimSuffix", R"({{trimSuffix "x.conf" ".conf"}}|{{trimSuffix "x" ".conf"}})", "x|x"}});
}

// Numbers from JSON are floats, yet 1 prints as "1" and 1e21 as "1e+21", as Go prints them. A null
// inside a list prints as "<nil>", but a missing key gives "<no value>". "map" takes key and value
// in turn: a repeated key keeps its last value, no arguments make an empty map, and an odd count
// or a key that is not text is an error. Maps print in key order, which keeps the expected text
// fixed.
TEST_F(FuncsTest, JsonAndMap) {
  Check(
      {{"json tree",
        R"({{$m := json "{\"a\":{\"b\":[1,2.5,\"x\",null,true]},\"n\":1e21}"}})"
        R"({{$m.a.b}}|{{$m.n}}|{{index $m.a.b 1}}|{{$m.missing}})",
        "[1 2.5 x <nil> true]|1e+21|2.5|<no value>"},
       {"json not an object", R"({{json "[1]"}})",
        R"(ERROR: template: t:1:2: executing "t" at <json "[1]">: error calling json: )"
        R"(json: cannot unmarshal array into Go value of type map[string]interface {})"},
       {"json syntax", R"({{json "{\"a\":1} x"}})",
        R"(ERROR: template: t:1:2: executing "t" at <json "{\"a\":1} x">: error calling json: )"
        R"(invalid character 'x' after top-level value)"},
       {"jsonArray", R"({{range jsonArray "[1,\"a\",{\"k\":\"v\"}]"}}[{{.}}]{{end}})",
        "[1][a][map[k:v]]"},
       {"map",
        R"({{$m := map "a" 1 "b" "x" "a" 3}}{{$m}}|{{len (map)}}|{{(map "k" (map "n" 2)).k.n}})",
        "map[a:3 b:x]|0|2"},
       {"map odd", R"({{map "a" 1 "b"}})",
        R"(ERROR: template: t:1:2: executing "t" at <map "a" 1 "b">: error calling map: invalid map call)"},
       {"map key", R"({{map 1 2}})",
        R"(ERROR: template: t:1:2: executing "t" at <map 1 2>: error calling map: map keys must be strings)"}});
}

// The newline inside the base64 text is ignored by the decoder. "parseBool" follows
// strconv.ParseBool, so "t", "0" and "True" are accepted but "yes" is not. The result of "atoi"
// goes straight into "add", which shows that it is an int and not text.
TEST_F(FuncsTest, ConversionsAndEncodings) {
  Check(
      {{"base64", "{{base64Encode \"hello\"}}|{{base64Decode \"aGVs\\nbG8=\"}}", "aGVsbG8=|hello"},
       {"base64 bad", R"({{base64Decode "a"}})",
        R"(ERROR: template: t:1:2: executing "t" at <base64Decode "a">: error calling base64Decode: )"
        R"(illegal base64 data at input byte 0)"},
       {"parseBool", R"({{parseBool "True"}}|{{parseBool "0"}}|{{if parseBool "t"}}yes{{end}})",
        "true|false|yes"},
       {"parseBool bad", R"({{parseBool "yes"}})",
        R"(ERROR: template: t:1:2: executing "t" at <parseBool "yes">: error calling parseBool: )"
        R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
       {"atoi", R"({{atoi "-42"}}|{{add (atoi "40") 2}})", "-42|42"},
       {"atoi bad", R"({{atoi "12a"}})",
        R"(ERROR: template: t:1:2: executing "t" at <atoi "12a">: error calling atoi: )"
        R"(strconv.Atoi: parsing "12a": invalid syntax)"}});
}

// Overflow wraps in two's complement, so the largest int plus 1 is the smallest. Division
// truncates toward zero and the remainder takes the sign of the dividend: 7 / -2 is -3, leaving 7
// - 6 = 1. The smallest int divided by -1 gives itself; a plain C++ division of these operands is
// undefined, so this case needs its own handling. A wrong argument type is reported at the
// argument's own offset, before the function is called.
TEST_F(FuncsTest, Arithmetic) {
  Check({{"wrapping", "{{add 9223372036854775807 1}}|{{sub 3 5}}|{{mul 3 -4}}",
          "-9223372036854775808|-2|-12"},
         {"truncation", "{{div 7 -2}}|{{mod 7 -2}}|{{div -9223372036854775808 -1}}|{{mod 5 -1}}",
          "-3|1|-9223372036854775808|0"},
         {"div by zero", "{{div 1 0}}",
          R"(ERROR: template: t:1:2: executing "t" at <div 1 0>: error calling div: )"
          R"(runtime error: integer divide by zero)"},
         {"mod by zero", "{{mod 1 0}}",
          R"(ERROR: template: t:1:2: executing "t" at <mod 1 0>: error calling mod: )"
          R"(runtime error: integer divide by zero)"},
         {"variables", "{{$x := 3}}{{add $x 4}}", "7"},
         {"seq", "{{seq 1 3}}|{{seq 3 1}}|{{seq 2 2}}|{{range seq 1 3}}{{.}},{{end}}",
          "[1 2 3]|[]|[2]|1,2,3,"},
         {"string for int", R"({{add "a" 1}})",
          R"(ERROR: template: t:1:6: executing "t" at <"a">: expected integer; found "a")"},
         {"float for int", "{{add 1.5 1}}",
          R"(ERROR: template: t:1:6: executing "t" at <1.5>: expected integer; found 1.5)"}});
}

// "reverse" changes lists of strings and of pairs, and hands back other values as they came,
// including a list decoded from JSON. Assigning the result to $_ suppresses its output, so
// printing $l afterwards proves that the list itself was changed. The trailing comma in the ties
// case adds an empty element, which sorts first and leaves a blank after the bracket. Pairs are
// ordered by the length of the key, not of the value: /app/longer/key comes last although its
// value "x" is the shortest.
TEST_F(FuncsTest, SortingAndReversingWorkInPlace) {
  Check({{"reverse", R"({{reverse (split "a,b,c" ",")}}|{{reverse 5}}|{{reverse "abc"}})",
          "[c b a]|5|abc"},
         {"reverse in place", R"({{$l := split "x,y" ","}}{{$_ := reverse $l}}{{$l}})", "[y x]"},
         {"reverse pairs", R"({{range reverse (gets "/app/db/*")}}{{.Key}};{{end}})",
          "/app/db/port;/app/db/host;"},
         {"reverse other lists", R"({{reverse (jsonArray "[1,2]")}})", "[1 2]"},
         {"sortByLength", R"({{sortByLength (split "ccc,a,bb" ",")}})", "[a bb ccc]"},
         // Stable: equal lengths keep their order.
         {"sortByLength ties", R"({{sortByLength (split "ccc,a,bb,x," ",")}})", "[ a x bb ccc]"},
         {"sortByLength in place", R"({{$l := split "ccc,a" ","}}{{$_ := sortByLength $l}}{{$l}})",
          "[a ccc]"},
         {"sortKVByLength",
          R"({{range sortKVByLength (gets "/app/*/*")}}{{.Key}}={{.Value}};{{end}})",
          "/app/db/host=db1;/app/db/port=5432;/app/longer/key=x;"}});
}

TEST_F(FuncsTest, KeyStoreLookups) {
  Check(
      {{"get", R"({{(get "/app/name").Value}}|{{(get "/app/name").Key}}|{{get "/app/name"}})",
        "shop|/app/name|{/app/name shop}"},
       {"exists", R"({{exists "/app/name"}}|{{exists "/nope"}})", "true|false"},
       {"get missing", R"({{get "/missing"}})",
        R"(ERROR: template: t:1:2: executing "t" at <get "/missing">: error calling get: )"
        R"(key does not exist: /missing)"},
       {"getv", R"({{getv "/missing" "a" "b"}}|{{getv "/app/name"}}|{{getv "/app/name" "d"}})",
        "a|shop|shop"},
       {"getv missing", R"({{getv "/missing"}})",
        R"(ERROR: template: t:1:2: executing "t" at <getv "/missing">: error calling getv: )"
        R"(key does not exist: /missing)"},
       {"gets", R"({{range gets "/app/*"}}{{.Key}}={{.Value}};{{end}}|{{len (gets "/none/*")}})",
        "/app/name=shop;|0"},
       {"gets bad pattern", R"({{gets "["}})",
        R"(ERROR: template: t:1:2: executing "t" at <gets "[">: error calling gets: )"
        R"(syntax error in pattern)"},
       {"getvs sorts by value", R"({{getvs "/?"}})", "[y z]"},
       {"ls", R"({{ls "/app"}}|{{ls "/app/db"}}|{{ls "/"}})", "[db longer name]|[host port]|[a b]"},
       {"lsdir", R"({{lsdir "/app"}}|{{lsdir "/app/db"}}|{{lsdir "/"}})", "[db longer]|[]|[]"},
       {"range ls",
        R"({{range $d := lsdir "/app"}}{{$d}}:{{getv (printf "/app/%s/host" $d) "-"}};{{end}})",
        "db:db1;longer:-;"}});
}

// Uses a template directly instead of Render, because the point is to run one parsed template
// twice. The key is added between the runs, so the second output can change only if the functions
// read the live store and not a copy taken when the map was built.
TEST_F(FuncsTest, StoreFunctionsSeeLaterChanges) {
  texttemplate::Template t("t");
  t.Funcs(funcs_);
  ASSERT_TRUE(t.Parse(R"({{getv "/new" "none"}})").ok());
  std::string before, after;
  ASSERT_TRUE(t.Execute(&before).ok());
  store_.Set("/new", "here");
  ASSERT_TRUE(t.Execute(&after).ok());
  EXPECT_EQ(before, "none");
  EXPECT_EQ(after, "here");
}

// The error's position tells which check refused the call: an offset at the argument means that
// its type was wrong, an offset at the function name that the count was. A wrong count shows up on
// execution, since these cases expect "ERROR: " and not a parse error. Lists made by "split" stay
// typed as []string, so their elements count as string and the list is refused where pairs are
// wanted.
TEST_F(FuncsTest, ArgumentMismatchesReadAsGo) {
  Check(
      {{"not a list", R"({{join "a" ","}})",
        R"(ERROR: template: t:1:7: executing "t" at <"a">: can't handle "a" for arg of type []string)"},
       {"too few args", R"({{split "a"}})",
        R"(ERROR: template: t:1:2: executing "t" at <split>: wrong number of args for split: want 2 got 1)"},
       // A list-of-pairs parameter takes nil as an empty list and refuses
       // constants at the argument, as a Go []KVPair parameter does.
       {"nil pairs", R"({{sortKVByLength nil}}|{{range sortKVByLength nil}}x{{else}}none{{end}})",
        "[]|none"},
       {"constant for pairs", R"({{sortKVByLength 3}})",
        R"(ERROR: template: t:1:17: executing "t" at <3>: can't handle 3 for arg of type []keystore.KVPair)"},
       {"pairs of a store lookup", R"({{range sortKVByLength (gets "/nothing/*")}}x{{end}}.)", "."},
       // Go's types of the numbers of times and SRV records: an int
       // parameter refuses them.
       {"int64 of a time",
        R"({{printf "%T %T %T" (datetime).Unix (datetime).UnixNano (datetime).Day}})",
        "int64 int64 int"},
       {"int64 for an int", R"({{add (datetime).Unix 1}})",
        R"(ERROR: template: t:1:7: executing "t" at <datetime>: wrong type for value; expected int; got int64)"},
       // Elements of a []interface {} that are nil print unpadded.
       {"nil elements", R"({{printf "%10v" (jsonArray "[true,null]")}})", "[      true <nil>]"},
       // Elements of a typed list are of their own type, not interface {}.
       {"field of a text", R"({{range split "a" ","}}{{.X}}{{end}})",
        R"(ERROR: template: t:1:25: executing "t" at <.X>: can't evaluate field X in type string)"}});
  // Not a list of pairs: Go reports this before the call.
  EXPECT_NE(Render(R"({{sortKVByLength (split "a" ",")}})")
                .find("wrong type for value; expected []keystore.KVPair; got []string"),
            std::string::npos);
}

TEST_F(FuncsTest, EnvironmentAndHost) {
  ::setenv("QUILLET_FUNCS_T_SET", "v", 1);
  ::setenv("QUILLET_FUNCS_T_EMPTY", "", 1);
  ::unsetenv("QUILLET_FUNCS_T_UNSET");
  // A variable that is set but empty is treated like an unset one when a default is given. With no
  // default the result is empty text, and of several defaults only the first counts, so the four
  // calls give v, d, nothing and a.
  Check({{"getenv",
          R"({{getenv "QUILLET_FUNCS_T_SET" "d"}}|{{getenv "QUILLET_FUNCS_T_EMPTY" "d"}}|)"
          R"({{getenv "QUILLET_FUNCS_T_UNSET"}}|{{getenv "QUILLET_FUNCS_T_UNSET" "a" "b"}})",
          "v|d||a"},
         {"fileExists", R"({{fileExists "/"}}|{{fileExists "/nonexistent/quillet/x"}})",
          "true|false"}});
  auto host = Hostname();
  // Has to stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(Render("{{hostname}}"), *host);
}

// The clock and the time zone differ from run to run, so these checks look at the shape of the
// output or at a lower bound, not at an exact time.
TEST_F(FuncsTest, Datetime) {
  // "2006" is the year in Go's reference layout and is replaced by the current one.
  const std::string year = Render(R"({{(datetime).Format "2006"}})");
  ASSERT_EQ(year.size(), 4u) << year;
  EXPECT_EQ(Render(R"({{$t := datetime}}{{if gt $t.Unix 1600000000}}recent{{end}})"), "recent");
  // The default form: "2006-01-02 15:04:05.999999999 -0700 MST".
  const std::string s = Render("{{datetime}}");
  // The length is tested first so that the indexes stay in range. Positions 4, 10 and 13 are the
  // dash after the year, the blank after the date and the colon after the hour.
  EXPECT_TRUE(s.size() >= 25 && s[4] == '-' && s[10] == ' ' && s[13] == ':') << s;
  // Converting to UTC first makes the result independent of the machine's zone; the layout
  // "Z07:00" prints a bare Z for a zero offset.
  EXPECT_EQ(Render(R"({{(datetime).UTC.Format "MST Z07:00"}})"), "UTC Z");
}

// Names are answered from the fixture's tables, but the interface case reads the real loopback
// device. Port 10000 comes before 80 because SRV records are ordered as text. A failed lookup
// yields an empty list and the template runs on, as the trailing "go on" shows; a missing
// interface leaves nothing between the last two bars.
TEST_F(FuncsTest, DnsAndInterfaceLookups) {
  Check(
      {{"lookupIP", R"({{lookupIP "db.test"}})", "[10.0.0.10 10.0.0.2 2001:db8::1]"},
       {"lookupIPV4", R"({{lookupIPV4 "db.test"}})", "[10.0.0.10 10.0.0.2]"},
       {"lookupIPV6", R"({{lookupIPV6 "db.test"}})", "[2001:db8::1]"},
       {"lookup fails quietly",
        R"({{lookupIP "absent.test"}}|{{len (lookupIPV4 "absent.test")}}|go on)", "[]|0|go on"},
       {"lookupSRV",
        R"({{range lookupSRV "etcd" "tcp" "example.test"}}{{.Target}}:{{.Port}}:{{.Priority}}:{{.Weight}};{{end}})",
        "a.example.test.:10000:5:6;a.example.test.:80:3:4;b.example.test.:80:1:2;"},
       {"lookupSRV none", R"({{len (lookupSRV "x" "udp" "absent.test")}})", "0"},
       {"iface", R"({{lookupIfaceIPV4 "lo"}}|{{lookupIfaceIPV4 "quillet-none0"}}|)",
        "127.0.0.1||"}});
}

}  // namespace
}  // namespace quillet::resource::template_
