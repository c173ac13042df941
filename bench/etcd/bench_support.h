// Pieces shared by the etcd benchmarks: timing, a conf.d of resources, the
// daemon's files and processes as /proc and inotify show them.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "etcd_cluster.h"
#include "process.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Ends the run: main catches it, so that the etcd started for the run and
// the temporary directories go with the stack.
struct Failure {
  std::string why;
};
[[noreturn]] inline void Die(const std::string& why) { throw Failure{why}; }

// After a bulk load: see EtcdCluster::SettleWrites.
inline void Settle(etcdtest::EtcdCluster& cluster) {
  if (!cluster.SettleWrites()) Die("etcdctl could not settle etcd's write buffer");
}

// Lines given with --resource-line, added to every resource file.
inline std::string& ExtraResourceLines() {
  static std::string extra;
  return extra;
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
                               "\"\nkeys = [\"" + key + "\"]\n" + ExtraResourceLines());
  }
};

inline long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}
// Peak and current resident set of a process, in kB.
inline long PeakRssKb(pid_t pid) { return StatusKb(pid, "VmHWM:"); }
inline long RssKb(pid_t pid) { return StatusKb(pid, "VmRSS:"); }

// Established TCP connections of process pid to 127.0.0.1:port.
inline int TcpConnections(pid_t pid, int port) {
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
inline bool WaitForContent(int inotify_fd, const std::string& path, const std::string& want,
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

// Counts the files moved into a directory (the daemon installs every
// destination by a rename), read every 20 ms so that watching 10,000 files
// costs the daemon no CPU.
class RenameCounter {
 public:
  explicit RenameCounter(const std::string& dir) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO) < 0) Die("inotify failed");
  }
  ~RenameCounter() { close(fd_); }
  RenameCounter(const RenameCounter&) = delete;
  RenameCounter& operator=(const RenameCounter&) = delete;

  // Waits until n more renames have happened since the last call, or until
  // timeout; returns when the count was reached (at 20 ms resolution), or
  // nothing. overflowed() tells when the kernel dropped events meanwhile.
  // With a resolution of 0 it waits in poll() and reads each event as it
  // comes: exact times, for the price of this process's CPU.
  std::optional<Clock::time_point> WaitForRenames(size_t n, std::chrono::milliseconds timeout,
                                                  std::chrono::milliseconds resolution = 20ms) {
    const auto deadline = Clock::now() + timeout;
    size_t seen = 0;
    alignas(inotify_event) char buf[64 * 1024];
    while (Clock::now() < deadline) {
      if (resolution.count() > 0) {
        std::this_thread::sleep_for(resolution);
      } else {
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, 50);
      }
      for (;;) {
        const ssize_t len = read(fd_, buf, sizeof buf);
        if (len <= 0) break;
        for (ssize_t off = 0; off < len;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
          if (e->mask & IN_Q_OVERFLOW) overflowed_ = true;
          if (e->mask & IN_MOVED_TO) ++seen;
          off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      if (seen >= n) return Clock::now();
      if (overflowed_) return std::nullopt;
    }
    return std::nullopt;
  }
  bool overflowed() const { return overflowed_; }

 private:
  int fd_ = -1;
  bool overflowed_ = false;
};

// Waits until every one of paths exists, checking from the first missing
// one every 20 ms; the fallback when inotify dropped events.
inline std::optional<Clock::time_point> WaitForFiles(const std::vector<std::string>& paths,
                                                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t next = 0;
  while (Clock::now() < deadline) {
    while (next < paths.size() && testsupport::FileExists(paths[next])) ++next;
    if (next == paths.size()) return Clock::now();
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// CPU time (user + system) a process has used so far, in ms; -1 if unknown.
inline double CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i < 14 && fields >> field; ++i) {
  }
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace bench
