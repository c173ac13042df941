// bench_metrics: how long a /healthz probe takes while the daemon's metrics
// server holds many hostile connections: idle ones (connected, sending
// nothing, opened again when the server closes them) and trickling ones
// (a request head a byte every 0.5 s, opened again when closed). The real
// daemon, polling the file backend, on loopback. Prints figures and the goal
// beside them; asserts nothing.
//
//   build/bench/bench_metrics [--idle N] [--trickling N] [--seconds S]
//                             [--quillet PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A non-blocking loopback connection to port, or -1.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed fd (or sent something, which these
// clients never ask for).
bool Ended(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// One probe on a fresh connection: milliseconds to a whole 200 answer, or
// -1 when none came within 5 s.
double Probe(int port) {
  const auto start = Clock::now();
  const int fd = Connect(port);
  if (fd < 0) return -1;
  const char req[] = "GET /healthz HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req - 1)) {
    ::close(fd);
    return -1;
  }
  std::string in;
  const auto deadline = start + seconds(5);
  char chunk[1024];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 1))) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    in.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (in.rfind("HTTP/1.1 200 ", 0) != 0 || in.find("\r\n\r\nok\n") == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  size_t idle_count = 1000, trickling_count = 100;
  int duration = 15;
  std::string quillet = std::string(QUILLET_BIN_DIR) + "/quillet";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--idle") {
      idle_count = std::stoul(argv[i + 1]);
    } else if (flag == "--trickling") {
      trickling_count = std::stoul(argv[i + 1]);
    } else if (flag == "--seconds") {
      duration = std::stoi(argv[i + 1]);
    } else if (flag == "--quillet") {
      quillet = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }

  // Both ends' descriptors; the daemon inherits the raised limit.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  const size_t needed = 2 * (idle_count + trickling_count) + 64;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {
    std::fprintf(stderr, "RLIMIT_NOFILE %llu is below the %zu descriptors needed\n",
                 static_cast<unsigned long long>(files.rlim_cur), needed);
    return 1;
  }

  testsupport::TempDir dir;
  testsupport::MakeDirs(dir.Join("conf.d"));
  testsupport::MakeDirs(dir.Join("templates"));
  testsupport::WriteFile(dir.Join("data.yaml"), "app:\n  name: bench\n");
  testsupport::WriteFile(dir.Join("templates/app.tmpl"), "name={{getv \"/app/name\"}}\n");
  testsupport::WriteFile(dir.Join("conf.d/app.toml"), "[template]\nsrc = \"app.tmpl\"\ndest = \"" +
                                                          dir.Join("app.conf") +
                                                          "\"\nkeys = [\"/app\"]\n");
  testsupport::Subprocess d({quillet, "-confdir=" + dir.path(), "-config-file=" + dir.Join("none"),
                             "-backend=file", "-file=" + dir.Join("data.yaml"), "-interval=60",
                             "-metrics-addr=127.0.0.1:0"});
  const std::string marker = "Serving metrics and health checks on 127.0.0.1:";
  if (!d.WaitForOutput(marker, seconds(10))) {
    std::fprintf(stderr, "the daemon did not start serving: %s\n", d.Stderr().c_str());
    return 1;
  }
  const std::string err = d.Stderr();
  const int port = std::stoi(err.substr(err.find(marker) + marker.size()));

  // The hostile clients, on one thread: every 100 ms the closed ones are
  // opened again, and every 500 ms each trickling one sends its next byte.
  const std::string head = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<int> idle(idle_count, -1);
  std::vector<std::pair<int, size_t>> trickling(trickling_count, {-1, 0});
  std::atomic<bool> done{false};
  std::atomic<size_t> reopened{0}, open_min{SIZE_MAX};
  // Opens the closed ones again (of the first `allowed`); returns how many
  // were still open.
  size_t allowed = 0;
  auto fill = [&] {
    size_t open = 0, index = 0;
    auto renew = [&](int& fd) {  // true when fd is a new connection
      if (fd >= 0 && Ended(fd)) {
        ::close(fd);
        fd = -1;
        ++reopened;
      }
      if (fd >= 0) {
        ++open;
        return false;
      }
      if (index++ >= allowed) return false;
      fd = Connect(port);
      return true;
    };
    for (int& fd : idle) renew(fd);
    for (auto& [fd, sent] : trickling) {
      if (renew(fd)) sent = 0;
    }
    return open;
  };
  // The connections are opened over the first head time-out, so that the
  // server's closing them (and their opening again) is spread out too.
  constexpr auto kWarmUp = seconds(6);
  const size_t total = idle_count + trickling_count;
  std::thread clients([&] {
    const auto start = Clock::now();
    auto next_byte = start;
    while (!done) {
      const auto since = Clock::now() - start;
      allowed = since >= kWarmUp ? total
                                 : total * static_cast<size_t>(since / milliseconds(100)) /
                                       static_cast<size_t>(kWarmUp / milliseconds(100));
      const size_t open = fill();
      if (since > kWarmUp + seconds(1) && open < open_min) open_min = open;
      if (Clock::now() >= next_byte) {
        next_byte += milliseconds(500);
        for (auto& [fd, sent] : trickling) {
          if (fd < 0) continue;
          // Never the last byte: the head stays unfinished.
          if (sent + 1 < head.size() &&
              ::send(fd, head.data() + sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
            ++sent;
          }
        }
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  std::this_thread::sleep_for(kWarmUp + seconds(1));

  std::vector<double> took;
  size_t failed = 0;
  const auto end = Clock::now() + seconds(duration);
  while (Clock::now() < end) {
    const double ms = Probe(port);
    if (ms < 0) {
      ++failed;
    } else {
      took.push_back(ms);
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  done = true;
  clients.join();
  for (int fd : idle) {
    if (fd >= 0) ::close(fd);
  }
  for (auto& [fd, sent] : trickling) {
    if (fd >= 0) ::close(fd);
  }
  d.Signal(SIGTERM);
  const int status = d.Wait(seconds(10));

  const size_t slow = static_cast<size_t>(
      std::count_if(took.begin(), took.end(), [](double ms) { return ms > 100; }));
  std::printf(
      "[probe] %zu idle + %zu trickling connections (fewest open at a check every 100 ms, before "
      "re-opening: %zu; %zu "
      "opened again after the server closed them), %d s\n",
      idle_count, trickling_count, open_min.load() == SIZE_MAX ? 0 : open_min.load(),
      reopened.load(), duration);
  std::printf(
      "  /healthz probes: %zu answered, %zu failed; p50 %.2f ms, p99 %.2f ms, max %.2f ms; "
      "%zu over 100 ms\n",
      took.size(), failed, Percentile(took, 0.5), Percentile(took, 0.99),
      took.empty() ? 0 : *std::max_element(took.begin(), took.end()), slow);
  std::printf("  goal: every probe answered within 100 ms\n");
  std::printf("  daemon exit status %d\n", status);
  return 0;
}
