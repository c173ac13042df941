// PtyProcess: a child process on a pseudo-terminal, for tests that type at
// the console the way a person does.
//
// The child is either a program (exec) or a function run in the forked test
// process. It gets the terminal as its controlling terminal and as its
// standard input, output and error. The test types with send() and reads
// the screen output with waitFor()/output(). The child is killed when the
// object goes away. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace consoletest {

class PtyProcess {
 public:
  // Runs argv with the extra environment entries ("NAME=value").
  PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             const std::vector<std::string>& unsetEnv = {});
  // Runs body() in a forked child; its return value is the exit status.
  explicit PtyProcess(const std::function<int()>& body);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Writes keystrokes to the terminal.
  void send(const std::string& keys);
  // Types each character on its own, a little apart, like a person.
  void type(const std::string& keys, std::chrono::milliseconds gap = std::chrono::milliseconds(30));
  // Reads output until `needle` has appeared after position `from` of the
  // output, or the time-out passes. Returns whether it appeared.
  bool waitFor(const std::string& needle,
               std::chrono::milliseconds timeout = std::chrono::seconds(10), size_t from = 0);
  // Everything the child wrote so far (reads what is pending first).
  const std::string& output();
  // Waits for the exit; the exit status, or -1 when killed or timed out.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the child has ended within the time-out; unlike waitExit it
  // leaves a running child alone.
  bool exitedWithin(std::chrono::milliseconds timeout);

 private:
  void drain(int timeoutMs);

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string output_;
};

}  // namespace consoletest
