#include "util/jitter.h"

#include <gtest/gtest.h>

namespace quillet::util {
namespace {

using std::chrono::milliseconds;

TEST(JitterTest, DrawsStayWithinTheSpreadAndVary) {
  struct Case {
    const char* name;
    milliseconds base;
    double spread;
    milliseconds lo, hi;
  };
  const Case cases[] = {
      {"a tenth", milliseconds(1000), 0.1, milliseconds(900), milliseconds(1100)},
      {"none", milliseconds(1000), 0.0, milliseconds(1000), milliseconds(1000)},
      {"spread above 1 is clamped", milliseconds(100), 5.0, milliseconds(0), milliseconds(200)},
      {"negative spread is clamped", milliseconds(100), -1.0, milliseconds(100), milliseconds(100)},
      {"zero base", milliseconds(0), 0.5, milliseconds(0), milliseconds(0)},
      {"negative base", milliseconds(-5), 0.5, milliseconds(0), milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    milliseconds least = c.hi, most = c.lo;
    for (int i = 0; i < 2000; ++i) {
      milliseconds d = Jitter(c.base, c.spread);
      ASSERT_GE(d, c.lo);
      ASSERT_LE(d, c.hi);
      least = std::min(least, d);
      most = std::max(most, d);
    }
    // Draws are spread over the range, not stuck at one value.
    if (c.hi - c.lo >= milliseconds(100)) {
      EXPECT_GE(most - least, (c.hi - c.lo) / 2);
    }
  }
}

TEST(BackoffTest, DoublesUpToTheCapAndStartsOverAfterReset) {
  Backoff exact(milliseconds(100), milliseconds(1000), 0.0);
  const long long want[] = {100, 200, 400, 800, 1000, 1000};
  for (long long w : want) EXPECT_EQ(exact.Next().count(), w);
  exact.Reset();
  EXPECT_EQ(exact.Next().count(), 100);

  // With jitter a delay never passes the cap.
  Backoff jittered(milliseconds(100), milliseconds(1000), 0.5);
  for (int i = 0; i < 200; ++i) {
    milliseconds d = jittered.Next();
    ASSERT_GE(d, milliseconds(50));
    ASSERT_LE(d, milliseconds(1000));
  }
}

}  // namespace
}  // namespace quillet::util
