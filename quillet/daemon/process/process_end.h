// How the daemon's process ends, decided in one place.
//
// Any thread may end the process: the run loop when it is done or a
// termination signal arrives, a fatal log record anywhere. Exit is the only
// way out once threads run. The first call does the final work and ends the
// process with _exit; a later or concurrent call waits for it and never
// returns. Since _exit runs no static destructor, process-wide objects stay
// usable by the other threads until the very end.
//
// The final work, in order:
//   1. nothing new may start: OpenTemporary, RenameTemporary and
//      StartChildGroup refuse with ECANCELED from now on;
//   2. every child process group still registered gets SIGTERM, and at most
//      kChildGrace for every process in it to end (the threads that wait for
//      the leaders see them end and unregister them); then every group
//      signalled gets SIGKILL, whether its leader has ended or not;
//   3. every temporary file still registered (staged renders that were
//      neither installed nor removed) is removed, and the file put in place
//      by RenameRemovedAtExit (the pid file) too, if it still holds what
//      was written to it.
//
// Temporary files and child groups are registered under the same lock that
// the final work takes, so a file is never created, and a child never
// started, unseen by it. All functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace quillet::daemon {

inline constexpr std::chrono::seconds kChildGrace{5};

// Does the final work, flushes stdio and ends the process with status.
[[noreturn]] void Exit(int status);

// Does the final work, then ends the process by sig's default action, so
// that whoever started it sees it end by that signal.
[[noreturn]] void ExitBySignal(int sig);

// Whether the process has begun to end.
bool Exiting();

// open(2) of a file that must not outlive the process unless it is moved into
// place or released. Returns the descriptor, or -1 with errno set (ECANCELED
// once the process is ending).
int OpenTemporary(const std::string& path, int flags, mode_t mode);

// rename(2) of a registered temporary file; on success it is no longer
// registered. Returns 0, or -1 with errno set (ECANCELED once the process is
// ending; the file then stays registered and is removed by the final work).
int RenameTemporary(const std::string& from, const std::string& to);

// RenameTemporary of from to to, which the final work then removes if it
// still holds contents (so not once another process has replaced it). One
// such file per process; a later call replaces the earlier one.
int RenameRemovedAtExit(const std::string& from, const std::string& to, std::string contents);

// Unregisters a temporary file, removing it first when remove is true.
void ReleaseTemporary(const std::string& path, bool remove);

// Runs start under the registry's lock; start makes a child that leads a new
// process group and returns its pid (the group id), or -1 with errno set.
// The group is registered until ChildGroupEnded. Returns start's answer, or
// -1 with errno ECANCELED without calling it once the process is ending.
pid_t StartChildGroup(const std::function<pid_t()>& start);

// The group's leader has been waited for.
void ChildGroupEnded(pid_t pgid);

// Waiting for the leader of a registered group. Without a reaper these are
// waitpid(2) on it; with one, the reaper collects its status and hands it
// over here. TryWaitChild returns at once, false while the child runs.
bool TryWaitChild(pid_t pid, int* status);
void WaitChild(pid_t pid, int* status);

// When the process is process 1 (a container's init) or a child subreaper,
// orphans are handed to it and would stay zombies: starts a thread that
// reaps every child that is not a registered group's leader. Call once,
// before any child is started; does nothing otherwise. True when started.
bool StartReaperIfNeeded();

}  // namespace quillet::daemon
