// What the daemon's watch mode costs on a real etcd, beside a floor and,
// optionally, beside another build of the daemon (alternating runs).
//
//   bench_etcd_costs [--quillet PATH] [--base PATH] [--floor PATH] [--cpus LIST]
//                    [--runs N] [--shared N,N,...] [--watched N] [--changes N]
//                    [--idle N] [--idle-seconds S]
//
// etcd and every daemon and floor run are pinned to --cpus (taskset, default
// "0,1"). Figures are medians over --runs runs; within a run the programs
// take turns, in an order that rotates from run to run.
//
// [shared]  N resources on one key, for each N of --shared: start -> all N
//           rendered, and put acknowledged -> all N rendered again, beside
//           bench_floor (one range read, N staged writes and renames by 3
//           writers; for the put, after its watch event).
// [change]  --watched resources on keys of their own, --changes puts to
//           one of them: put acknowledged -> file (p50, p99; the file often
//           holds the value before the put's answer is in), put sent ->
//           file (p50, the put's round trip included), the daemon's
//           CPU per change, and etcd's read requests per change (Range and
//           Txn; the puts are Put requests).
// [idle]    --idle resources watched and nothing changing: wake-ups per
//           second (context switches of all the daemon's threads, from
//           /proc/PID/task/*/status) over --idle-seconds, from 7 s after
//           all were rendered, and its threads.
//
// Run it with TMPDIR on a tmpfs (/dev/shm) for the [change] goal.
#include <grpcpp/grpcpp.h>
#include <sys/inotify.h>

#include <csignal>
#include <cstdio>
#include <map>

#include "bench_support.h"
#include "etcdserverpb/rpc.grpc.pb.h"

namespace {

using namespace bench;

struct Options {
  std::string cpus = "0,1";
  std::string floor = std::string(QUILLET_BIN_DIR) + "/../bench/bench_floor";
  int runs = 3;
  std::vector<int> shared = {2500, 5000, 10000, 20000};
  int watched = 100;
  int changes = 200;
  int idle = 1000;
  int idle_seconds = 10;
};

// A daemon build under test: its name in the tables and its binary.
struct Build {
  std::string name;
  std::string path;
};

std::vector<std::string> Pinned(const Options& o, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/taskset", "-c", o.cpus});
  return args;
}

std::vector<std::string> Daemon(const Options& o, const Build& b, const ConfDir& conf,
                                const etcdtest::EtcdCluster& cluster) {
  return Pinned(o, {b.path, "-watch", "-backend=etcd", "-node=" + cluster.Endpoint(0),
                    "-confdir=" + conf.conf(), "-config-file=" + conf.dir.Join("none.toml"),
                    "-log-level=warn"});
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 50); }

void Stop(testsupport::Subprocess& p) {
  p.Signal(SIGTERM);
  if (p.Wait(10s) == -2) p.Kill();
}

std::string Ratio(double a, double b) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.2f", b > 0 ? a / b : 0.0);
  return buf;
}

// etcd's address as gRPC dials it.
std::string Target(const etcdtest::EtcdCluster& cluster) {
  return "127.0.0.1:" + std::to_string(cluster.ClientPort(0));
}

// Puts over one channel kept open, so that a put costs one round trip.
class Writer {
 public:
  explicit Writer(const etcdtest::EtcdCluster& cluster)
      : kv_(etcdserverpb::KV::NewStub(
            grpc::CreateChannel(Target(cluster), grpc::InsecureChannelCredentials()))) {}
  void Put(const std::string& key, const std::string& value) {
    etcdserverpb::PutRequest req;
    req.set_key(key);
    req.set_value(value);
    etcdserverpb::PutResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    if (!kv_->Put(&ctx, req, &resp).ok()) Die("put failed");
  }

 private:
  std::unique_ptr<etcdserverpb::KV::Stub> kv_;
};

// --- one key under N resources ---------------------------------------------------

struct SharedRun {
  double start_ms = 0;   // start -> all N rendered
  double change_ms = 0;  // put acknowledged -> all N rendered again
};

const char* kSharedKey = "/bench/shared";

void WaitAll(RenameCounter& renames, int n, const std::string& what, testsupport::Subprocess& p) {
  if (!renames.WaitForRenames(n, 300s, 0ms)) {
    Die(what + ": not all " + std::to_string(n) + " files came" +
        (renames.overflowed() ? " (inotify overflowed: raise fs.inotify.max_queued_events)" : "") +
        ": " + p.Stderr());
  }
}

SharedRun SharedDaemon(const Options& o, const Build& b, etcdtest::EtcdCluster& cluster, int n,
                       int run) {
  ConfDir conf;
  for (int i = 0; i < n; ++i) {
    conf.Resource("m" + std::to_string(i), kSharedKey,
                  std::string("{{getv \"") + kSharedKey + "\"}}\n");
  }
  if (!cluster.Put(kSharedKey, "init")) Die("put failed");
  RenameCounter renames(conf.dir.Join("out"));
  SharedRun r;
  const auto start = Clock::now();
  testsupport::Subprocess d(Daemon(o, b, conf, cluster));
  WaitAll(renames, n, b.name + " start", d);
  r.start_ms = Ms(Clock::now() - start);
  std::this_thread::sleep_for(300ms);  // every resource waits again
  Writer writer(cluster);
  writer.Put(kSharedKey, "warm");  // the channel is up before the timed put
  WaitAll(renames, n, b.name + " warm-up", d);
  const auto sent = Clock::now();
  writer.Put(kSharedKey, "run" + std::to_string(run));
  WaitAll(renames, n, b.name + " change", d);
  r.change_ms = Ms(Clock::now() - sent);
  Stop(d);
  return r;
}

SharedRun SharedFloor(const Options& o, etcdtest::EtcdCluster& cluster, int n, int run) {
  if (!cluster.Put(kSharedKey, "init")) Die("put failed");
  SharedRun r;
  {
    ConfDir conf;
    RenameCounter renames(conf.dir.Join("out"));
    const auto start = Clock::now();
    testsupport::Subprocess f(
        Pinned(o, {o.floor, "--endpoint", Target(cluster), "--prefix", kSharedKey, "--out",
                   conf.dir.Join("out"), "--n", std::to_string(n)}));
    WaitAll(renames, n, "floor start", f);
    r.start_ms = Ms(Clock::now() - start);
    f.Wait(10s);
  }
  Writer writer(cluster);
  writer.Put(kSharedKey, "warm");  // the channel is up before the timed put
  ConfDir conf;
  RenameCounter renames(conf.dir.Join("out"));
  testsupport::Subprocess f(
      Pinned(o, {o.floor, "--watch", "--endpoint", Target(cluster), "--prefix", kSharedKey, "--out",
                 conf.dir.Join("out"), "--n", std::to_string(n)}));
  if (!f.WaitForOutput("ready", 10s, /*from_stderr=*/false)) {
    Die("the floor's watch did not start: " + f.Stderr());
  }
  const auto sent = Clock::now();
  writer.Put(kSharedKey, "run" + std::to_string(run));
  WaitAll(renames, n, "floor change", f);
  r.change_ms = Ms(Clock::now() - sent);
  f.Wait(10s);
  return r;
}

void Shared(const Options& o, const std::vector<Build>& builds, etcdtest::EtcdCluster& cluster) {
  printf("\n[shared] N resources on one key (ms, medians of %d; ratios to the floor)\n", o.runs);
  printf("%8s  %-8s %10s %7s %10s %7s\n", "N", "program", "start", "/floor", "change", "/floor");
  for (int n : o.shared) {
    std::map<std::string, std::vector<double>> start, change;
    for (int run = 0; run < o.runs; ++run) {
      const size_t programs = builds.size() + 1;
      for (size_t k = 0; k < programs; ++k) {
        const size_t p = (k + run) % programs;  // 0 is the floor
        SharedRun r = p == 0 ? SharedFloor(o, cluster, n, run)
                             : SharedDaemon(o, builds[p - 1], cluster, n, run);
        const std::string name = p == 0 ? "floor" : builds[p - 1].name;
        start[name].push_back(r.start_ms);
        change[name].push_back(r.change_ms);
      }
    }
    const double fs = Median(start["floor"]), fc = Median(change["floor"]);
    printf("%8d  %-8s %10.1f %7s %10.1f %7s\n", n, "floor", fs, "1.00", fc, "1.00");
    for (const Build& b : builds) {
      const double s = Median(start[b.name]), c = Median(change[b.name]);
      printf("%8s  %-8s %10.1f %7s %10.1f %7s\n", "", b.name.c_str(), s, Ratio(s, fs).c_str(), c,
             Ratio(c, fc).c_str());
    }
    if (builds.size() == 2) {
      printf("%8s  %-8s %10s %7s %10s %7s\n", "", "before/after", "",
             Ratio(Median(start[builds[1].name]), Median(start[builds[0].name])).c_str(), "",
             Ratio(Median(change[builds[1].name]), Median(change[builds[0].name])).c_str());
    }
    fflush(stdout);
  }
}

// --- watched resources on keys of their own ---------------------------------------

// A daemon watching n resources on keys /bench/<tag>/k<i>, all rendered.
struct Watching {
  ConfDir conf;
  std::unique_ptr<testsupport::Subprocess> daemon;
  std::string key(int i) const { return base + std::to_string(i); }
  std::string base;
};

std::unique_ptr<Watching> StartWatching(const Options& o, const Build& b,
                                        etcdtest::EtcdCluster& cluster, const std::string& tag,
                                        int n) {
  auto w = std::make_unique<Watching>();
  w->base = "/bench/" + tag + "/k";
  std::vector<std::pair<std::string, std::string>> init;
  for (int i = 0; i < n; ++i) {
    w->conf.Resource("m" + std::to_string(i), w->key(i), "{{getv \"" + w->key(i) + "\"}}\n");
    init.emplace_back(w->key(i), "init");
  }
  if (!cluster.PutMany(init)) Die("loading keys failed");
  Settle(cluster);
  RenameCounter renames(w->conf.dir.Join("out"));
  w->daemon = std::make_unique<testsupport::Subprocess>(Daemon(o, b, w->conf, cluster));
  WaitAll(renames, n, b.name + " start", *w->daemon);
  std::this_thread::sleep_for(500ms);
  return w;
}

double ReadRequests(etcdtest::EtcdCluster& cluster) {
  return cluster.Metric(0, R"(grpc_server_handled_total{grpc_code="OK",grpc_method="Range")") +
         cluster.Metric(0, R"(grpc_server_handled_total{grpc_code="OK",grpc_method="Txn")");
}

void Change(const Options& o, const std::vector<Build>& builds, etcdtest::EtcdCluster& cluster) {
  printf("\n[change] %d watched resources, %d puts to one (medians of %d runs)\n", o.watched,
         o.changes, o.runs);
  printf("%-8s %10s %10s %12s %14s %16s\n", "program", "ack p50 ms", "ack p99 ms", "sent p50 ms",
         "cpu ms/change", "etcd reads/chg");
  std::map<std::string, std::vector<double>> p50, p99, sent50, cpu, reads;
  for (int run = 0; run < o.runs; ++run) {
    for (size_t k = 0; k < builds.size(); ++k) {
      const Build& b = builds[(k + run) % builds.size()];
      auto w = StartWatching(o, b, cluster, "c" + std::to_string(run) + b.name, o.watched);
      const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      inotify_add_watch(fd, w->conf.dir.Join("out").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
      const double cpu0 = CpuMs(w->daemon->pid());
      const double reads0 = ReadRequests(cluster);
      Writer writer(cluster);
      writer.Put(w->key(1 % o.watched), "warm");
      std::vector<double> lat, sent_lat;
      for (int c = 0; c < o.changes; ++c) {
        const std::string value = "c" + std::to_string(c);
        const auto sent = Clock::now();
        writer.Put(w->key(0), value);
        const auto acked = Clock::now();
        if (!WaitForContent(fd, w->conf.out("m0"), value + "\n", 10s)) Die("no render");
        lat.push_back(Ms(Clock::now() - acked));
        sent_lat.push_back(Ms(Clock::now() - sent));
      }
      std::this_thread::sleep_for(200ms);
      cpu[b.name].push_back((CpuMs(w->daemon->pid()) - cpu0) / o.changes);
      reads[b.name].push_back((ReadRequests(cluster) - reads0) / o.changes);
      p50[b.name].push_back(Percentile(lat, 50));
      p99[b.name].push_back(Percentile(lat, 99));
      sent50[b.name].push_back(Percentile(sent_lat, 50));
      close(fd);
      Stop(*w->daemon);
    }
  }
  for (const Build& b : builds) {
    printf("%-8s %10.3f %10.3f %12.3f %14.3f %16.2f\n", b.name.c_str(), Median(p50[b.name]),
           Median(p99[b.name]), Median(sent50[b.name]), Median(cpu[b.name]), Median(reads[b.name]));
  }
  fflush(stdout);
}

// Context switches of every thread of pid, and its threads.
std::pair<long, int> Switches(pid_t pid) {
  long total = 0;
  int threads = 0;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(t.path() / "status");
    std::string line;
    ++threads;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return {total, threads};
}

void Idle(const Options& o, const std::vector<Build>& builds, etcdtest::EtcdCluster& cluster) {
  printf("\n[idle] %d watched resources, nothing changing, %d s (medians of %d runs)\n", o.idle,
         o.idle_seconds, o.runs);
  printf("%-8s %12s %8s\n", "program", "wake-ups/s", "threads");
  std::map<std::string, std::vector<double>> rate, threads;
  for (int run = 0; run < o.runs; ++run) {
    for (size_t k = 0; k < builds.size(); ++k) {
      const Build& b = builds[(k + run) % builds.size()];
      auto w = StartWatching(o, b, cluster, "i" + std::to_string(run) + b.name, o.idle);
      // The render pool's workers from the start's burst end after 5 s idle.
      std::this_thread::sleep_for(7s);
      const auto [before, n] = Switches(w->daemon->pid());
      std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
      const auto [after, m] = Switches(w->daemon->pid());
      rate[b.name].push_back(static_cast<double>(after - before) / o.idle_seconds);
      threads[b.name].push_back(m);
      Stop(*w->daemon);
    }
  }
  for (const Build& b : builds) {
    printf("%-8s %12.1f %8.0f\n", b.name.c_str(), Median(rate[b.name]), Median(threads[b.name]));
  }
  fflush(stdout);
}

std::vector<int> Sizes(const std::string& text) {
  std::vector<int> sizes;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) sizes.push_back(std::stoi(item));
  }
  return sizes;
}

int Run(int argc, char** argv) {
  Options o;
  std::vector<Build> builds = {{"after", std::string(QUILLET_BIN_DIR) + "/quillet"}};
  std::set<std::string> only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--quillet")
      builds[0].path = v;
    else if (a == "--base")
      builds.push_back({"before", v});
    else if (a == "--floor")
      o.floor = v;
    else if (a == "--cpus")
      o.cpus = v;
    else if (a == "--runs")
      o.runs = std::stoi(v);
    else if (a == "--shared")
      o.shared = Sizes(v);
    else if (a == "--watched")
      o.watched = std::stoi(v);
    else if (a == "--changes")
      o.changes = std::stoi(v);
    else if (a == "--idle")
      o.idle = std::stoi(v);
    else if (a == "--idle-seconds")
      o.idle_seconds = std::stoi(v);
    else if (a == "--only")
      only.insert(v);
    else
      Die("unknown option " + a);
  }
  if (o.runs < 1 || o.watched < 1 || o.changes < 1 || o.idle < 1 || o.idle_seconds < 1) {
    Die("--runs, --watched, --changes, --idle and --idle-seconds take 1 or more "
        "(choose scenarios with --only shared|change|idle)");
  }
  etcdtest::EtcdCluster cluster;
  if (!cluster.ok()) Die(cluster.error());
  auto pin =
      testsupport::Run({"/usr/bin/taskset", "-a", "-pc", o.cpus, std::to_string(cluster.pid(0))});
  if (pin.exit_code != 0) Die("taskset failed: " + pin.err);
  printf("etcd and the programs on cpus %s; files under %s\n", o.cpus.c_str(),
         getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
  if (only.empty() || only.count("shared")) Shared(o, builds, cluster);
  if (only.empty() || only.count("change")) Change(o, builds, cluster);
  if (only.empty() || only.count("idle")) Idle(o, builds, cluster);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const Failure& f) {
    fprintf(stderr, "bench_etcd_costs: %s\n", f.why.c_str());
    return 1;
  }
}
