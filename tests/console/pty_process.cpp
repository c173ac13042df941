#include "pty_process.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace consoletest {
namespace {

struct winsize kWindow = {24, 100, 0, 0};

}  // namespace

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::vector<std::string>& unsetEnv) {
  pid_ = forkpty(&master_, nullptr, nullptr, &kWindow);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    for (const auto& name : unsetEnv) unsetenv(name.c_str());
    for (const auto& entry : env) {
      auto eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
}

PtyProcess::PtyProcess(const std::function<int()>& body) {
  pid_ = forkpty(&master_, nullptr, nullptr, &kWindow);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    int status = body();
    fflush(nullptr);
    _exit(status);
  }
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

void PtyProcess::send(const std::string& keys) {
  size_t done = 0;
  while (done < keys.size()) {
    ssize_t n = write(master_, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void PtyProcess::type(const std::string& keys, std::chrono::milliseconds gap) {
  for (char c : keys) {
    drain(0);
    std::this_thread::sleep_for(gap);
    send(std::string(1, c));
  }
  drain(0);
}

void PtyProcess::drain(int timeoutMs) {
  char buf[4096];
  struct pollfd pfd = {master_, POLLIN, 0};
  while (poll(&pfd, 1, timeoutMs) > 0) {
    ssize_t n = read(master_, buf, sizeof(buf));
    if (n <= 0) return;  // EIO once the child has closed the terminal
    output_.append(buf, static_cast<size_t>(n));
    timeoutMs = 0;
  }
}

bool PtyProcess::waitFor(const std::string& needle, std::chrono::milliseconds timeout,
                         size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (output_.find(needle, std::min(from, output_.size())) != std::string::npos) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    size_t before = output_.size();
    drain(static_cast<int>(std::min<long>(left.count(), 50)));
    if (output_.size() == before && !reaped_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        drain(0);
        return output_.find(needle, std::min(from, output_.size())) != std::string::npos;
      }
    }
  }
}

const std::string& PtyProcess::output() {
  drain(0);
  return output_;
}

int PtyProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    drain(20);
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      status_ = -1;
      break;
    }
  }
  drain(0);
  return status_;
}

bool PtyProcess::exitedWithin(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    drain(20);
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

}  // namespace consoletest
