#include "resource/template/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "daemon/process/process_end.h"
#include "log/log.h"
#include "resource/template/task_pool.h"
#include "texttemplate/template.h"
#include "util/duration.h"
#include "util/fd.h"
#include "util/gofmt.h"
#include "util/syserror.h"

extern char** environ;

namespace quillet::resource::template_ {
namespace {

using Clock = std::chrono::steady_clock;

// A command past its time-out gets SIGTERM, and SIGKILL this much later.
constexpr auto kKillGrace = std::chrono::seconds(5);
// Output is waited for this long after the command has ended.
constexpr auto kOutputAfterExit = std::chrono::seconds(1);
constexpr auto kPollStep = std::chrono::milliseconds(50);
// Where a program is looked for when the environment has no PATH.
constexpr char kDefaultPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// How a child ended, in the words operators know: "exit status 2",
// "signal: killed".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
      name[0] = static_cast<char>(name[0] + 32);
    return "signal: " + name;
  }
  return "exit status unknown";
}

// The last kMaxCommandOutput bytes of what a command writes, and how many
// came before them. It holds at most twice that much at any time.
class OutputTail {
 public:
  void Append(const char* data, size_t n) {
    text_.append(data, n);
    if (text_.size() >= 2 * kMaxCommandOutput) Drop(text_.size() - kMaxCommandOutput);
  }

  // The text kept, %q-quoted, followed by " (N bytes dropped)" when
  // something was. A text cut short begins at a whole UTF-8 character.
  std::string Quoted() {
    if (text_.size() > kMaxCommandOutput) Drop(text_.size() - kMaxCommandOutput);
    if (dropped_ > 0) {
      size_t partial = 0;
      while (partial < 3 && partial < text_.size() &&
             (static_cast<unsigned char>(text_[partial]) & 0xC0) == 0x80) {
        ++partial;
      }
      Drop(partial);
    }
    std::string quoted = util::Quote(text_);
    if (dropped_ > 0) quoted += " (" + std::to_string(dropped_) + " bytes dropped)";
    return quoted;
  }

 private:
  void Drop(size_t n) {
    text_.erase(0, n);
    dropped_ += n;
  }
  std::string text_;
  size_t dropped_ = 0;
};

// What posix_spawn needs for a command: no input, standard output and error
// into the pipe's write end, a clean signal mask and default dispositions
// (the daemon blocks its termination signals in every thread), and a
// process group of its own, so that the command and whatever it starts can
// be signalled together.
class SpawnSettings {
 public:
  explicit SpawnSettings(int output) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, output, 1);
    posix_spawn_file_actions_adddup2(&actions_, output, 2);
    posix_spawnattr_init(&attr_);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr_, &empty);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// A started command: the leader of its registered group, and the read end
// of its output.
struct Child {
  pid_t pid = -1;
  util::Fd output;
};

// Starts the program at path with argv (null-terminated) as a registered
// group (util/process_end.h).
Result<Child> StartChild(const std::string& path, const std::vector<const char*>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + util::ErrnoText(errno));
  Child child;
  child.output.reset(fds[0]);
  util::Fd writeEnd(fds[1]);
  int rc = 0;
  {
    SpawnSettings settings(writeEnd.get());
    if (daemon::StartChildGroup([&] {
          rc = posix_spawn(&child.pid, path.c_str(), settings.actions(), settings.attr(),
                           const_cast<char* const*>(argv.data()), environ);
          return rc == 0 ? child.pid : -1;
        }) < 0 &&
        rc == 0) {
      rc = errno;  // the daemon is ending
    }
  }
  if (rc != 0) return Error("fork/exec " + path + ": " + util::ErrnoText(rc));
  // Our copy of the write end goes when this returns: the read sees end of
  // file once the command, and whatever it started, have closed theirs.
  return child;
}

// Whether no process of group pgid is left.
bool GroupGone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// How a command ended.
struct Ending {
  int status = 0;
  bool timedOut = false;
};

// Reads the child's output into tail until it has ended, watching the clock:
// past the time-out its group gets SIGTERM, then SIGKILL after the grace
// unless the group is gone by then; the SIGKILL is waited for even when the
// leader has ended, since what it started may ignore SIGTERM. Once the
// leader has ended, a background child that still holds the output open is
// waited for at most kOutputAfterExit. Unregisters the group at the end.
Ending Supervise(Child child, std::chrono::nanoseconds timeout, OutputTail* tail) {
  const pid_t pid = child.pid;
  const auto start = Clock::now();
  const auto deadline = timeout > timeout.zero()
                            ? start + std::min<std::chrono::nanoseconds>(timeout, util::kMaxWait)
                            : Clock::time_point::max();
  auto killAt = Clock::time_point::max();
  Clock::time_point exitedAt;
  bool exited = false;
  Ending ending;
  char buf[4096];
  // A closed output is no longer polled: poll then only paces the loop.
  struct pollfd pfd = {child.output.get(), POLLIN, 0};
  while (true) {
    const auto now = Clock::now();
    if (!exited && !ending.timedOut && now >= deadline) {
      ending.timedOut = true;
      ::kill(-pid, SIGTERM);
      killAt = now + kKillGrace;
    }
    if (now >= killAt) {
      ::kill(-pid, SIGKILL);
      killAt = Clock::time_point::max();
    }
    if (exited && (pfd.fd < 0 || now - exitedAt >= kOutputAfterExit) &&
        (killAt == Clock::time_point::max() || GroupGone(pid))) {
      break;
    }
    if (::poll(&pfd, 1, static_cast<int>(kPollStep.count())) > 0) {
      ssize_t n = ::read(child.output.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        tail->Append(buf, static_cast<size_t>(n));
      } else {
        pfd.fd = -1;
      }
    }
    if (!exited && daemon::TryWaitChild(pid, &ending.status)) {
      exited = true;
      exitedAt = Clock::now();
    }
  }
  // Closed first: a background child still writing then fails at once
  // rather than blocking on a pipe nobody reads.
  child.output.reset();
  daemon::ChildGroupEnded(pid);
  return ending;
}

// Runs the program at path with argv and says how it ended; tail gets its
// output.
Error Run(const std::string& path, const std::vector<const char*>& argv,
          std::chrono::nanoseconds timeout, OutputTail* tail) {
  auto child = StartChild(path, argv);
  if (!child.ok()) return child.error();
  const Ending ending = Supervise(std::move(*child), timeout, tail);
  if (ending.timedOut) return Error("timed out after " + util::FormatGoDuration(timeout));
  if (WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 0) return Error();
  return Error(ExitText(ending.status));
}

// Run, with the log records: what runs (shown), then the output.
Error RunLogged(const std::string& shown, const std::string& path,
                const std::vector<const char*>& argv, std::chrono::nanoseconds timeout) {
  log::Debug("Running " + shown);
  OutputTail tail;
  // A command may take long: it must not hold one of the pool's render
  // slots meanwhile.
  TaskPool::BlockingRegion blocking;
  Error err = Run(path, argv, timeout, &tail);
  if (!err.ok()) {
    log::Error(tail.Quoted());
    return err;
  }
  if (log::Enabled(log::kDebug)) log::Debug(tail.Quoted());
  return Error();
}

// The program a list-form command names, as Go's exec.LookPath finds it:
// a name with "/" as it is, any other in PATH's absolute directories.
Result<std::string> LookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) return file;
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : kDefaultPath;
  while (!file.empty()) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + file;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error("exec: " + util::Quote(file) + ": executable file not found in $PATH");
}

// A list-form command as messages show it: ["nginx", "-t"].
std::string WordsText(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += util::Quote(words[i]);
  }
  return out + "]";
}

// err, unless it is a success, behind `<kind> command <shown> failed: `.
Error Failed(std::string_view kind, const std::string& shown, Error err) {
  if (err.ok()) return err;
  return Error(std::string(kind) + " command " + shown + " failed: " + err.message());
}

// Runs line (words empty) or words, and names the command in a failure.
Error RunNamed(std::string_view kind, const std::string& line,
               const std::vector<std::string>& words, std::chrono::nanoseconds timeout) {
  if (words.empty()) return Failed(kind, util::Quote(line), runCommand(line, timeout));
  return Failed(kind, WordsText(words), runCommand(words, timeout));
}

// A command's text (all of it, or one word) rendered over data.
Result<std::string> RenderCommandText(const std::string& text, const texttemplate::Value& data) {
  texttemplate::Template tmpl("checkcmd");
  if (Error err = tmpl.Parse(text); !err.ok()) return err;
  std::string out;
  if (Error err = tmpl.Execute(&out, data); !err.ok()) return err;
  return out;
}

}  // namespace

Error runTemplatedCommand(std::string_view kind, const std::string& line,
                          const std::vector<std::string>& words, const texttemplate::Value& data,
                          std::chrono::nanoseconds timeout) {
  if (words.empty()) {
    auto cmd = RenderCommandText(line, data);
    if (!cmd.ok()) return cmd.error();
    return RunNamed(kind, *cmd, {}, timeout);
  }
  std::vector<std::string> rendered;
  rendered.reserve(words.size());
  for (const std::string& w : words) {
    auto word = RenderCommandText(w, data);
    if (!word.ok()) return word.error();
    rendered.push_back(std::move(*word));
  }
  return RunNamed(kind, "", rendered, timeout);
}

Error runCommand(const std::string& command, std::chrono::nanoseconds timeout) {
  return RunLogged(command, "/bin/sh", {"/bin/sh", "-c", command.c_str(), nullptr}, timeout);
}

Error runCommand(const std::vector<std::string>& words, std::chrono::nanoseconds timeout) {
  const std::string shown = WordsText(words);
  auto path = LookPath(words.empty() ? std::string() : words[0]);
  if (!path.ok()) {
    log::Debug("Running " + shown);
    return path.error();
  }
  std::vector<const char*> argv;
  argv.reserve(words.size() + 1);
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  return RunLogged(shown, *path, argv, timeout);
}

Error runCheckCommand(const std::string& line, const std::vector<std::string>& words,
                      const std::string& src, std::chrono::nanoseconds timeout) {
  texttemplate::Map data;
  data.emplace("src", texttemplate::Value(src));
  return runTemplatedCommand("check", line, words, texttemplate::Value(std::move(data)), timeout);
}

Error runReloadCommand(const std::string& line, const std::vector<std::string>& words,
                       std::chrono::nanoseconds timeout) {
  return RunNamed("reload", line, words, timeout);
}

Error parseCheckCommand(const std::string& line, const std::vector<std::string>& words) {
  for (const std::string& text : words.empty() ? std::vector<std::string>{line} : words) {
    texttemplate::Template tmpl("checkcmd");
    if (Error err = tmpl.Parse(text); !err.ok()) return err;
  }
  return Error();
}

}  // namespace quillet::resource::template_
