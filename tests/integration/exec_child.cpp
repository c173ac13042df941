// The exec tests' child: records what happens to it, one line at a time,
// in a log file, and does what its options tell it.
//
//   exec_child LOG [options]
//     --read FILE       log FILE's content at start ("start pid=P file=TEXT",
//                       new lines as "|"), and again on SIGHUP ("reread ...")
//     --ignore-term     SIGTERM is logged and otherwise ignored
//     --term-delay MS   after SIGTERM, exit only after MS milliseconds
//     --exit-after MS CODE   exit with CODE after MS milliseconds
//     --kill-self-after MS   end by SIGKILL after MS milliseconds
//     --orphans N       leave N orphans at start: grandchildren whose parent
//                       has ended, each ending 100 ms later
// Every signal taken is logged as "signal NAME"; SIGTERM and SIGINT end it
// with status 0 (unless ignored).
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string g_log;

void Log(const std::string& line) {
  const std::string text = line + "\n";
  int fd = ::open(g_log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string Content(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  for (char& c : text) {
    if (c == '\n') c = '|';
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_log = argv[1];
  std::string read;
  bool ignore_term = false;
  long term_delay = 0, exit_after = -1, exit_code = 0, kill_after = -1, orphans = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--read") read = next();
    if (a == "--ignore-term") ignore_term = true;
    if (a == "--term-delay") term_delay = std::stol(next());
    if (a == "--exit-after") {
      exit_after = std::stol(next());
      exit_code = std::stol(next());
    }
    if (a == "--kill-self-after") kill_after = std::stol(next());
    if (a == "--orphans") orphans = std::stol(next());
  }
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGQUIT, SIGWINCH}) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  Log("start pid=" + std::to_string(::getpid()) + " pgid=" + std::to_string(::getpgrp()) +
      (read.empty() ? "" : " file=" + Content(read)));
  for (long i = 0; i < orphans; ++i) {
    if (::fork() == 0) {
      if (::fork() == 0) {
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        _exit(0);
      }
      _exit(0);
    }
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  const auto begin = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 begin)
        .count();
  };
  long term_at = -1;
  while (true) {
    struct timespec wait = {0, 20 * 1000 * 1000};
    const int sig = sigtimedwait(&set, nullptr, &wait);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (sig > 0) {
      Log(std::string("signal SIG") + sigabbrev_np(sig));
      if (sig == SIGHUP && !read.empty()) Log("reread file=" + Content(read));
      if ((sig == SIGTERM && !ignore_term) || sig == SIGINT) term_at = elapsed() + term_delay;
    }
    if (term_at >= 0 && elapsed() >= term_at) {
      Log("exit 0");
      return 0;
    }
    if (exit_after >= 0 && elapsed() >= exit_after) {
      Log("exit " + std::to_string(exit_code));
      return static_cast<int>(exit_code);
    }
    if (kill_after >= 0 && elapsed() >= kill_after) {
      Log("kill self");
      ::kill(::getpid(), SIGKILL);
    }
  }
}
