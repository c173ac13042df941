// Benchmarks of the etcd backend against a real etcd started for the run.
//
//   bench_etcd [--quillet PATH] [--runs N] [--changes N] [--watched N] [--many N]
//              [--daemon-arg ARG]...
//
// 1. One-time render of one resource over 10,000 keys by the daemon, side by
//    side with `etcdctl get --prefix` of the same keys (wall time, medians
//    over --runs interleaved runs), plus the backend client's GetValues alone.
// 2. Watch latency: the daemon watches --watched resources; for --changes
//    puts, the time from the put's acknowledgement to the destination file
//    holding the new value (p50, p99, max).
// 3. --many watched resources on distinct keys: the daemon's peak RSS
//    (VmHWM) and its TCP connections to etcd.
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
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backends/etcd/client.h"
#include "etcd_cluster.h"
#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quillet::backends::etcd::NewEtcdClient;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

[[noreturn]] void Die(const std::string& why) {
  fprintf(stderr, "bench_etcd: %s\n", why.c_str());
  exit(1);
}

// A configuration directory with resources whose destinations live in out/.
struct ConfDir {
  testsupport::TempDir dir;
  std::string conf() const { return dir.Join("conf"); }
  std::string out(const std::string& name) const { return dir.Join("out/" + name); }
  ConfDir() {
    testsupport::MakeDirs(dir.Join("conf/conf.d"));
    testsupport::MakeDirs(dir.Join("conf/templates"));
    testsupport::MakeDirs(dir.Join("out"));
  }
  void Resource(const std::string& name, const std::string& key, const std::string& tmpl) {
    testsupport::WriteFile(dir.Join("conf/templates/" + name + ".tmpl"), tmpl);
    testsupport::WriteFile(dir.Join("conf/conf.d/" + name + ".toml"),
                           "[template]\nsrc = \"" + name + ".tmpl\"\ndest = \"" + out(name) +
                               "\"\nkeys = [\"" + key + "\"]\n");
  }
};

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

long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}
// Peak and current resident set of a process, in kB.
long PeakRssKb(pid_t pid) { return StatusKb(pid, "VmHWM:"); }
long RssKb(pid_t pid) { return StatusKb(pid, "VmRSS:"); }

// Established TCP connections of process pid to 127.0.0.1:port.
int TcpConnections(pid_t pid, int port) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fd_dir)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  int n = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, tr, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> tr >> retr >> uid >> timeout >> inode;
      if (state != "01" || !inodes.count(inode)) continue;
      int rport = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
      if (rport == port) ++n;
    }
  }
  return n;
}

// Waits until path holds want, using inotify on its directory.
bool WaitForContent(int inotify_fd, const std::string& path, const std::string& want,
                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (testsupport::ReadFile(path) == want) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{inotify_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50))) > 0) {
      char buf[4096];
      while (read(inotify_fd, buf, sizeof buf) > 0) {
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string quillet = std::string(QUILLET_BIN_DIR) + "/quillet";
  int runs = 10, changes = 200, watched = 100, many = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--quillet")
      quillet = argv[i + 1];
    else if (a == "--runs")
      runs = std::stoi(argv[i + 1]);
    else if (a == "--changes")
      changes = std::stoi(argv[i + 1]);
    else if (a == "--watched")
      watched = std::stoi(argv[i + 1]);
    else if (a == "--many")
      many = std::stoi(argv[i + 1]);
    else if (a == "--daemon-arg")
      ExtraDaemonArgs().push_back(argv[i + 1]);
    else
      Die("unknown option " + a);
  }
  const bool have_daemon = access(quillet.c_str(), X_OK) == 0;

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
    printf("  quillet -onetime render   %8.1f ms   ratio %.2fx etcdctl (goal <= 1.0x)\n", d_p50,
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

  if (!have_daemon) {
    printf("\nquillet is not built: the daemon figures need it.\n");
    return 0;
  }

  // --- 2. watch latency ---------------------------------------------------------
  {
    ConfDir conf;
    std::vector<std::pair<std::string, std::string>> init;
    for (int i = 0; i < watched; ++i) {
      const std::string k = "/bench/w/k" + std::to_string(i);
      conf.Resource("w" + std::to_string(i), k, "{{getv \"" + k + "\"}}");
      init.emplace_back(k, "init");
    }
    if (!cluster.PutMany(init)) Die("loading watch keys failed");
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
    printf("  p50 %.2f ms   p99 %.2f ms   max %.2f ms   (goal p99 <= 10 ms)\n",
           Percentile(from_ack, 50), Percentile(from_ack, 99), Percentile(from_ack, 100));
    printf("  including the put itself: p50 %.2f ms   p99 %.2f ms\n", Percentile(from_send, 50),
           Percentile(from_send, 99));
  }

  // --- 3. many watched resources --------------------------------------------
  {
    ConfDir conf;
    std::vector<std::pair<std::string, std::string>> init;
    for (int i = 0; i < many; ++i) {
      const std::string k = "/bench/m/k" + std::to_string(i);
      conf.Resource("m" + std::to_string(i), k, "{{getv \"" + k + "\"}}\n");
      init.emplace_back(k, "init");
    }
    if (!cluster.PutMany(init)) Die("loading keys failed");
    testsupport::Subprocess d(DaemonArgs(quillet, conf, node, "-watch"));
    bool all = testsupport::Eventually(
        [&] {
          for (int i = many - 1; i >= 0; --i) {
            if (!testsupport::FileExists(conf.out("m" + std::to_string(i)))) return false;
          }
          return true;
        },
        120s);
    if (!all) Die("the daemon did not render the " + std::to_string(many) + " resources");
    std::vector<std::pair<std::string, std::string>> again;
    for (int i = 0; i < many; ++i) again.emplace_back("/bench/m/k" + std::to_string(i), "again");
    if (!cluster.PutMany(again)) Die("update failed");
    testsupport::Eventually(
        [&] {
          return testsupport::ReadFile(conf.out("m" + std::to_string(many - 1))) == "again\n";
        },
        30s);
    std::this_thread::sleep_for(500ms);
    printf("\n[scale] %d watched resources on distinct keys, after rendering all twice\n", many);
    printf("  peak RSS %.1f MB (goal <= 64 MB)   TCP connections to etcd: %d (goal 1)\n",
           static_cast<double>(PeakRssKb(d.pid())) / 1024.0,
           TcpConnections(d.pid(), cluster.ClientPort(0)));
    printf("  etcd sees %g watchers on %g watch stream(s)\n",
           cluster.Metric(0, "etcd_debugging_mvcc_watcher_total"),
           cluster.Metric(0, "etcd_debugging_mvcc_watch_stream_total"));
  }
  return 0;
}
