// Installation under stress: a reader racing rapid installs, and the daemon
// killed at random moments of a busy polling run. The destination must
// always hold one complete rendering.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <random>
#include <thread>

#include "daemon_fixture.h"
#include "process.h"

namespace quillet_e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Eventually;
using testsupport::ReadFile;
using testsupport::Subprocess;

// A rendering large enough that a partly written file would show: a header
// and a footer naming the value, and many lines in between.
constexpr const char* kBigTemplate =
    "BEGIN {{getv \"/v\"}}\n"
    "{{range seq 1 2000}}{{getv \"/v\"}} line {{.}}\n{{end}}"
    "END {{getv \"/v\"}}\n";

std::string Expected(const std::string& v) {
  std::string out = "BEGIN " + v + "\n";
  for (int i = 1; i <= 2000; ++i) out += v + " line " + std::to_string(i) + "\n";
  return out + "END " + v + "\n";
}

// The value a complete rendering was made from, or "" when the text is not
// one complete rendering.
std::string RenderedValue(const std::string& text) {
  if (text.rfind("BEGIN ", 0) != 0) return "";
  std::string v = text.substr(6, text.find('\n') - 6);
  return text == Expected(v) ? v : "";
}

TEST(Reliability, ReaderNeverSeesAPartialFileDuringRapidInstalls) {
  DaemonDir d;
  d.Data("v.yaml", "v: v0\n");
  d.Template("big.tmpl", kBigTemplate);
  d.Resource("big.toml", "[template]\nsrc = \"big.tmpl\"\ndest = \"" + d.out("big.conf") +
                             "\"\nkeys = [\"/v\"]\n");
  Subprocess q(d.Args({"-interval=0"}));
  ASSERT_TRUE(
      Eventually([&] { return RenderedValue(ReadFile(d.out("big.conf"))) == "v0"; }, seconds(20)))
      << q.Stderr();

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::string first_bad;
  std::thread reader([&] {
    while (!done) {
      std::string text = ReadFile(d.out("big.conf"));
      if (RenderedValue(text).empty() && bad++ == 0) first_bad = text.substr(0, 200);
      ++reads;
    }
  });

  constexpr int kInstalls = 1000;
  int installed = 0;
  for (int i = 1; i <= kInstalls; ++i) {
    const std::string v = "v" + std::to_string(i);
    d.Data("v.yaml", "v: " + v + "\n");
    if (!Eventually([&] { return RenderedValue(ReadFile(d.out("big.conf"))) == v; }, seconds(10))) {
      break;
    }
    ++installed;
  }
  done = true;
  reader.join();
  EXPECT_EQ(installed, kInstalls) << q.Stderr().substr(0, 2000);
  EXPECT_EQ(bad.load(), 0) << "first bad read: " << first_bad;
  EXPECT_GT(reads.load(), kInstalls);
}

TEST(Reliability, KillAtRandomMomentsLeavesOldOrNewContent) {
  DaemonDir d;
  d.Template("big.tmpl", kBigTemplate);
  constexpr int kResources = 8;
  for (int i = 0; i < kResources; ++i) {
    d.Resource("r" + std::to_string(i) + ".toml", "[template]\nsrc = \"big.tmpl\"\ndest = \"" +
                                                      d.out("r" + std::to_string(i)) +
                                                      "\"\nkeys = [\"/v\"]\n");
  }
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_ms(0, 60);
  constexpr int kRuns = 25;
  for (int run = 0; run < kRuns; ++run) {
    // Every destination starts as a complete "old" rendering; the daemon
    // polls without pause while the data flips between two new values.
    const std::string old_v = "old" + std::to_string(run);
    for (int i = 0; i < kResources; ++i) {
      testsupport::WriteFile(d.out("r" + std::to_string(i)), Expected(old_v));
    }
    d.Data("v.yaml", "v: a" + std::to_string(run) + "\n");
    Subprocess q(d.Args({"-interval=0"}));
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
      for (int n = 0; !stop; ++n) {
        d.Data("v.yaml", "v: " + std::string(n % 2 ? "b" : "a") + std::to_string(run) + "\n");
        std::this_thread::sleep_for(milliseconds(3));
      }
    });
    std::this_thread::sleep_for(milliseconds(20 + delay_ms(rng)));
    q.Kill();
    stop = true;
    flipper.join();

    const std::string allowed[] = {old_v, "a" + std::to_string(run), "b" + std::to_string(run)};
    for (int i = 0; i < kResources; ++i) {
      const std::string text = ReadFile(d.out("r" + std::to_string(i)));
      const std::string v = RenderedValue(text);
      EXPECT_TRUE(v == allowed[0] || v == allowed[1] || v == allowed[2])
          << "run " << run << " resource " << i << ": " << text.substr(0, 100);
    }
  }
}

}  // namespace
}  // namespace quillet_e2e
