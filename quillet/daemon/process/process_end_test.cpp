#include "daemon/process/process_end.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "process.h"

extern char** environ;

namespace quillet::daemon {
namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;

// Starts "sh -c script" as the leader of its own group, registered.
pid_t StartGroup(const std::string& script) {
  return StartChildGroup([&] {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
  });
}

// The final work runs in a child process (a death test), while another
// thread of it keeps working; the parent checks what is left afterwards.
TEST(ProcessEnd, ExitRemovesTemporaryFilesAndEndsChildGroups) {
  TempDir dir;
  const std::string staged = dir.Join(".a.conf123"), installed = dir.Join(".b.conf456");
  const std::string dest = dir.Join("b.conf"), pids = dir.Join("pids");
  EXPECT_EXIT(
      {
        int fd = OpenTemporary(staged, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) _exit(90);
        fd = OpenTemporary(installed, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || RenameTemporary(installed, dest) != 0) _exit(91);
        // A command with a background child of its own, and the thread that
        // waits for it, as the daemon runs its commands.
        pid_t shell = StartGroup("sleep 60 & echo $$ $! > '" + pids + "'; wait");
        if (shell < 0) _exit(92);
        std::thread([shell] {
          int status;
          waitpid(shell, &status, 0);
          ChildGroupEnded(shell);
        }).detach();
        for (int i = 0; i < 200 && ReadFile(pids).find('\n') == std::string::npos; ++i) {
          usleep(10000);
        }
        std::thread([] {
          volatile size_t n = 0;
          while (true) n = n + std::string(1000, 'x').size();  // busy when the process ends
        }).detach();
        Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_FALSE(FileExists(staged));
  EXPECT_TRUE(FileExists(dest));
  pid_t shell = 0, sleeper = 0;
  ASSERT_EQ(sscanf(ReadFile(pids).c_str(), "%d %d", &shell, &sleeper), 2) << ReadFile(pids);
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return !testsupport::IsAlive(shell) && !testsupport::IsAlive(sleeper); },
      std::chrono::seconds(5)));
}

TEST(ProcessEnd, NothingStartsOnceTheProcessEnds) {
  TempDir dir;
  const std::string late = dir.Join(".late");
  EXPECT_EXIT(
      {
        std::thread([] { Exit(0); }).detach();
        while (!Exiting()) usleep(1000);
        usleep(50000);
        // The final work has run: a new file or child is refused.
        int fd = OpenTemporary(late, O_WRONLY | O_CREAT | O_EXCL, 0600);
        _exit(fd < 0 && errno == ECANCELED ? 3 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(FileExists(late));
}

TEST(ProcessEnd, ExitBySignalEndsAsTheSignalWould) {
  TempDir dir;
  const std::string staged = dir.Join(".staged");
  EXPECT_EXIT(
      {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);  // as the daemon runs
        if (OpenTemporary(staged, O_WRONLY | O_CREAT | O_EXCL, 0600) < 0) _exit(90);
        ExitBySignal(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_FALSE(FileExists(staged));
}

TEST(ProcessEnd, ConcurrentExitsEndTheProcessOnce) {
  for (int run = 0; run < 5; ++run) {
    EXPECT_EXIT(
        {
          std::vector<std::thread> threads;
          for (int i = 0; i < 8; ++i) threads.emplace_back([] { Exit(5); });
          for (auto& t : threads) t.join();
        },
        ::testing::ExitedWithCode(5), "");
  }
}

}  // namespace
}  // namespace quillet::daemon
