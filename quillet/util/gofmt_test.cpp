// The daemon's %q (util::Quote) against the template engine's %q and against
// Go 1.19 itself (gotext/go_expected.h): one set of bytes for every text.
#include "util/gofmt.h"

#include <gtest/gtest.h>

#include <string>

#include "gotext/go_expected.h"
#include "texttemplate/template.h"

namespace quillet::util {
namespace {

using gotext::oracle::CodePointText;
using gotext::oracle::Fnv1a;

// The engine's {{printf "%q" .}} of s.
class EngineQuote {
 public:
  EngineQuote() : t_("q") { EXPECT_TRUE(t_.Parse("{{printf \"%q\" .}}").ok()); }
  std::string operator()(const std::string& s) const {
    auto out = t_.ExecuteToString(texttemplate::Value(s));
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : std::string();
  }

 private:
  texttemplate::Template t_;
};

TEST(Quote, SampleTextsMatchGoAndTheEngine) {
  EngineQuote engine;
  for (const auto& row : gotext::oracle::kGoTextRows) {
    std::string text(row.text);
    SCOPED_TRACE(row.quote_ascii);
    EXPECT_EQ(Quote(text), row.quote);
    EXPECT_EQ(engine(text), row.quote);
  }
}

TEST(Quote, EveryCodePointMatchesTheEngineAndGo) {
  EngineQuote engine;
  // Blocks of 4096 code points, so that a difference names its block; each
  // plane's blocks together must also hash as Go's Quote of the plane.
  constexpr char32_t kBlock = 0x1000;
  for (const auto& row : gotext::oracle::kGoPlaneRows) {
    const char32_t plane_lo = row.plane << 16;
    std::string joined = "\"";
    for (char32_t lo = plane_lo; lo < plane_lo + 0x10000; lo += kBlock) {
      std::string text = CodePointText(lo, lo + kBlock);
      std::string ours = Quote(text);
      ASSERT_EQ(ours, engine(text))
          << "code points from U+" << std::hex << static_cast<uint32_t>(lo);
      joined.append(ours, 1, ours.size() - 2);
    }
    joined += '"';
    EXPECT_EQ(Fnv1a(joined), row.quote_hash) << "plane " << row.plane;
  }
}

TEST(Quote, GoStringSliceQuotesEachItemLikeGo) {
  EXPECT_EQ(GoStringSlice({"a b", "\xE2\x81\xA0", "\xFF"}),
            "[]string{\"a b\", \"\\u2060\", \"\\xff\"}");
}

}  // namespace
}  // namespace quillet::util
