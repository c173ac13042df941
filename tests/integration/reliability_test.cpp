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

// n resources r0..r<n-1> rendering the big template into out/r<i>.
void BigResources(const DaemonDir& d, int n) {
  d.Template("big.tmpl", kBigTemplate);
  for (int i = 0; i < n; ++i) {
    d.Resource("r" + std::to_string(i) + ".toml", "[template]\nsrc = \"big.tmpl\"\ndest = \"" +
                                                      d.out("r" + std::to_string(i)) +
                                                      "\"\nkeys = [\"/v\"]\n");
  }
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
  constexpr int kResources = 8;
  BigResources(d, kResources);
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

TEST(Reliability, StoppedMidPassTheDaemonExitsCleanlyAndLeavesNoStagedFile) {
  DaemonDir d;
  d.Data("v.yaml", "v: x\n");
  constexpr int kResources = 4;
  BigResources(d, kResources);
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> delay_ms(0, 25);
  constexpr int kRuns = 200;
  int clean = 0;
  for (int run = 0; run < kRuns; ++run) {
    d.Data("v.yaml", "v: x" + std::to_string(run) + "\n");
    Subprocess q(d.Args({"-interval=0"}));
    ASSERT_TRUE(Eventually([&] { return testsupport::FileExists(d.out("r0")); }, seconds(20)))
        << q.Stderr();
    std::this_thread::sleep_for(milliseconds(delay_ms(rng)));
    q.Signal(run % 2 ? SIGTERM : SIGINT);
    const int code = q.Wait(seconds(10));
    EXPECT_EQ(code, 0) << "run " << run << ": signal " << q.term_signal() << "\n" << q.Stderr();
    EXPECT_EQ(d.StagedFiles(), std::vector<std::string>{}) << "run " << run;
    if (code == 0) ++clean;
    ::unlink(d.out("r0").c_str());
  }
  EXPECT_EQ(clean, kRuns);
}

// A check that takes long, and writes down its shell's and its child's pids.
std::string SlowCheckResource(const DaemonDir& d) {
  return "[template]\nsrc = \"big.tmpl\"\ndest = \"" + d.out("a.conf") +
         "\"\nkeys = [\"/v\"]\ncheck_cmd = \"sleep 60 & echo $$ $! > " + d.path("pids") +
         "; wait\"\n";
}

TEST(Reliability, StoppedDuringACheckNoStagedFileOrCommandOutlivesTheDaemon) {
  for (const bool oneTime : {false, true}) {
    DaemonDir d;
    d.Data("v.yaml", "v: x\n");
    d.Template("big.tmpl", kBigTemplate);
    d.Resource("a.toml", SlowCheckResource(d));
    Subprocess q(d.Args({oneTime ? "-onetime" : "-interval=600"}));
    ASSERT_TRUE(Eventually([&] { return ReadFile(d.path("pids")).find('\n') != std::string::npos; },
                           seconds(20)))
        << q.Stderr();
    ASSERT_EQ(d.StagedFiles().size(), 1u);
    q.Signal(SIGTERM);
    const int code = q.Wait(seconds(10));
    if (oneTime) {
      // A one-time run still ends as SIGTERM ends it, once it has cleaned up.
      EXPECT_EQ(q.term_signal(), SIGTERM) << q.Stderr();
    } else {
      EXPECT_EQ(code, 0) << q.Stderr();
    }
    EXPECT_EQ(d.StagedFiles(), std::vector<std::string>{});
    EXPECT_FALSE(testsupport::FileExists(d.out("a.conf")));
    pid_t shell = 0, child = 0;
    ASSERT_EQ(sscanf(ReadFile(d.path("pids")).c_str(), "%d %d", &shell, &child), 2);
    EXPECT_TRUE(Eventually(
        [&] { return !testsupport::IsAlive(shell) && !testsupport::IsAlive(child); }, seconds(5)))
        << "one-time " << oneTime;
  }
}

TEST(Reliability, AnIntervalTooLargeForTheClockDoesNotSpin) {
  DaemonDir d;
  d.Data("v.yaml", "v: x\n");
  d.Template("t.tmpl", "{{getv \"/v\"}}\n");
  d.Resource("t.toml",
             "[template]\nsrc = \"t.tmpl\"\ndest = \"" + d.out("t") + "\"\nkeys = [\"/v\"]\n");
  for (const char* interval : {"9223372037", "9223372036854775807"}) {
    Subprocess q(d.Args({std::string("-interval=") + interval, "-log-level=debug"}));
    ASSERT_TRUE(q.WaitForOutput("Target config", seconds(20))) << q.Stderr();
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(Count(q.Stderr(), "Loading template resources from confdir"), 1u) << interval;
  }
}

TEST(Reliability, ALargeRenderingIsNotHeldInMemory) {
  DaemonDir d;
  d.Data("v.yaml", "v: " + std::string(90, 'v') + "\n");
  // 1000 x 1000 lines of about 100 bytes: about 100 MB.
  d.Template("huge.tmpl",
             "{{$v := getv \"/v\"}}{{range seq 1 1000}}{{range seq 1 1000}}"
             "{{$v}}\n{{end}}{{end}}");
  d.Resource("huge.toml", "[template]\nsrc = \"huge.tmpl\"\ndest = \"" + d.out("huge") +
                              "\"\nkeys = [\"/v\"]\n");
  auto r = d.Once();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(d.out("huge").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1000 * 1000 * 91);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's own bookkeeping takes more than this.)
  EXPECT_LT(r.max_rss_kb, 60 * 1024) << "peak RSS " << r.max_rss_kb << " KiB";
#endif
}

// Killed at 200 random moments of a busy polling run, the daemon leaves
// staged files beside the destinations; the next start removes every one
// of them and says how many.
TEST(Reliability, StagedFilesOfKilledRunsAreRemovedAtTheNextStart) {
  DaemonDir d;
  constexpr int kResources = 8;
  BigResources(d, kResources);
  d.Data("v.yaml", "v: a\n");
  std::mt19937 rng(2027);
  std::uniform_int_distribution<int> delay_ms(5, 40);
  // Each start removes what the kill before it left; the files seen after
  // the kills show that they came in the middle of renders. A new value for
  // every run: a pass that finds its files in sync makes no staged file.
  size_t seen = 0, left = 0;
  for (int run = 0; run < 200; ++run) {
    d.Data("v.yaml", "v: a" + std::to_string(run) + "\n");
    Subprocess q(d.Args({"-interval=0"}));
    std::this_thread::sleep_for(milliseconds(delay_ms(rng)));
    q.Kill();
    left = d.StagedFiles().size();
    seen += left;
  }
  EXPECT_GT(seen, 0u) << "no kill came in the middle of a render";
  testsupport::RunResult r = d.Once();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(d.StagedFiles(), std::vector<std::string>{});
  if (left > 0) {
    EXPECT_NE(r.err.find("Removed " + std::to_string(left) + " stale staged file"),
              std::string::npos)
        << r.err.substr(0, 2000);
  }
}

}  // namespace
}  // namespace quillet_e2e
