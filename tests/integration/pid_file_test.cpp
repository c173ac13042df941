// The pid file (-pid-file, pid_file): written once the daemon runs, removed
// when it ends, refused while another quillet runs with it, replaced when
// stale.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "daemon_fixture.h"

namespace quillet_e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::ReadFile;
using testsupport::Subprocess;

class PidFileTest : public NameTest {
 protected:
  PidFileTest() { Resource("app.toml", "app.conf"); }
  std::vector<std::string> Watching(const std::string& pid_file) const {
    return d.Args({"-watch", "-pid-file=" + pid_file});
  }
  // Whether the pid file comes to name pid.
  bool Names(const std::string& pid_file, pid_t pid) const {
    return Eventually([&] { return ReadFile(pid_file) == std::to_string(pid) + "\n"; }, 10s);
  }
};

TEST_F(PidFileTest, WrittenWhileRunningRemovedAtTheEnd) {
  const std::string pid_file = d.path("run/quillet.pid");
  testsupport::MakeDirs(d.path("run"));
  ::umask(077);  // the file is 0644 whatever the umask
  Subprocess q(Watching(pid_file));
  ::umask(022);
  ASSERT_TRUE(Names(pid_file, q.pid())) << q.Stderr();
  EXPECT_EQ(Stat(pid_file).perm, 0644u);
  // Written through a temporary file beside it: nothing else is left there.
  EXPECT_EQ(ReadFile(d.path("run/quillet.pid")), std::to_string(q.pid()) + "\n");

  // A second daemon with the same pid file refuses to start and leaves it.
  auto second = testsupport::Run(Watching(pid_file), {}, 30s);
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_NE(second.err.find("pid file " + pid_file + " names quillet process " +
                            std::to_string(q.pid()) + ", which is running"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(ReadFile(pid_file), std::to_string(q.pid()) + "\n");

  q.Signal(SIGTERM);
  EXPECT_EQ(q.Wait(10s), 0) << q.Stderr();
  EXPECT_FALSE(Stat(pid_file).exists);
  EXPECT_TRUE(std::filesystem::is_empty(d.path("run")));

  // The settings key does the same.
  testsupport::WriteFile(d.path("quillet.toml"), "pid_file = \"" + pid_file + "\"\n");
  auto args = d.Args({"-watch"});
  for (auto& a : args) {
    if (a.rfind("-config-file=", 0) == 0) a = "-config-file=" + d.path("quillet.toml");
  }
  Subprocess keyed(args);
  EXPECT_TRUE(Names(pid_file, keyed.pid())) << keyed.Stderr();
  keyed.Signal(SIGINT);
  EXPECT_EQ(keyed.Wait(10s), 0);
  EXPECT_FALSE(Stat(pid_file).exists);
}

TEST_F(PidFileTest, AStalePidFileIsReplaced) {
  const std::string pid_file = d.path("quillet.pid");
  // A process that has ended.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"an ended process", std::to_string(gone) + "\n"},
      {"a live process that is not quillet", std::to_string(::getpid()) + "\n"},
      {"not a number", "garbage"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(pid_file, c.text);
    Subprocess q(Watching(pid_file));
    ASSERT_TRUE(Names(pid_file, q.pid())) << q.Stderr();
    EXPECT_TRUE(Rendered("app.conf"));
    q.Signal(SIGTERM);
    EXPECT_EQ(q.Wait(10s), 0);
    EXPECT_FALSE(Stat(pid_file).exists);
  }

  // Killed, the daemon leaves its file behind; the next start replaces it.
  Subprocess killed(Watching(pid_file));
  ASSERT_TRUE(Names(pid_file, killed.pid()));
  killed.Kill();
  Subprocess next(Watching(pid_file));
  EXPECT_TRUE(Names(pid_file, next.pid())) << next.Stderr();
  next.Signal(SIGTERM);
  EXPECT_EQ(next.Wait(10s), 0);
}

}  // namespace
}  // namespace quillet_e2e
