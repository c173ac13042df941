// The daemon watching etcd: renders, follows changes of shared and distinct
// keys, survives a server restart and stops on a signal.
#include <csignal>
#include <thread>

#include "fixture.h"

namespace quillet::backends::etcd {
namespace {

// Runs the real quillet binary as a child process against a live etcd cluster and judges it by the
// files it writes, its output and its exit status. Each test starts a cluster, puts the first
// values, lets Daemon lay out a configuration in its own temporary directory, and then calls
// Start. That order matters: process() dereferences a pointer that stays null until Start has run,
// and resources written later are announced here with SIGHUP. Rendering happens in another
// process, so expected contents are polled for with Holds, while a plain Read checks contents that
// should not have moved.
class Daemon {
 public:
  // The output directory is made up front so that a destination directly under it can be written.
  // The failed-pass test relies on deeper directories not being made here.
  explicit Daemon(const std::vector<std::string>& nodes) : nodes_(nodes) {
    testsupport::MakeDirs(dir_.Join("conf/conf.d"));
    testsupport::MakeDirs(dir_.Join("conf/templates"));
    testsupport::MakeDirs(dir_.Join("out"));
  }
  // A resource named name over keys whose template prints the first key.
  void Resource(const std::string& name, const std::vector<std::string>& keys,
                const std::string& extra = "") {
    // Builds the inside of a TOML array: the first key gets only an opening quote, later ones a
    // comma too, so /shared and /app/b become "/shared", "/app/b".
    std::string list;
    for (const auto& k : keys) list += (list.empty() ? "\"" : ", \"") + k + "\"";
    // keys must not be empty, since front() is taken. The "none" default makes a deleted key
    // render as the line none, and the newline here is why the expected contents in the tests end
    // in one.
    testsupport::WriteFile(dir_.Join("conf/templates/" + name + ".tmpl"),
                           "{{getv \"" + keys.front() + "\" \"none\"}}\n");
    // extra lands after the keys line and so still belongs to the [template] table; each setting
    // in it brings its own newline.
    testsupport::WriteFile(dir_.Join("conf/conf.d/" + name + ".toml"),
                           "[template]\nsrc = \"" + name + ".tmpl\"\ndest = \"" + out(name) +
                               "\"\nkeys = [" + list + "]\n" + extra);
  }
  std::string path(const std::string& name) const { return dir_.Join(name); }
  std::string out(const std::string& name) const { return dir_.Join("out/" + name); }
  std::string Read(const std::string& name) const { return testsupport::ReadFile(out(name)); }
  // Compares the whole file, and gives false once the time is up. A value that is soon overwritten
  // can slip by between two polls, so wait only for contents that stay.
  bool Holds(const std::string& name, const std::string& want,
             std::chrono::milliseconds within = 5s) const {
    return testsupport::Eventually([&] { return Read(name) == want; }, within);
  }
  void Start(const std::vector<std::string>& extra = {}) {
    std::string nodes;
    // Joins the endpoints with commas into one flag, so two nodes a and b give -node=a,b.
    for (const auto& n : nodes_) nodes += (nodes.empty() ? "" : ",") + n;
    std::vector<std::string> args{testsupport::BinPath("quillet"),
                                  "-watch",
                                  "-backend=etcd",
                                  "-node=" + nodes,
                                  "-confdir=" + dir_.Join("conf"),
                                  "-config-file=" + dir_.Join("none.toml"),
                                  "-log-level=debug"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<testsupport::Subprocess>(args);
  }
  testsupport::Subprocess& process() { return *process_; }

 private:
  testsupport::TempDir dir_;
  std::vector<std::string> nodes_;
  // Declared last and therefore destroyed first, while the directory with the files the process
  // uses still exists.
  std::unique_ptr<testsupport::Subprocess> process_;
};

TEST(EtcdDaemon, WatchModeFollowsEachResourcesKeys) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(cluster.Put("/app/a", "a1"));
  ASSERT_TRUE(cluster.Put("/app/b", "b1"));
  ASSERT_TRUE(cluster.Put("/shared", "s1"));
  Daemon d(cluster.Endpoints());
  d.Resource("a", {"/app/a"});
  d.Resource("b", {"/app/b"});
  d.Resource("s1", {"/shared"});
  // s2 watches two keys but prints only /shared, its first, so it must follow /shared together
  // with s1.
  d.Resource("s2", {"/shared", "/app/b"});
  d.Start();
  // All first renders must be in place before any put, or a later value could come from the first
  // render instead of the watch.
  for (auto [name, want] :
       {std::pair{"a", "a1\n"}, {"b", "b1\n"}, {"s1", "s1\n"}, {"s2", "s1\n"}}) {
    ASSERT_TRUE(d.Holds(name, want)) << name << ": " << d.process().Stderr();
  }

  ASSERT_TRUE(cluster.Put("/app/a", "a2"));
  ASSERT_TRUE(d.Holds("a", "a2\n"));
  ASSERT_TRUE(cluster.Put("/shared", "s2"));
  EXPECT_TRUE(d.Holds("s1", "s2\n"));
  EXPECT_TRUE(d.Holds("s2", "s2\n"));
  // Read without waiting: /app/b has not changed, and the renders of the other resources must
  // leave this file alone.
  EXPECT_EQ(d.Read("b"), "b1\n");
  // A burst of changes ends with the last value.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(cluster.Put("/shared", "burst" + std::to_string(i)));
  // The loop ends at i = 49. Renders of the values between may be skipped, but the last one may
  // not.
  EXPECT_TRUE(d.Holds("s1", "burst49\n"));
  EXPECT_TRUE(d.Holds("s2", "burst49\n"));
  ASSERT_TRUE(cluster.Delete("/shared"));
  EXPECT_TRUE(d.Holds("s1", "none\n"));

  d.process().Signal(SIGTERM);
  EXPECT_EQ(d.process().Wait(10s), 0) << d.process().Stderr();
}

// A pass that fails is tried again without a change in etcd (here the
// destination's directory appears only later), and the watch stays open
// meanwhile: a change after that still reaches the file.
TEST(EtcdDaemon, AFailedPassIsTriedAgainWithoutAChange) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(cluster.Put("/app/a", "a1"));
  Daemon d(cluster.Endpoints());
  // Written by hand because Resource would put the destination directly under out, where the
  // directory exists and the pass would succeed.
  testsupport::WriteFile(d.path("conf/templates/a.tmpl"), "{{getv \"/app/a\"}}\n");
  testsupport::WriteFile(
      d.path("conf/conf.d/a.toml"),
      "[template]\nsrc = \"a.tmpl\"\ndest = \"" + d.out("late/a") + "\"\nkeys = [\"/app/a\"]\n");
  d.Start();
  // The directory may be made only after an error has been logged; made earlier, the first pass
  // could succeed and no retry would be tested.
  ASSERT_TRUE(d.process().WaitForOutput("ERROR ", 10s)) << d.process().Stderr();
  testsupport::MakeDirs(d.out("late"));
  // No put happens between the failure and this check, so only a retry can produce the file. The
  // longer limit leaves time for that.
  ASSERT_TRUE(d.Holds("late/a", "a1\n", 15s)) << d.process().Stderr();
  ASSERT_TRUE(cluster.Put("/app/a", "a2"));
  EXPECT_TRUE(d.Holds("late/a", "a2\n")) << d.process().Stderr();
  d.process().Signal(SIGTERM);
  EXPECT_EQ(d.process().Wait(10s), 0) << d.process().Stderr();
}

TEST(EtcdDaemon, WithAWaitABurstOfChangesGivesOneRenderAndOneReload) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(cluster.Put("/app/x", "v0"));
  Daemon d(cluster.Endpoints());
  // Each run of the command appends one line, which turns the file into a count of reloads.
  d.Resource("x", {"/app/x"}, "reload_cmd = \"echo r >> " + d.path("reloads") + "\"\n");
  d.Start({"-wait=500ms:5s"});
  ASSERT_TRUE(d.Holds("x", "v0\n")) << d.process().Stderr();
  // The reload of the first render must be on record before the burst starts, or the count at the
  // end could not be told apart.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return testsupport::ReadFile(d.path("reloads")) == "r\n"; }, 5s));

  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(cluster.Put("/app/x", "v" + std::to_string(i)));
    // The pauses are far shorter than the 500ms given to -wait, so the puts arrive as one burst.
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(d.Holds("x", "v20\n", 10s)) << d.process().Stderr();
  std::this_thread::sleep_for(1500ms);  // anything still to come would show by now
  // One line comes from the first render and one from all twenty puts together; a third would mean
  // that the burst was split.
  EXPECT_EQ(testsupport::ReadFile(d.path("reloads")), "r\nr\n") << d.process().Stderr();

  d.process().Signal(SIGTERM);
  EXPECT_EQ(d.process().Wait(10s), 0) << d.process().Stderr();
}

TEST(EtcdDaemon, WithAWaitTwentyPutsInASecondGiveTheExecChildOneSignal) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(cluster.Put("/app/x", "v0"));
  Daemon d(cluster.Endpoints());
  // Two resources over the key: each burst installs both, and the child
  // hears of it once.
  d.Resource("x", {"/app/x"});
  d.Resource("y", {"/app/x"});
  const std::string log = d.path("child.log");
  // The leading exec makes a shell replace itself with exec_child, so no shell is left standing
  // between the daemon and the child.
  d.Start({"-wait=500ms:5s", "-exec",
           "exec " + testsupport::BinPath("exec_child") + " " + log + " --read " + d.out("x")});
  auto logged = [&](const std::string& needle) {
    return testsupport::Eventually(
        [&] { return testsupport::ReadFile(log).find(needle) != std::string::npos; }, 10s);
  };
  ASSERT_TRUE(logged("start pid=")) << d.process().Stderr();
  // The child read v0 when it started, so the first render was already in place by then.
  EXPECT_NE(testsupport::ReadFile(log).find("file=v0|"), std::string::npos);

  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(cluster.Put("/app/x", "v" + std::to_string(i)));
    // Twenty pauses of 50 ms spread the puts over at least a second, with each gap well below the
    // 500ms of -wait.
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(logged("reread file=v20|")) << testsupport::ReadFile(log) << d.process().Stderr();
  std::this_thread::sleep_for(1500ms);  // anything still to come would show by now
  const std::string text = testsupport::ReadFile(log);
  size_t signals = 0;
  // Searching on from p + 1 finds each later occurrence, so the loop counts every SIGHUP the child
  // logged.
  for (size_t p = text.find("signal SIGHUP"); p != std::string::npos;
       p = text.find("signal SIGHUP", p + 1)) {
    ++signals;
  }
  EXPECT_EQ(signals, 1u) << text << d.process().Stderr();

  d.process().Signal(SIGTERM);
  EXPECT_EQ(d.process().Wait(10s), 0) << d.process().Stderr();
}

TEST(EtcdDaemon, AHangupReloadsTheResourcesAndTheyWatchOn) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(cluster.Put("/app/a", "a1"));
  ASSERT_TRUE(cluster.Put("/app/b", "b1"));
  Daemon d(cluster.Endpoints());
  d.Resource("a", {"/app/a"});
  d.Start();
  ASSERT_TRUE(d.Holds("a", "a1\n")) << d.process().Stderr();
  // Written while the daemon runs; the SIGHUP that follows is what makes it take up the new
  // resource.
  d.Resource("b", {"/app/b"});
  d.process().Signal(SIGHUP);
  // Once b is rendered the reload has taken effect, so the two puts below test the watches that
  // exist after it, for the old resource and the new one.
  ASSERT_TRUE(d.Holds("b", "b1\n")) << d.process().Stderr();
  ASSERT_TRUE(cluster.Put("/app/a", "a2"));
  ASSERT_TRUE(cluster.Put("/app/b", "b2"));
  EXPECT_TRUE(d.Holds("a", "a2\n")) << d.process().Stderr();
  EXPECT_TRUE(d.Holds("b", "b2\n")) << d.process().Stderr();
  d.process().Signal(SIGTERM);
  EXPECT_EQ(d.process().Wait(10s), 0) << d.process().Stderr();
}

// The renders run as tasks on the pool here: z's pass, whose reload
// command hangs for good, holds up neither the reload nor the others.
TEST(EtcdDaemon, AHangupWhileAReloadCommandHangsCompletesAndTheOthersRenderOn) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(cluster.Put("/app/a", "a1"));
  Daemon d(cluster.Endpoints());
  // The command leaves a marker file and then becomes a sleep that far outlasts the test.
  d.Resource("z", {"/app/a"},
             "reload_cmd = \"touch " + d.path("hung") + "; exec sleep 1000\"\n" +
                 "command_timeout = \"0\"\n");
  d.Start();
  // The marker shows that z's pass is inside its reload command, so the SIGHUP below really
  // arrives while that command hangs.
  ASSERT_TRUE(testsupport::Eventually([&] { return testsupport::FileExists(d.path("hung")); }, 10s))
      << d.process().Stderr();
  d.Resource("a", {"/app/a"});  // new, like b
  ASSERT_TRUE(cluster.Put("/app/b", "b1"));
  d.Resource("b", {"/app/b"});
  const auto sent = std::chrono::steady_clock::now();
  d.process().Signal(SIGHUP);
  ASSERT_TRUE(d.process().WaitForOutput("INFO Reloaded the configuration", 10s))
      << d.process().Stderr();
  // The wait above is generous so that a slow reload is reported as slow rather than missing; the
  // real limit is these 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
  EXPECT_TRUE(d.Holds("a", "a1\n") && d.Holds("b", "b1\n")) << d.process().Stderr();
  ASSERT_TRUE(cluster.Put("/app/a", "a2"));
  ASSERT_TRUE(cluster.Put("/app/b", "b2"));
  EXPECT_TRUE(d.Holds("a", "a2\n") && d.Holds("b", "b2\n")) << d.process().Stderr();
  // The file was in place before the reload command began, so it holds a1. The put of a2 cannot
  // reach it while that pass is still under way.
  EXPECT_EQ(d.Read("z"), "a1\n");  // its pass under way never ended
  d.process().Signal(SIGTERM);
  EXPECT_EQ(d.process().Wait(15s), 0) << d.process().Stderr();
}

TEST(EtcdDaemon, AChangeAfterAServerRestartReachesTheFile) {
  etcdtest::EtcdCluster cluster;
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(cluster.Put("/r/key", "before"));
  Daemon d(cluster.Endpoints());
  d.Resource("r", {"/r/key"});
  d.Start();
  ASSERT_TRUE(d.Holds("r", "before\n")) << d.process().Stderr();

  cluster.Stop(0);
  // Long enough for the daemon to notice the loss and try to reconnect while nothing answers.
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(cluster.Start(0));
  ASSERT_TRUE(cluster.Put("/r/key", "after"));
  // Taken after the put has returned, so the time measured is that of the daemon's reconnecting,
  // seeing the change and rendering it.
  const auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.Holds("r", "after\n", 10s)) << d.process().Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 3s);
  // The outage must not have ended the process.
  EXPECT_TRUE(d.process().running());
}

}  // namespace
}  // namespace quillet::backends::etcd
