// A fleet of daemons against one etcd: what the server pays per daemon.
//
//   bench_fleet [--daemons N[,N...]] [--resources M] [--outage-seconds S]
//               [--outages R] [--puts K] [--no-jitter] [--quillet PATH]
//
// For each N a fresh single-member etcd and N real daemons in watch mode,
// each with its own configuration and destination directory, all on
// loopback. Every daemon has M resources: half of them on keys that every
// daemon shares (/fleet/shared/...), the others on keys of its own
// (/fleet/host<i>/...). Once every daemon has rendered everything:
//
//  1. What etcd holds, from its own /metrics and /proc: client connections
//     (and how many of them the daemons opened), watchers, watch streams,
//     open Watch calls; etcd's RSS and peak RSS; the daemons' total RSS;
//     etcd's CPU while the fleet starts and while it idles.
//  2. Fan-out: K puts of a shared key; for each, the time from the put's
//     acknowledgement until all N destination files hold the new value
//     (p50, p99, max), and the CPU time etcd and the daemons spent per put.
//  3. Recovery, R times (default 3): etcd is killed, started again after S
//     seconds (default 10) on the same ports and data, a shared key is put
//     as soon as it answers, and the time from its first answer until every
//     daemon holds the new value is measured, with the watch streams counted
//     again afterwards.
//
// --no-jitter runs the daemons with QUILLET_RETRY_JITTER=off, so that their
// retry pauses are the bare base delays (see util/jitter.h).
//
// Destination files are followed with one inotify instance over the N
// destination directories, with a full re-read every half second as a
// safety net (an overflowed event queue loses nothing).
//
// Every etcd and daemon this program starts is killed when it ends: by the
// owners' destructors on every return, and by a signal thread on SIGINT,
// SIGTERM or SIGHUP, which also removes the run's one temporary directory.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "etcd_cluster.h"
#include "etcdserverpb/rpc.grpc.pb.h"
#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(std::lround(p / 100.0 * static_cast<double>(v.size() - 1)));
  return v[std::min(i, v.size() - 1)];
}

// ---------------------------------------------------------------------------
// Clean-up on a signal. The owners (Subprocess, EtcdCluster, TempDir) clean
// up on every return; a signal ends the program without unwinding, so the
// process groups and directories are also listed here, and a thread that
// waits for the signals kills and removes them before leaving.

class Leftovers {
 public:
  static Leftovers& Get() {
    static Leftovers* the = new Leftovers();  // never destroyed: the signal thread uses it
    return *the;
  }
  void AddGroup(pid_t pgid) {
    std::lock_guard lock(mu_);
    if (pgid > 0) groups_.insert(pgid);
  }
  void RemoveGroup(pid_t pgid) {
    std::lock_guard lock(mu_);
    groups_.erase(pgid);
  }
  void AddDir(const std::string& dir) {
    std::lock_guard lock(mu_);
    dirs_.insert(dir);
  }
  void RemoveDir(const std::string& dir) {
    std::lock_guard lock(mu_);
    dirs_.erase(dir);
  }
  // Blocks the signals in this thread and every thread started after it
  // (children unblock them again), and starts the thread that waits for them.
  void Arm() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([this, set] {
      int sig = 0;
      sigwait(&set, &sig);
      std::lock_guard lock(mu_);
      for (pid_t g : groups_) kill(-g, SIGKILL);
      std::error_code ec;
      for (const auto& d : dirs_) std::filesystem::remove_all(d, ec);
      fprintf(stderr, "bench_fleet: stopped by signal %d; its processes are killed\n", sig);
      _exit(128 + sig);
    }).detach();  // lives as long as the process
  }

 private:
  std::mutex mu_;
  std::set<pid_t> groups_;
  std::set<std::string> dirs_;
};

// Runs a clean-up when the scope ends, however it ends.
class AtExit {
 public:
  explicit AtExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~AtExit() { fn_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  std::function<void()> fn_;
};

// A daemon process, listed for the signal thread while it lives.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& argv, const testsupport::RunOptions& opts)
      : process_(argv, opts) {
    Leftovers::Get().AddGroup(process_.pid());
  }
  ~Daemon() {
    process_.Kill();
    Leftovers::Get().RemoveGroup(process_.pid());
  }
  testsupport::Subprocess& process() { return process_; }
  pid_t pid() const { return process_.pid(); }

 private:
  testsupport::Subprocess process_;
};

// ---------------------------------------------------------------------------
// /proc readings.

long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return 0;
}

// User plus system CPU time of pid so far, in milliseconds.
double CpuMs(pid_t pid) {
  const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream f(stat.substr(paren + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && f >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fd_dir, ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

struct TcpRow {
  int local_port = 0, remote_port = 0;
  std::string inode;
};

// Established TCP sockets of the network namespace, with their inodes.
std::vector<TcpRow> EstablishedTcp() {
  std::vector<TcpRow> rows;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, tr, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> tr >> retr >> uid >> timeout >> inode;
      if (state != "01") continue;
      TcpRow r;
      r.local_port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
      r.remote_port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
      r.inode = inode;
      rows.push_back(r);
    }
  }
  return rows;
}

struct Connections {
  int etcd_total = 0;         // established sockets of etcd on its client port
  int etcd_from_daemons = 0;  // of those, the ones whose other end is a daemon's
  int daemon_side = 0;        // the daemons' sockets to the client port
  int daemons_with_one = 0;   // daemons that hold exactly one
};

Connections CountConnections(pid_t etcd, int port, const std::vector<pid_t>& daemons) {
  const std::vector<TcpRow> rows = EstablishedTcp();
  Connections c;
  std::set<int> daemon_ports;  // local ports of the daemons' connections
  for (pid_t d : daemons) {
    const std::set<std::string> inodes = SocketInodes(d);
    int mine = 0;
    for (const TcpRow& r : rows) {
      if (r.remote_port == port && inodes.count(r.inode)) {
        ++mine;
        daemon_ports.insert(r.local_port);
      }
    }
    c.daemon_side += mine;
    if (mine == 1) ++c.daemons_with_one;
  }
  const std::set<std::string> etcd_inodes = SocketInodes(etcd);
  for (const TcpRow& r : rows) {
    if (r.local_port != port || !etcd_inodes.count(r.inode)) continue;
    ++c.etcd_total;
    if (daemon_ports.count(r.remote_port)) ++c.etcd_from_daemons;
  }
  return c;
}

// ---------------------------------------------------------------------------
// etcd's Prometheus metrics. EtcdCluster::Metric matches series by their
// start only, and the Watch calls' handled counter names its grpc_code label
// before grpc_method, so the page is read and filtered here.

// The sum of the samples of metric name whose labels contain label (any when
// empty); -1 when there is none.
double Sample(const std::string& body, const std::string& name, const std::string& label = "") {
  double sum = 0;
  bool found = false;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) != 0 || line.size() <= name.size()) continue;
    const char next = line[name.size()];
    if (next != '{' && next != ' ') continue;
    if (!label.empty() && line.find(label) == std::string::npos) continue;
    const size_t space = line.rfind(' ');
    try {
      sum += std::stod(line.substr(space + 1));
      found = true;
    } catch (const std::exception&) {
    }
  }
  return found ? sum : -1;
}

struct WatchMetrics {
  double watchers = -1, streams = -1, watch_calls_open = -1;
};

WatchMetrics ReadWatchMetrics(int port) {
  const std::string body = etcdtest::ScrapeMetrics(port);
  WatchMetrics m;
  m.watchers = Sample(body, "etcd_debugging_mvcc_watcher_total");
  m.streams = Sample(body, "etcd_debugging_mvcc_watch_stream_total");
  const std::string watch = "grpc_method=\"Watch\"";
  const double started = Sample(body, "grpc_server_started_total", watch);
  const double handled = Sample(body, "grpc_server_handled_total", watch);
  if (started >= 0) m.watch_calls_open = started - std::max(handled, 0.0);
  return m;
}

// ---------------------------------------------------------------------------
// Puts on one long-lived connection, so that a put's acknowledgement comes
// as soon as etcd has applied it (the cluster's admin calls dial afresh each
// time, which would delay the acknowledgement past the daemons' renders).

class Writer {
 public:
  explicit Writer(int port)
      : channel_(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                     grpc::InsecureChannelCredentials())),
        kv_(etcdserverpb::KV::NewStub(channel_)) {}

  bool Put(const std::string& key, const std::string& value) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    ctx.set_wait_for_ready(true);
    etcdserverpb::PutRequest req;
    req.set_key(key);
    req.set_value(value);
    etcdserverpb::PutResponse resp;
    return kv_->Put(&ctx, req, &resp).ok();
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<etcdserverpb::KV::Stub> kv_;
};

// ---------------------------------------------------------------------------
// The fleet's destination files.

// Follows file `name` in every daemon's destination directory.
class DestinationWatch {
 public:
  explicit DestinationWatch(const std::vector<std::string>& dirs) : dirs_(dirs) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (size_t i = 0; fd_ >= 0 && i < dirs.size(); ++i) {
      int wd = inotify_add_watch(fd_, dirs[i].c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
      if (wd < 0) {
        error_ = "inotify_add_watch " + dirs[i] + ": " + strerror(errno) +
                 " (raise fs.inotify.max_user_watches)";
        return;
      }
      byWd_[wd] = i;
    }
    if (fd_ < 0) error_ = std::string("inotify_init1: ") + strerror(errno);
  }
  ~DestinationWatch() {
    if (fd_ >= 0) close(fd_);
  }
  DestinationWatch(const DestinationWatch&) = delete;
  DestinationWatch& operator=(const DestinationWatch&) = delete;
  const std::string& error() const { return error_; }

  // Drops the events so far.
  void Drain() {
    alignas(inotify_event) char buf[65536];
    while (read(fd_, buf, sizeof buf) > 0) {
    }
  }

  // Waits until every directory's file name holds want; for each directory
  // the time from `from` until this process saw it there (0 when it was
  // there before). Nothing when the time-out passes first; then *missing
  // names the directories still waited for.
  std::optional<std::vector<double>> WaitAll(const std::string& name, const std::string& want,
                                             Clock::time_point from,
                                             std::chrono::milliseconds timeout,
                                             std::vector<size_t>* missing = nullptr) {
    const size_t n = dirs_.size();
    std::vector<double> at(n, -1);
    size_t left = n;
    auto check = [&](size_t i) {
      if (at[i] >= 0) return;
      if (testsupport::ReadFile(dirs_[i] + "/" + name) == want) {
        at[i] = std::max(0.0, Ms(Clock::now() - from));
        --left;
      }
    };
    for (size_t i = 0; i < n; ++i) check(i);
    const auto deadline = Clock::now() + timeout;
    auto next_sweep = Clock::now() + 500ms;
    alignas(inotify_event) char buf[65536];
    while (left > 0) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      if (now >= next_sweep) {
        for (size_t i = 0; i < n; ++i) check(i);
        next_sweep = now + 500ms;
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t got;
      while ((got = read(fd_, buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < got;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if (ev->mask & IN_Q_OVERFLOW) {
            next_sweep = Clock::now();
            continue;
          }
          if (ev->len == 0 || name != ev->name) continue;
          auto it = byWd_.find(ev->wd);
          if (it != byWd_.end()) check(it->second);
        }
      }
    }
    if (left > 0) {
      if (missing) {
        missing->clear();
        for (size_t i = 0; i < n; ++i) {
          if (at[i] < 0) missing->push_back(i);
        }
      }
      return std::nullopt;
    }
    return at;
  }

 private:
  std::vector<std::string> dirs_;
  int fd_ = -1;
  std::map<int, size_t> byWd_;
  std::string error_;
};

// ---------------------------------------------------------------------------
// One fleet.

struct Options {
  std::string quillet = std::string(QUILLET_BIN_DIR) + "/quillet";
  std::vector<int> daemons = {10};
  int resources = 20;
  int outage_seconds = 10;
  int puts = 20;
  int outages = 3;
  bool jitter = true;
};

struct Outage {
  double etcd_port_ms = 0;        // from starting etcd again until its port accepts
  double etcd_answer_ms = 0;      // from starting etcd again until it answers
  std::vector<double> render_ms;  // per daemon, from etcd's first answer
  double etcd_cpu_ms = 0;         // etcd's CPU from its restart until every daemon rendered
  WatchMetrics watch_after;       // once the watch streams are back
  Connections conns_after;
};

struct Figures {
  int n = 0;
  double startup_s = 0, startup_etcd_cpu_ms = 0;
  size_t first_render_failures = 0;  // resources whose first render failed
  size_t daemons_with_failures = 0;
  std::string first_render_error;  // the first error one of them logged
  Connections conns;
  WatchMetrics watch;
  double etcd_rss_mb = 0, etcd_hwm_mb = 0, daemons_rss_mb = 0;
  double idle_etcd_cpu_ms_per_s = 0;
  std::vector<double> fanout_all, fanout_first, fanout_median;  // from the acknowledgement
  std::vector<double> fanout_all_sent, put_ack;                 // from sending the put
  double etcd_cpu_ms_per_put = 0, daemons_cpu_ms_per_put = 0;
  std::vector<Outage> outages;
  // Every daemon's render time of every outage.
  std::vector<double> recovery() const {
    std::vector<double> all;
    for (const Outage& o : outages) all.insert(all.end(), o.render_ms.begin(), o.render_ms.end());
    return all;
  }
};

const char* kSharedKey = "/fleet/shared/s0";  // the key the fan-out puts change

std::string SharedKey(int j) { return "/fleet/shared/s" + std::to_string(j); }
std::string OwnKey(int daemon, int j) {
  return "/fleet/host" + std::to_string(daemon) + "/k" + std::to_string(j);
}

// Resource j of a daemon: the first half (rounded up) on shared keys.
bool IsShared(int j, int m) { return j < (m + 1) / 2; }

std::string FileName(int j, int m) {
  return (IsShared(j, m) ? "s" : "k") + std::to_string(IsShared(j, m) ? j : j - (m + 1) / 2);
}

std::string KeyOf(int daemon, int j, int m) {
  return IsShared(j, m) ? SharedKey(j) : OwnKey(daemon, j - (m + 1) / 2);
}

// Writes daemon i's configuration under base; its destinations go to
// base/out.
void WriteConfig(const std::string& base, int daemon, int m) {
  testsupport::MakeDirs(base + "/conf/conf.d");
  testsupport::MakeDirs(base + "/conf/templates");
  testsupport::MakeDirs(base + "/out");
  for (int j = 0; j < m; ++j) {
    const std::string name = FileName(j, m);
    const std::string key = KeyOf(daemon, j, m);
    testsupport::WriteFile(base + "/conf/templates/" + name + ".tmpl", "{{getv \"" + key + "\"}}");
    testsupport::WriteFile(base + "/conf/conf.d/" + name + ".toml",
                           "[template]\nsrc = \"" + name + ".tmpl\"\ndest = \"" + base + "/out/" +
                               name + "\"\nkeys = [\"" + key + "\"]\n");
  }
}

double SumCpuMs(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) sum += CpuMs(p);
  return sum;
}

// Runs one fleet of n daemons; "" when it went through, else why not.
std::string RunFleet(const Options& opt, int n, Figures* fig) {
  fig->n = n;
  const int m = opt.resources;
  testsupport::TempDir root;
  Leftovers::Get().AddDir(root.path());
  AtExit unlist_root([&] { Leftovers::Get().RemoveDir(root.path()); });

  etcdtest::EtcdCluster cluster;
  Leftovers::Get().AddDir(cluster.dir());
  Leftovers::Get().AddGroup(cluster.pid(0));
  AtExit unlist_etcd([&] {
    Leftovers::Get().RemoveGroup(cluster.pid(0));
    Leftovers::Get().RemoveDir(cluster.dir());
  });
  if (!cluster.ok()) return cluster.error();
  const int port = cluster.ClientPort(0);
  const std::string node = cluster.Endpoint(0);

  std::vector<std::pair<std::string, std::string>> init;
  for (int j = 0; j < m; ++j) {
    if (IsShared(j, m)) init.emplace_back(SharedKey(j), "init");
  }
  for (int d = 0; d < n; ++d) {
    for (int j = 0; j < m; ++j) {
      if (!IsShared(j, m)) init.emplace_back(KeyOf(d, j, m), "init");
    }
  }
  if (!cluster.PutMany(init)) return "loading the keys failed";
  // After the bulk load etcd would copy its write buffer for every read and
  // watch of the start (see EtcdCluster::SettleWrites).
  if (!cluster.SettleWrites()) return "etcdctl could not settle etcd's write buffer";

  std::vector<std::string> bases, outs;
  for (int d = 0; d < n; ++d) {
    bases.push_back(root.Join("d" + std::to_string(d)));
    WriteConfig(bases.back(), d, m);
    outs.push_back(bases.back() + "/out");
  }
  DestinationWatch files(outs);
  if (!files.error().empty()) return files.error();

  testsupport::RunOptions run;
  if (!opt.jitter) run.env.push_back("QUILLET_RETRY_JITTER=off");
  std::vector<std::unique_ptr<Daemon>> daemons;
  std::vector<pid_t> pids;
  const double etcd_cpu0 = CpuMs(cluster.pid(0));
  const auto t_spawn = Clock::now();
  for (int d = 0; d < n; ++d) {
    daemons.push_back(std::make_unique<Daemon>(
        std::vector<std::string>{opt.quillet, "-watch", "-backend=etcd", "-node=" + node,
                                 "-confdir=" + bases[d] + "/conf",
                                 "-config-file=" + bases[d] + "/none.toml", "-log-level=warn"},
        run));
    pids.push_back(daemons.back()->pid());
  }

  // Every daemon has rendered every resource. A daemon whose first render
  // failed (under the start-up storm its reads may time out) renders again
  // only when the resource's keys change: those keys are written again, and
  // the failures reported.
  auto unrendered = [&](Clock::time_point deadline) {
    std::vector<std::pair<size_t, int>> out;  // (daemon, resource)
    for (int j = m - 1; j >= 0; --j) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      std::vector<size_t> missing;
      if (!files.WaitAll(FileName(j, m), "init", t_spawn, std::max(left, 0ms), &missing)) {
        for (size_t d : missing) out.emplace_back(d, j);
      }
    }
    return out;
  };
  auto missed = unrendered(t_spawn + 60s);
  fig->startup_s = Ms(Clock::now() - t_spawn) / 1000.0;
  if (!missed.empty()) {
    fig->first_render_failures = missed.size();
    std::set<size_t> who;
    std::set<std::string> keys;
    for (auto [d, j] : missed) {
      who.insert(d);
      keys.insert(KeyOf(static_cast<int>(d), j, m));
    }
    fig->daemons_with_failures = who.size();
    std::istringstream log(daemons[missed.front().first]->process().Stderr());
    for (std::string line; std::getline(log, line);) {
      if (line.find("ERROR") != std::string::npos) {
        fig->first_render_error = line.substr(line.find("ERROR"));
        break;
      }
    }
    std::vector<std::pair<std::string, std::string>> again;
    for (const auto& k : keys) again.emplace_back(k, "init");
    if (!cluster.PutMany(again)) return "writing the unrendered keys again failed";
    missed = unrendered(Clock::now() + 60s);
    if (!missed.empty()) {
      auto& d = daemons[missed.front().first]->process();
      return std::to_string(missed.size()) + " resources still unrendered, e.g. " +
             FileName(missed.front().second, m) + " of daemon " +
             std::to_string(missed.front().first) + (d.running() ? " (running)" : " (exited)") +
             ": " + d.Stderr();
    }
  }
  fig->startup_etcd_cpu_ms = CpuMs(cluster.pid(0)) - etcd_cpu0;

  // Settled: what etcd holds, and what it costs while nothing changes.
  std::this_thread::sleep_for(1s);
  fig->watch = ReadWatchMetrics(port);
  fig->conns = CountConnections(cluster.pid(0), port, pids);
  fig->etcd_rss_mb = static_cast<double>(StatusKb(cluster.pid(0), "VmRSS:")) / 1024.0;
  fig->etcd_hwm_mb = static_cast<double>(StatusKb(cluster.pid(0), "VmHWM:")) / 1024.0;
  for (pid_t p : pids) fig->daemons_rss_mb += static_cast<double>(StatusKb(p, "VmRSS:")) / 1024.0;
  {
    const double before = CpuMs(cluster.pid(0));
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(5s);
    fig->idle_etcd_cpu_ms_per_s = (CpuMs(cluster.pid(0)) - before) / (Ms(Clock::now() - t0) / 1e3);
  }

  // Fan-out of puts to a key every daemon watches.
  Writer writer(port);
  const std::string shared_file = FileName(0, m);
  {
    // The connection is made, and every daemon has rendered once since.
    std::vector<size_t> missing;
    if (!writer.Put(kSharedKey, "warm-up")) return "the first put failed";
    if (!files.WaitAll(shared_file, "warm-up", Clock::now(), 30s, &missing)) {
      return std::to_string(missing.size()) + " daemons lack the first put after 30 s";
    }
  }
  const double etcd_before = CpuMs(cluster.pid(0));
  const double daemons_before = SumCpuMs(pids);
  for (int k = 0; k < opt.puts; ++k) {
    const std::string value = "put-" + std::to_string(k);
    files.Drain();
    const auto sent = Clock::now();
    if (!writer.Put(kSharedKey, value)) return "put " + std::to_string(k) + " failed";
    const auto acked = Clock::now();
    std::vector<size_t> missing;
    auto at = files.WaitAll(shared_file, value, acked, 30s, &missing);
    if (!at) {
      return "put " + std::to_string(k) + ": " + std::to_string(missing.size()) +
             " daemons lack the value after 30 s";
    }
    fig->put_ack.push_back(Ms(acked - sent));
    fig->fanout_all_sent.push_back(Percentile(*at, 100) + Ms(acked - sent));
    fig->fanout_all.push_back(Percentile(*at, 100));
    fig->fanout_first.push_back(Percentile(*at, 0));
    fig->fanout_median.push_back(Percentile(*at, 50));
  }
  fig->etcd_cpu_ms_per_put = (CpuMs(cluster.pid(0)) - etcd_before) / opt.puts;
  fig->daemons_cpu_ms_per_put = (SumCpuMs(pids) - daemons_before) / opt.puts;

  // Outages: etcd killed, started again on the same ports and data. Where
  // the daemons' retry pauses fall relative to etcd's return is chance, so
  // there are several.
  for (int o = 0; o < opt.outages; ++o) {
    Leftovers::Get().RemoveGroup(cluster.pid(0));
    cluster.Stop(0);
    std::this_thread::sleep_for(std::chrono::seconds(opt.outage_seconds));
    files.Drain();
    const auto t_restart = Clock::now();
    std::optional<Clock::time_point> port_open;
    {
      // When etcd's client port accepts again: connections made from then
      // on wait in its backlog until it serves them.
      std::jthread prober([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          if (testsupport::WaitForPort(port, 0ms)) {
            port_open = Clock::now();
            return;
          }
          std::this_thread::sleep_for(2ms);
        }
      });
      if (!cluster.Start(0)) return "etcd did not start again";
    }
    Leftovers::Get().AddGroup(cluster.pid(0));
    const auto answered = Clock::now();
    Outage out;
    out.etcd_answer_ms = Ms(answered - t_restart);
    out.etcd_port_ms = port_open ? Ms(*port_open - t_restart) : -1;
    const std::string value = "after-outage-" + std::to_string(o);
    if (!cluster.Put(kSharedKey, value)) return "the put after the restart failed";
    std::vector<size_t> missing;
    auto at = files.WaitAll(shared_file, value, answered, 180s, &missing);
    if (!at) {
      return std::to_string(missing.size()) + " daemons lack the value 180 s after the restart";
    }
    out.render_ms = *at;
    out.etcd_cpu_ms = CpuMs(cluster.pid(0));  // a new process: all of it since the restart
    testsupport::Eventually([&] { return ReadWatchMetrics(port).streams >= n; }, 30s);
    std::this_thread::sleep_for(500ms);
    out.watch_after = ReadWatchMetrics(port);
    out.conns_after = CountConnections(cluster.pid(0), port, pids);
    fig->outages.push_back(std::move(out));
  }

  for (int d = 0; d < n; ++d) {
    if (!daemons[d]->process().running()) {
      return "daemon " + std::to_string(d) + " exited: " + daemons[d]->process().Stderr();
    }
  }
  return "";
}

void Print(const Options& opt, const Figures& f) {
  const int m = opt.resources;
  printf("\n[fleet N=%d] %d resources per daemon (%d on shared keys), jitter %s\n", f.n, m,
         (m + 1) / 2, opt.jitter ? "on" : "off");
  printf("  start-up: %s rendered after %.1f s; etcd CPU %.0f ms (%.2f ms per daemon)\n",
         f.first_render_failures > 0 ? "all others" : "all", f.startup_s, f.startup_etcd_cpu_ms,
         f.startup_etcd_cpu_ms / f.n);
  if (f.first_render_failures > 0) {
    printf(
        "  %zu first renders on %zu daemons failed (\"%s\") and waited for their keys to "
        "change: rendered once those were written again\n",
        f.first_render_failures, f.daemons_with_failures, f.first_render_error.c_str());
  }
  printf(
      "  etcd client connections: %d, of them from the daemons %d (expected %d); "
      "daemons holding exactly one: %d of %d\n",
      f.conns.etcd_total, f.conns.etcd_from_daemons, f.n, f.conns.daemons_with_one, f.n);
  printf(
      "  watch streams %.0f (expected %d)   open Watch calls %.0f   watchers %.0f "
      "(expected %d)\n",
      f.watch.streams, f.n, f.watch.watch_calls_open, f.watch.watchers, f.n * m);
  printf("  etcd RSS %.1f MB (peak %.1f MB)   daemons' RSS %.1f MB in all, %.2f MB each\n",
         f.etcd_rss_mb, f.etcd_hwm_mb, f.daemons_rss_mb, f.daemons_rss_mb / f.n);
  printf("  etcd CPU while idle: %.2f ms/s\n", f.idle_etcd_cpu_ms_per_s);
  printf("  fan-out, %zu puts of a shared key, acknowledged -> all %d files updated:\n",
         f.fanout_all.size(), f.n);
  printf("    all:   p50 %.1f ms   p99 %.1f ms   max %.1f ms\n", Percentile(f.fanout_all, 50),
         Percentile(f.fanout_all, 99), Percentile(f.fanout_all, 100));
  printf(
      "    from sending the put: all p50 %.1f ms   max %.1f ms   (the put's own round trip "
      "p50 %.1f ms)\n",
      Percentile(f.fanout_all_sent, 50), Percentile(f.fanout_all_sent, 100),
      Percentile(f.put_ack, 50));
  printf("    first daemon p50 %.1f ms   median daemon p50 %.1f ms\n",
         Percentile(f.fanout_first, 50), Percentile(f.fanout_median, 50));
  printf("    CPU per put: etcd %.2f ms (%.3f ms per watcher daemon), daemons %.1f ms in all\n",
         f.etcd_cpu_ms_per_put, f.etcd_cpu_ms_per_put / f.n, f.daemons_cpu_ms_per_put);
  for (size_t o = 0; o < f.outages.size(); ++o) {
    const Outage& out = f.outages[o];
    printf(
        "  outage %zu of %d s: etcd, started again, accepted connections after %.0f ms and "
        "answered after %.0f ms;\n",
        o + 1, opt.outage_seconds, out.etcd_port_ms, out.etcd_answer_ms);
    printf(
        "    from that answer to the daemons' render of a put made then: first %.0f ms   "
        "p50 %.0f ms   p90 %.0f ms   all %d %.0f ms\n",
        Percentile(out.render_ms, 0), Percentile(out.render_ms, 50), Percentile(out.render_ms, 90),
        f.n, Percentile(out.render_ms, 100));
    printf(
        "    etcd CPU from its restart until then %.0f ms; afterwards %.0f watch streams, "
        "%.0f watchers, %d connections from the daemons\n",
        out.etcd_cpu_ms, out.watch_after.streams, out.watch_after.watchers,
        out.conns_after.etcd_from_daemons);
  }
  if (!f.outages.empty()) {
    const std::vector<double> all = f.recovery();
    printf("  recovery over %zu outages: p50 %.0f ms   p99 %.0f ms   max %.0f ms\n",
           f.outages.size(), Percentile(all, 50), Percentile(all, 99), Percentile(all, 100));
  }
}

void PrintTable(const Options& opt, const std::vector<Figures>& all) {
  printf("\n[summary] M=%d, jitter %s, outage %d s\n", opt.resources, opt.jitter ? "on" : "off",
         opt.outage_seconds);
  printf(
      "| N | conns (daemons) | streams | watchers | etcd RSS MB | etcd peak MB | "
      "daemons RSS MB | start-up s | fan-out p50/p99/max ms | etcd CPU ms/put | "
      "etcd answers after ms | recovery p50/p99/max ms |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Figures& f : all) {
    double answer = 0;
    for (const Outage& o : f.outages) answer += o.etcd_answer_ms;
    if (!f.outages.empty()) answer /= static_cast<double>(f.outages.size());
    const std::vector<double> rec = f.recovery();
    printf(
        "| %d | %d (%d) | %.0f | %.0f | %.1f | %.1f | %.0f | %.1f | %.1f / %.1f / %.1f | %.2f | "
        "%.0f | %.0f / %.0f / %.0f |\n",
        f.n, f.conns.etcd_total, f.conns.etcd_from_daemons, f.watch.streams, f.watch.watchers,
        f.etcd_rss_mb, f.etcd_hwm_mb, f.daemons_rss_mb, f.startup_s, Percentile(f.fanout_all, 50),
        Percentile(f.fanout_all, 99), Percentile(f.fanout_all, 100), f.etcd_cpu_ms_per_put, answer,
        Percentile(rec, 50), Percentile(rec, 99), Percentile(rec, 100));
  }
}

bool ParseInt(const std::string& text, int lo, int* out) {
  try {
    size_t used = 0;
    int v = std::stoi(text, &used);
    if (used != text.size() || v < lo) return false;
    *out = v;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// "" when the options are good, else what is wrong with them.
std::string ParseOptions(int argc, char** argv, Options* opt) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-jitter") {
      opt->jitter = false;
      continue;
    }
    static const std::set<std::string> kWithValue = {"--daemons", "--resources", "--outage-seconds",
                                                     "--outages", "--puts",      "--quillet"};
    if (!kWithValue.count(a)) return "unknown option " + a;
    if (i + 1 >= argc) return "option " + a + " needs a value";
    const std::string v = argv[++i];
    if (a == "--daemons") {
      opt->daemons.clear();
      std::istringstream list(v);
      std::string item;
      while (std::getline(list, item, ',')) {
        int n = 0;
        if (!ParseInt(item, 1, &n)) return "--daemons: bad count \"" + item + "\"";
        opt->daemons.push_back(n);
      }
      if (opt->daemons.empty()) return "--daemons: no count";
    } else if (a == "--resources") {
      if (!ParseInt(v, 1, &opt->resources)) return "--resources: want a count of at least 1";
    } else if (a == "--outage-seconds") {
      if (!ParseInt(v, 0, &opt->outage_seconds)) return "--outage-seconds: want 0 or more";
    } else if (a == "--outages") {
      if (!ParseInt(v, 0, &opt->outages)) return "--outages: want 0 or more";
    } else if (a == "--puts") {
      if (!ParseInt(v, 1, &opt->puts)) return "--puts: want a count of at least 1";
    } else if (a == "--quillet") {
      opt->quillet = v;
    } else {
      return "unknown option " + a;
    }
  }
  return "";
}

// Each daemon holds a few descriptors and etcd one per daemon: lift the
// soft limits to the hard ones (the children inherit them).
void RaiseLimits() {
  for (int res : {RLIMIT_NOFILE, RLIMIT_NPROC}) {
    rlimit lim{};
    if (getrlimit(res, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(res, &lim);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (std::string err = ParseOptions(argc, argv, &opt); !err.empty()) {
    fprintf(stderr,
            "bench_fleet: %s\nusage: bench_fleet [--daemons N[,N...]] [--resources M] "
            "[--outage-seconds S] [--outages R] [--puts K] [--no-jitter] [--quillet PATH]\n",
            err.c_str());
    return 2;
  }
  if (access(opt.quillet.c_str(), X_OK) != 0) {
    fprintf(stderr, "bench_fleet: %s is not an executable: build quillet first\n",
            opt.quillet.c_str());
    return 1;
  }
  RaiseLimits();
  // Every temporary directory of the run (the fleet's, etcd's, each child's
  // log directory) goes under one, so that a signal leaves none behind.
  const char* tmp = getenv("TMPDIR");
  std::string base_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-fleet-XXXXXX";
  if (mkdtemp(base_template.data()) == nullptr) {
    fprintf(stderr, "bench_fleet: mkdtemp: %s\n", strerror(errno));
    return 1;
  }
  const std::string base = base_template;
  setenv("TMPDIR", base.c_str(), 1);
  Leftovers::Get().AddDir(base);
  AtExit remove_base([&] {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  });
  Leftovers::Get().Arm();
  setvbuf(stdout, nullptr, _IOLBF, 0);

  std::vector<Figures> all;
  for (int n : opt.daemons) {
    printf("\n--- %d daemons ---\n", n);
    Figures f;
    const std::string err = RunFleet(opt, n, &f);
    if (!err.empty()) {
      fprintf(stderr, "bench_fleet: N=%d: %s\n", n, err.c_str());
      return 1;
    }
    Print(opt, f);
    all.push_back(std::move(f));
  }
  PrintTable(opt, all);
  return 0;
}
