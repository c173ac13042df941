// Benchmarks of the etcd backend against a real etcd started for the run.
//
//   bench_etcd [--quillet PATH] [--runs N] [--changes N] [--watched N]
//              [--stage-changes N] [--scale N,N,...] [--many N] [--daemon-arg ARG]...
//              [--resource-line LINE]...
//
// 1. One-time render of one resource over 10,000 keys by the daemon, side by
//    side with `etcdctl get --prefix` of the same keys (wall time, medians
//    over --runs interleaved runs), plus the backend client's GetValues alone.
// 2. Watch latency: the daemon watches --watched resources; for --changes
//    puts, the time from the put's acknowledgement to the destination file
//    holding the new value (p50, p99, max).
// 2b. The same path taken apart in this process, built from the daemon's own
//    pieces (the etcd client's WatchPrefixAsync, a TemplateResource loaded
//    from a conf.d file, the render pool): put acknowledged -> watch event ->
//    pool task started -> values read -> staged file rendered -> installed,
//    for --stage-changes changes (default --changes) of one resource, once
//    with that resource alone armed and once among --watched armed ones.
// 3. For each size in --scale (default 1000,10000; --many N is one size):
//    the daemon watching that many resources on distinct keys: the time from
//    its start to every destination existing, its peak RSS (VmHWM) after
//    rendering all twice, RSS and start-up time per resource over a
//    1-resource daemon, its TCP connections to etcd and etcd's watcher and
//    stream counts.
//
// --daemon-arg adds an option to every daemon run (repeatable), e.g.
// --daemon-arg -metrics-addr=127.0.0.1:0 to weigh the cost of the metrics
// against a run without it.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backends/etcd/client.h"
#include "bench_support.h"
#include "etcd_cluster.h"
#include "log/log.h"
#include "process.h"
#include "resource/template/config.h"
#include "resource/template/task_pool.h"
#include "resource/template/template_resource.h"

namespace {

using namespace bench;
using quillet::backends::etcd::NewEtcdClient;

// Options given with --daemon-arg, added to every daemon run.
std::vector<std::string>& ExtraDaemonArgs() {
  static std::vector<std::string> extra;
  return extra;
}

std::vector<std::string> DaemonArgs(const std::string& quillet, const ConfDir& conf,
                                    const std::string& node, const std::string& mode) {
  std::vector<std::string> args = {quillet,
                                   mode,
                                   "-backend=etcd",
                                   "-node=" + node,
                                   "-confdir=" + conf.conf(),
                                   "-config-file=" + conf.dir.Join("none.toml"),
                                   "-log-level=warn"};
  args.insert(args.end(), ExtraDaemonArgs().begin(), ExtraDaemonArgs().end());
  return args;
}

// --- the watch path taken apart ----------------------------------------------

// When one pass of a resource reached each stage.
struct StageTimes {
  Clock::time_point event;    // the backend's callback entered
  Clock::time_point task;     // the pool's task started
  Clock::time_point read;     // setFileMode and setVars done
  Clock::time_point render;   // createStageFile done
  Clock::time_point install;  // sync done
};

// Each resource's cycle as the daemon's watch processor runs it when the
// backend waits without threads: the backend's callback posts a task to the
// pool; the task reads, renders and installs, then arms the next wait from
// the index the wait returned. Every pass is timed.
//
// Threads: Arm is called by the owner before any pass, and by pool tasks
// after; the counters and the last times are guarded by mu_. The owner
// stops the pool before the client and this object go.
class TimedWatchCycle {
 public:
  explicit TimedWatchCycle(quillet::resource::template_::TaskPool& pool) : pool_(pool) {}

  void Arm(quillet::resource::template_::TemplateResource& t) {
    const auto keys = quillet::resource::template_::AppendPrefix(t.Prefix, t.Keys);
    const bool started = t.storeClient->WatchPrefixAsync(
        t.Prefix, keys, t.lastIndex, [this, &t](quillet::Result<uint64_t> index) {
          const auto event = Clock::now();
          pool_.Post([this, &t, event, index = std::move(index)] { pass(t, event, index); });
        });
    if (!started) Die("the etcd client cannot wait without a thread");
  }

  // Blocks until n passes have ended in all, or timeout passes.
  bool WaitForPasses(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return done_.wait_for(lock, timeout, [&] { return passes_ >= n; });
  }
  size_t passes() {
    std::lock_guard lock(mu_);
    return passes_;
  }
  // The times of t's last pass.
  StageTimes last(const quillet::resource::template_::TemplateResource& t) {
    std::lock_guard lock(mu_);
    return last_[&t];
  }
  // The first failure of any pass, or nothing.
  std::string failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  void pass(quillet::resource::template_::TemplateResource& t, Clock::time_point event,
            const quillet::Result<uint64_t>& index) {
    StageTimes s;
    s.event = event;
    s.task = Clock::now();
    quillet::Error err;
    if (!index.ok()) {
      err = index.error();
    } else {
      t.lastIndex = *index;
      err = t.setFileMode();
      if (err.ok()) err = t.setVars();
      s.read = Clock::now();
      if (err.ok()) err = t.createStageFile();
      s.render = Clock::now();
      if (err.ok()) err = t.sync();
      s.install = Clock::now();
    }
    // Armed before the pass counts, so the next put always finds the wait open.
    if (err.ok()) Arm(t);
    {
      std::lock_guard lock(mu_);
      ++passes_;
      last_[&t] = s;
      if (!err.ok() && failure_.empty()) failure_ = t.Path + ": " + err.message();
    }
    done_.notify_all();
  }

  quillet::resource::template_::TaskPool& pool_;
  std::mutex mu_;
  std::condition_variable done_;  // a pass ended
  size_t passes_ = 0;             // guarded by mu_
  std::map<const quillet::resource::template_::TemplateResource*, StageTimes>
      last_;             // guarded by mu_
  std::string failure_;  // guarded by mu_
};

// The render pool's size in the daemon's watch processor.
constexpr size_t kRenderThreads = 64;

// armed resources on keys /bench/s<armed>/k<i>, rendered and armed as the
// daemon does; changes puts to the first one only, each timed stage by
// stage. Prints one table.
void StageBreakdown(etcdtest::EtcdCluster& cluster, int armed, int changes) {
  namespace tpl = quillet::resource::template_;
  const std::string base = "/bench/s" + std::to_string(armed) + "/k";
  ConfDir conf;
  std::vector<std::pair<std::string, std::string>> init;
  for (int i = 0; i < armed; ++i) {
    const std::string k = base + std::to_string(i);
    conf.Resource("s" + std::to_string(i), k, "{{getv \"" + k + "\"}}");
    init.emplace_back(k, "init");
  }
  if (!cluster.PutMany(init)) Die("loading stage keys failed");
  Settle(cluster);

  auto client = NewEtcdClient({cluster.Endpoint(0)}, "", "", "", false, "", "");
  if (!client.ok()) Die(client.error().message());
  tpl::Config config;
  config.ConfDir = conf.conf();
  config.ConfigDir = conf.conf() + "/conf.d";
  config.TemplateDir = conf.conf() + "/templates";
  config.StoreClient = std::shared_ptr<quillet::backends::StoreClient>(std::move(*client));
  tpl::TemplateResources resources;
  for (int i = 0; i < armed; ++i) {
    auto t =
        tpl::NewTemplateResource(config.ConfigDir + "/s" + std::to_string(i) + ".toml", config);
    if (!t.ok()) Die(t.error().message());
    resources.push_back(std::move(*t));
  }

  tpl::TaskPool pool(kRenderThreads);
  {
    TimedWatchCycle cycle(pool);
    // As in the daemon, the first wait of each (index 0) ends at once with the
    // store's revision and the first pass renders "init".
    for (auto& t : resources) cycle.Arm(*t);
    if (!cycle.WaitForPasses(resources.size(), 30s)) Die("the first passes did not end");
    if (!cycle.failure().empty()) Die(cycle.failure());

    tpl::TemplateResource& t = *resources.front();
    std::vector<double> put, ack_event, event_task, read, render, install, total;
    for (int j = 0; j < changes; ++j) {
      const size_t before = cycle.passes();
      const std::string value = "s" + std::to_string(j);
      const auto sent = Clock::now();
      if (!cluster.Put(base + "0", value)) Die("put failed");
      const auto ack = Clock::now();
      if (!cycle.WaitForPasses(before + 1, 5s)) {
        Die("change " + std::to_string(j) + " not installed within 5 s");
      }
      if (!cycle.failure().empty()) Die(cycle.failure());
      if (testsupport::ReadFile(t.Dest) != value) Die("the pass installed a stale value");
      const StageTimes s = cycle.last(t);
      put.push_back(Ms(ack - sent));
      ack_event.push_back(Ms(s.event - ack));
      event_task.push_back(Ms(s.task - s.event));
      read.push_back(Ms(s.read - s.task));
      render.push_back(Ms(s.render - s.read));
      install.push_back(Ms(s.install - s.render));
      total.push_back(Ms(s.install - ack));
    }
    pool.Stop();  // no task runs from here on; late callbacks post to nothing

    printf("\n[stages] in this process, %d armed resource(s), %d changes to one of them\n", armed,
           changes);
    printf("  %-28s %9s %9s %9s\n", "stage (ms)", "p50", "p99", "max");
    // clang-format off
    const std::pair<const char*, const std::vector<double>*> rows[] = {
        {"put (sent -> acknowledged)", &put},
        {"ack -> watch event", &ack_event},
        {"event -> pool task started", &event_task},
        {"read (setFileMode+setVars)", &read},
        {"render (createStageFile)", &render},
        {"install (sync)", &install},
        {"ack -> installed, total", &total},
    };
    // clang-format on
    for (const auto& [name, v] : rows) {
      printf("  %-28s %9.3f %9.3f %9.3f\n", name, Percentile(*v, 50), Percentile(*v, 99),
             Percentile(*v, 100));
    }
  }
  // The resources and the client (the last owner of the store client) go
  // after the pool has stopped; the pool itself last.
  resources.clear();
  config.StoreClient.reset();
}

// --- many watched resources ------------------------------------------------------

// What one daemon watching n resources cost.
struct ScaleFigures {
  int n = 0;
  double startup_ms = 0;  // start -> every destination rendered
  long peak_kb = 0;       // VmHWM after rendering all twice
  int connections = 0;    // TCP connections to etcd
  double watchers = 0;    // etcd's watchers and watch streams, this daemon's
  double streams = 0;
  double daemon_cpu_ms = 0;  // the daemon's CPU time (user + system) until all rendered
  double etcd_cpu_ms = 0;    // etcd's over the same time
};

// Runs the daemon over n resources on keys /bench/m<n>/k<i> until it has
// rendered every one twice.
ScaleFigures RunScale(etcdtest::EtcdCluster& cluster, const std::string& quillet, int n) {
  const std::string base = "/bench/m" + std::to_string(n) + "/k";
  ConfDir conf;
  std::vector<std::pair<std::string, std::string>> init;
  std::vector<std::string> dests;
  for (int i = 0; i < n; ++i) {
    const std::string k = base + std::to_string(i);
    conf.Resource("m" + std::to_string(i), k, "{{getv \"" + k + "\"}}\n");
    init.emplace_back(k, "init");
    dests.push_back(conf.out("m" + std::to_string(i)));
  }
  if (!cluster.PutMany(init)) Die("loading keys failed");
  Settle(cluster);
  const double watchers_before = cluster.Metric(0, "etcd_debugging_mvcc_watcher_total");
  const double streams_before = cluster.Metric(0, "etcd_debugging_mvcc_watch_stream_total");

  ScaleFigures f;
  f.n = n;
  RenameCounter renames(conf.dir.Join("out"));
  const double etcd_cpu_before = CpuMs(cluster.pid(0));
  const auto start = Clock::now();
  testsupport::Subprocess d(DaemonArgs(quillet, conf, cluster.Endpoint(0), "-watch"));
  auto rendered = renames.WaitForRenames(n, 120s);
  if (!rendered && renames.overflowed()) rendered = WaitForFiles(dests, 120s);
  if (!rendered) {
    Die("the daemon did not render the " + std::to_string(n) + " resources: " + d.Stderr());
  }
  f.startup_ms = Ms(*rendered - start);
  f.daemon_cpu_ms = CpuMs(d.pid());
  f.etcd_cpu_ms = CpuMs(cluster.pid(0)) - etcd_cpu_before;

  std::vector<std::pair<std::string, std::string>> again;
  for (int i = 0; i < n; ++i) again.emplace_back(base + std::to_string(i), "again");
  if (!cluster.PutMany(again)) Die("update failed");
  if (!renames.WaitForRenames(n, 120s)) {
    testsupport::Eventually([&] { return testsupport::ReadFile(dests.back()) == "again\n"; }, 30s);
  }
  std::this_thread::sleep_for(500ms);
  f.peak_kb = PeakRssKb(d.pid());
  f.connections = TcpConnections(d.pid(), cluster.ClientPort(0));
  f.watchers = cluster.Metric(0, "etcd_debugging_mvcc_watcher_total") - watchers_before;
  f.streams = cluster.Metric(0, "etcd_debugging_mvcc_watch_stream_total") - streams_before;
  d.Signal(SIGTERM);
  d.Wait(10s);
  return f;
}

// "1000,10000" -> {1000, 10000}.
std::vector<int> ParseSizes(const std::string& text) {
  std::vector<int> sizes;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    const int n = std::stoi(item);
    if (n < 1) Die("--scale sizes must be positive: " + text);
    sizes.push_back(n);
  }
  if (sizes.empty()) Die("--scale needs at least one size");
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

}  // namespace

int Run(int argc, char** argv) {
  std::string quillet = std::string(QUILLET_BIN_DIR) + "/quillet";
  int runs = 10, changes = 200, watched = 100, many = 1000, stage_changes = -1;
  std::string scale = "1000,10000";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--quillet") {
      quillet = argv[i + 1];
    } else if (a == "--runs") {
      runs = std::stoi(argv[i + 1]);
    } else if (a == "--changes") {
      changes = std::stoi(argv[i + 1]);
    } else if (a == "--watched") {
      watched = std::stoi(argv[i + 1]);
    } else if (a == "--stage-changes") {
      stage_changes = std::stoi(argv[i + 1]);
    } else if (a == "--scale") {
      scale = argv[i + 1];
    } else if (a == "--many") {  // one size
      many = std::stoi(argv[i + 1]);
      scale = argv[i + 1];
    } else if (a == "--daemon-arg") {
      ExtraDaemonArgs().push_back(argv[i + 1]);
    } else if (a == "--resource-line") {
      ExtraResourceLines() += std::string(argv[i + 1]) + "\n";
    } else {
      Die("unknown option " + a);
    }
  }
  const std::vector<int> sizes = ParseSizes(scale);
  if (stage_changes < 0) stage_changes = changes;
  const bool have_daemon = access(quillet.c_str(), X_OK) == 0;
  // As the daemons run here (-log-level=warn): no line per render.
  quillet::log::SetLevel(quillet::log::kWarning);

  etcdtest::EtcdCluster cluster;
  if (!cluster.ok()) Die(cluster.error());
  const std::string node = cluster.Endpoint(0);
  printf("etcd %s; daemon %s\n", node.c_str(), have_daemon ? quillet.c_str() : "(not built)");
  for (const auto& extra : ExtraDaemonArgs()) printf("  daemon option %s\n", extra.c_str());

  // --- 1. one-time render of 10,000 keys -------------------------------------
  constexpr int kKeys = 10000;
  std::vector<std::pair<std::string, std::string>> pairs;
  char key[64];
  for (int i = 0; i < kKeys; ++i) {
    snprintf(key, sizeof key, "/bench/big/key%05d", i);
    pairs.emplace_back(key, "value-" + std::to_string(i) + "-" + std::string(20, 'x'));
  }
  if (!cluster.PutMany(pairs)) Die("loading keys failed");
  Settle(cluster);

  auto client = NewEtcdClient({node}, "", "", "", false, "", "");
  if (!client.ok()) Die(client.error().message());
  std::vector<double> direct;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto got = (*client)->GetValues({"/bench/big"});
    direct.push_back(Ms(Clock::now() - t0));
    if (!got.ok() || got->size() != kKeys) Die("GetValues did not return the 10,000 keys");
  }

  std::vector<double> ctl, daemon;
  ConfDir big;
  big.Resource("big", "/bench/big", "{{range gets \"/bench/big/*\"}}{{.Key}}={{.Value}}\n{{end}}");
  testsupport::RunOptions ctl_options;
  ctl_options.env = {"ETCDCTL_API=3"};
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto c = testsupport::Run(
        {"/usr/bin/etcdctl", "--endpoints=" + node, "get", "--prefix", "/bench/big"}, ctl_options,
        60s);
    ctl.push_back(Ms(Clock::now() - t0));
    if (c.exit_code != 0) Die("etcdctl failed: " + c.err);
    if (!have_daemon) continue;
    std::filesystem::remove(big.out("big"));
    t0 = Clock::now();
    auto d = testsupport::Run(DaemonArgs(quillet, big, node, "-onetime"), {}, 60s);
    daemon.push_back(Ms(Clock::now() - t0));
    if (d.exit_code != 0) Die("quillet -onetime failed: " + d.err);
  }
  if (have_daemon) {
    std::string out = testsupport::ReadFile(big.out("big"));
    if (std::count(out.begin(), out.end(), '\n') != kKeys) Die("rendered file lacks keys");
  }
  const double ctl_p50 = Percentile(ctl, 50);
  printf("\n[render] 10,000 keys, %d runs each (median wall time)\n", runs);
  printf("  etcdctl get --prefix      %8.1f ms\n", ctl_p50);
  if (have_daemon) {
    const double d_p50 = Percentile(daemon, 50);
    printf("  quillet -onetime render   %8.1f ms   ratio %.2fx etcdctl (goal <= 0.6x)\n", d_p50,
           d_p50 / ctl_p50);
  }
  printf("  backend GetValues alone   %8.1f ms   ratio %.2fx etcdctl\n", Percentile(direct, 50),
         Percentile(direct, 50) / ctl_p50);

  {
    // The backend's own share of the cost of many watched resources: many
    // threads of this process blocked in WatchPrefix on distinct keys.
    std::vector<std::pair<std::string, std::string>> init;
    for (int i = 0; i < many; ++i) init.emplace_back("/bench/c/k" + std::to_string(i), "init");
    if (!cluster.PutMany(init)) Die("loading keys failed");
    Settle(cluster);
    const int conns_before = TcpConnections(getpid(), cluster.ClientPort(0));
    auto watcher = NewEtcdClient({node}, "", "", "", false, "", "");
    if (!watcher.ok()) Die(watcher.error().message());
    const long before = RssKb(getpid());
    std::vector<std::jthread> threads;
    std::atomic<int> first{0};
    for (int i = 0; i < many; ++i) {
      threads.emplace_back([&, i](std::stop_token stop) {
        std::vector<std::string> keys = {"/bench/c/k" + std::to_string(i)};
        auto rev = (*watcher)->WatchPrefix("", keys, 0, stop);
        ++first;
        if (rev.ok()) (void)(*watcher)->WatchPrefix("", keys, *rev, stop);
      });
    }
    testsupport::Eventually([&] { return first.load() == many; }, 60s);
    const long after = RssKb(getpid());
    printf("\n[client] %d threads blocked in WatchPrefix on distinct keys, one client\n", many);
    printf("  RSS grew by %.1f MB (threads' stacks included)   new TCP connections to etcd: %d\n",
           static_cast<double>(after - before) / 1024.0,
           TcpConnections(getpid(), cluster.ClientPort(0)) - conns_before);
    for (auto& t : threads) t.request_stop();
  }

  // --- 2. watch latency ---------------------------------------------------------
  if (have_daemon) {
    ConfDir conf;
    std::vector<std::pair<std::string, std::string>> init;
    for (int i = 0; i < watched; ++i) {
      const std::string k = "/bench/w/k" + std::to_string(i);
      conf.Resource("w" + std::to_string(i), k, "{{getv \"" + k + "\"}}");
      init.emplace_back(k, "init");
    }
    if (!cluster.PutMany(init)) Die("loading watch keys failed");
    Settle(cluster);
    int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(ino, conf.dir.Join("out").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    testsupport::Subprocess d(DaemonArgs(quillet, conf, node, "-watch"));
    for (int i = 0; i < watched; ++i) {
      if (!WaitForContent(ino, conf.out("w" + std::to_string(i)), "init", 30s)) {
        Die("the daemon did not render the watched resources: " + d.Stderr());
      }
    }
    std::vector<double> from_ack, from_send;
    for (int j = 0; j < changes; ++j) {
      const int i = (j * 37) % watched;
      const std::string value = "v" + std::to_string(j);
      auto t0 = Clock::now();
      if (!cluster.Put("/bench/w/k" + std::to_string(i), value)) Die("put failed");
      auto t1 = Clock::now();
      if (!WaitForContent(ino, conf.out("w" + std::to_string(i)), value, 5s)) {
        Die("change " + std::to_string(j) + " not seen within 5 s");
      }
      auto t2 = Clock::now();
      from_ack.push_back(Ms(t2 - t1));
      from_send.push_back(Ms(t2 - t0));
    }
    close(ino);
    printf("\n[watch] %d watched resources, %d changes: put acknowledged -> file updated\n",
           watched, changes);
    printf("  p50 %.2f ms   p99 %.2f ms   max %.2f ms   (goal p99 <= 3 ms)\n",
           Percentile(from_ack, 50), Percentile(from_ack, 99), Percentile(from_ack, 100));
    printf("  including the put itself: p50 %.2f ms   p99 %.2f ms\n", Percentile(from_send, 50),
           Percentile(from_send, 99));
  }

  // --- 2b. the same path, stage by stage ------------------------------------------
  StageBreakdown(cluster, 1, stage_changes);
  if (watched > 1) StageBreakdown(cluster, watched, stage_changes);

  if (!have_daemon) {
    printf("\nquillet is not built: the daemon figures need it.\n");
    return 0;
  }

  // --- 3. many watched resources --------------------------------------------
  {
    const ScaleFigures one = RunScale(cluster, quillet, 1);
    std::vector<ScaleFigures> rows;
    for (int n : sizes) rows.push_back(RunScale(cluster, quillet, n));
    // Per resource: over the 1-resource daemon, so that the process's fixed
    // cost (start, connection, libraries) is not spread over the resources.
    auto rss_per = [&](const ScaleFigures& f) {
      return f.n > 1 ? static_cast<double>(f.peak_kb - one.peak_kb) / (f.n - 1) : 0.0;
    };
    auto start_per = [&](const ScaleFigures& f) {
      return f.n > 1 ? (f.startup_ms - one.startup_ms) * 1000.0 / (f.n - 1) : 0.0;
    };
    printf("\n[scale] watched resources on distinct keys; RSS after rendering all twice\n");
    printf("  1-resource daemon: all rendered %.0f ms, peak RSS %.1f MB\n", one.startup_ms,
           static_cast<double>(one.peak_kb) / 1024.0);
    printf("  %9s %12s %9s %11s %11s %5s %9s %7s %10s %9s\n", "resources", "rendered ms", "peak MB",
           "kB/res", "us/res", "conns", "watchers", "streams", "daemon cpu", "etcd cpu");
    for (const ScaleFigures& f : rows) {
      printf("  %9d %12.0f %9.1f %11.2f %11.1f %5d %9g %7g %10.0f %9.0f\n", f.n, f.startup_ms,
             static_cast<double>(f.peak_kb) / 1024.0, rss_per(f), start_per(f), f.connections,
             f.watchers, f.streams, f.daemon_cpu_ms, f.etcd_cpu_ms);
      if (f.n == 10000) {
        printf(
            "            goals at 10,000: rendered <= 2000 ms %s, peak <= 64 MB %s,"
            " 1 connection %s\n",
            f.startup_ms <= 2000 ? "met" : "MISSED", f.peak_kb <= 64 * 1024 ? "met" : "MISSED",
            f.connections == 1 ? "met" : "MISSED");
      }
    }
    if (rows.size() > 1 && rows.front().n > 1) {
      const ScaleFigures& small = rows.front();
      const ScaleFigures& large = rows.back();
      printf("  %d vs %d resources, per resource (flat = 1.0): RSS %.2fx   start-up %.2fx\n",
             large.n, small.n, rss_per(large) / rss_per(small),
             start_per(large) / start_per(small));
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const Failure& f) {
    fprintf(stderr, "bench_etcd: %s\n", f.why.c_str());
    return 1;
  }
}
