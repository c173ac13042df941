#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace quillet::metrics {
namespace {

TEST(RegistryTest, ExpositionOfEveryType) {
  Registry r;
  auto& renders = r.Add<Counter>("q_renders_total", "Renders.", {"resource", "outcome"});
  auto& gauge = r.Add<Gauge>("q_loaded", "Loaded\\resources\nnow.");
  auto& hist = r.Add<Histogram>("q_seconds", "Time.", {"command"}, {0.1, 1});
  r.Add<Counter>("q_unused_total", "Never used.", {"x"});

  renders.With({"b.toml", "updated"}).Inc();
  renders.With({"a.toml", "failed"}).Inc(2);
  renders.With({"b.toml", "updated"}).Inc();
  gauge.With({}).Set(2.5);
  hist.With({"check"}).Observe(0.05);
  hist.With({"check"}).Observe(0.1);  // bounds are inclusive
  hist.With({"check"}).Observe(3);

  EXPECT_EQ(r.Write(),
            "# HELP q_renders_total Renders.\n"
            "# TYPE q_renders_total counter\n"
            "q_renders_total{resource=\"a.toml\",outcome=\"failed\"} 2\n"
            "q_renders_total{resource=\"b.toml\",outcome=\"updated\"} 2\n"
            "# HELP q_loaded Loaded\\\\resources\\nnow.\n"
            "# TYPE q_loaded gauge\n"
            "q_loaded 2.5\n"
            "# HELP q_seconds Time.\n"
            "# TYPE q_seconds histogram\n"
            "q_seconds_bucket{command=\"check\",le=\"0.1\"} 2\n"
            "q_seconds_bucket{command=\"check\",le=\"1\"} 2\n"
            "q_seconds_bucket{command=\"check\",le=\"+Inf\"} 3\n"
            "q_seconds_sum{command=\"check\"} 3.15\n"
            "q_seconds_count{command=\"check\"} 3\n"
            "# HELP q_unused_total Never used.\n"
            "# TYPE q_unused_total counter\n");
}

// The three escapes of the text format; other control characters are valid
// as they are, and bytes that are not UTF-8 become U+FFFD, one per byte, so
// that the exposition is always valid UTF-8.
TEST(RegistryTest, LabelValuesAreEscaped) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain.toml", "plain.toml"},
      {"quote\"d", "quote\\\"d"},
      {"back\\slash", "back\\\\slash"},
      {"new\nline", "new\\nline"},
      {"tab\tstays", "tab\tstays"},
      {"cr\r esc\x1b del\x7f", "cr\r esc\x1b del\x7f"},
      {std::string("nul\0.toml", 9), std::string("nul\0.toml", 9)},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"latin1 caf\xe9.toml", "latin1 caf\xef\xbf\xbd.toml"},
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xff\"\\\n", "\xef\xbf\xbd\\\"\\\\\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.in), c.out) << c.in;
  Registry r;
  r.Add<Gauge>("g", "h", {"resource"}).With({"a\"b\\c\nd"}).Set(1);
  EXPECT_NE(r.Write().find("g{resource=\"a\\\"b\\\\c\\nd\"} 1\n"), std::string::npos) << r.Write();
}

// Series of things that are gone (a resource no longer loaded) can be
// dropped: one label set exactly, or every one whose value of a label is not
// among those kept; a dropped series that is used again starts afresh.
TEST(RegistryTest, SeriesAreRemoved) {
  Registry r;
  auto& renders = r.Add<Counter>("q_total", "R.", {"resource", "outcome"});
  auto& last = r.Add<Gauge>("q_last", "L.", {"resource"});
  for (const char* res : {"a.toml", "b.toml", "c.toml"}) {
    renders.With({res, "updated"}).Inc(3);
    renders.With({res, "failed"}).Inc();
    last.With({res}).Set(7);
  }
  renders.Remove({"a.toml", "failed"});
  renders.Remove({"nothing.toml", "failed"});  // no such series: nothing happens
  EXPECT_EQ(renders.Retain("resource", {"a.toml", "c.toml", "new.toml"}), 2u);  // b's two
  EXPECT_EQ(last.Retain("resource", {"c.toml"}), 2u);
  EXPECT_EQ(last.Retain("no_such_label", {}), 0u);
  renders.With({"b.toml", "updated"}).Inc();
  EXPECT_EQ(r.Write(),
            "# HELP q_total R.\n"
            "# TYPE q_total counter\n"
            "q_total{resource=\"a.toml\",outcome=\"updated\"} 3\n"
            "q_total{resource=\"b.toml\",outcome=\"updated\"} 1\n"
            "q_total{resource=\"c.toml\",outcome=\"failed\"} 1\n"
            "q_total{resource=\"c.toml\",outcome=\"updated\"} 3\n"
            "# HELP q_last L.\n"
            "# TYPE q_last gauge\n"
            "q_last{resource=\"c.toml\"} 7\n");
}

TEST(RegistryTest, Values) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"},           {1, "1"},
               {-3, "-3"},         {1700000000, "1700000000"},
               {0.25, "0.25"},     {1e-9, "1e-09"},
               {INFINITY, "+Inf"}, {-INFINITY, "-Inf"},
               {NAN, "NaN"},       {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.text) << c.text;
}

// Concurrent updates are all counted, and every histogram read is
// consistent: cumulative buckets, +Inf equal to the count.
TEST(RegistryTest, ConcurrentUpdatesAndReads) {
  Registry r;
  auto& counter = r.Add<Counter>("c_total", "c", {"t"});
  auto& hist = r.Add<Histogram>("h", "h", {}, {1, 2, 3});
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        counter.With({t % 2 ? "odd" : "even"}).Inc();
        hist.With({}).Observe(i % 4 + 0.5);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    Histogram::Snapshot s = hist.With({}).Read();
    for (size_t b = 1; b < s.cumulative.size(); ++b)
      ASSERT_LE(s.cumulative[b - 1], s.cumulative[b]);
    ASSERT_EQ(s.cumulative.back(), s.count);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.With({"odd"}).value() + counter.With({"even"}).value(),
            uint64_t{kThreads} * kEach);
  Histogram::Snapshot s = hist.With({}).Read();
  EXPECT_EQ(s.count, uint64_t{kThreads} * kEach);
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{kThreads * kEach / 4, kThreads * kEach / 2,
                                                 kThreads * kEach * 3 / 4, kThreads * kEach}));
  EXPECT_DOUBLE_EQ(s.sum, kThreads * (kEach / 4) * (0.5 + 1.5 + 2.5 + 3.5));
}

}  // namespace
}  // namespace quillet::metrics
