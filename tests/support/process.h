// Test support: child processes, temporary directories and loopback ports.
//
// Every process a test starts is owned by a Subprocess and killed (SIGKILL
// to its process group) when the object goes away, so a failing assertion
// never leaves a server behind. Not thread-safe; one owner per object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/name
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string ReadFile(const std::string& path);  // "" when missing
bool FileExists(const std::string& path);
void MakeDirs(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Polls until something accepts on 127.0.0.1:port or the time-out passes.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

struct RunOptions {
  std::vector<std::string> env = {};  // "NAME=value" added to (or replacing in) the parent's
  std::vector<std::string> unset_env = {};
  std::string cwd = {};
  std::string stdin_data = {};  // written to the child's standard input, then closed
  bool merge_stderr = false;    // stderr into the stdout capture
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timed_out = false;
  long max_rss_kb = 0;  // the child's peak resident memory
  std::string out;
  std::string err;
};

// Runs argv to completion (killed after timeout) and captures its output.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A long-running child (a server, or the daemon in watch mode). Output goes to
// files so it can be read at any time without blocking the child.
class Subprocess {
 public:
  Subprocess(const std::vector<std::string>& argv, const RunOptions& opts = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void Signal(int sig);
  // Waits for the exit; kills it after timeout. Returns the exit status
  // (-1 if it died by a signal, see term_signal()).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Kill();  // SIGKILL to the process group, then reap
  int term_signal() const { return termSignal_; }

  std::string Stdout() const;
  std::string Stderr() const;
  // Polls Stderr()/Stdout() until it contains needle or the time-out passes.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout,
                     bool from_stderr = true) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitCode_ = -1;
  int termSignal_ = 0;
  std::string outPath_, errPath_;
  TempDir logs_;
};

// The state letter of process pid from /proc ('R', 'S', 'Z', ...), or 0 when
// there is no such process.
char ProcessState(pid_t pid);
// Whether pid names a live process (a zombie is not).
inline bool IsAlive(pid_t pid) {
  const char state = ProcessState(pid);
  return state != 0 && state != 'Z';
}

// Polls pred every 20 ms until it is true or the time-out passes.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return pred();
}

// Path of a program built by this project (build*/bin/NAME).
std::string BinPath(const std::string& name);

}  // namespace testsupport
