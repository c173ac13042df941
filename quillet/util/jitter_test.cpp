#include "util/jitter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <optional>
#include <set>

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

// The knob is read once per process, so each value is tried in a fresh one:
// the thread-safe death test style re-runs the test binary for its child.
TEST(JitterDeathTest, EnvironmentTurnsJitterOffOnlyWithOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::optional<const char*> value;  // nothing: not set at all
    bool exact;                        // delays come out without jitter
  };
  const Case cases[] = {
      {"off", "off", true},                    // the one value that turns it off
      {"unset", std::nullopt, false},          // as in production
      {"empty", "", false},                    // set, but to nothing
      {"another word", "no", false},           // not a switch of several values
      {"capitals are not off", "OFF", false},  // the value is matched exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) {
      setenv("QUILLET_RETRY_JITTER", *c.value, 1);
    } else {
      unsetenv("QUILLET_RETRY_JITTER");
    }
    EXPECT_EXIT(
        {
          std::set<long long> draws;
          for (int i = 0; i < 200; ++i) draws.insert(Jitter(milliseconds(1000), 0.5).count());
          const bool jitter_exact = draws == std::set<long long>{1000};
          Backoff backoff(milliseconds(100), milliseconds(1000), 0.5);
          bool backoff_exact = true;
          for (long long want : {100, 200, 400, 800, 1000, 1000}) {
            backoff_exact = backoff_exact && backoff.Next().count() == want;
          }
          fprintf(stderr, "jitter exact %d, backoff exact %d\n", jitter_exact, backoff_exact);
          // A negative base still comes out as 0.
          const bool clamped = Jitter(milliseconds(-5), 0.5) == milliseconds(0);
          _exit(clamped && jitter_exact == c.exact && backoff_exact == c.exact ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
  unsetenv("QUILLET_RETRY_JITTER");
}

}  // namespace
}  // namespace quillet::util
