#include "resource/template/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "process.h"
#include "resource/template/task_pool.h"
#include "template_resource_testing.h"

namespace quillet::resource::template_ {
namespace {

using testsupport::OpenDescriptors;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(RunCommand, ReportsHowTheCommandEnded) {
  EXPECT_TRUE(runCommand("echo out; echo err >&2").ok());
  Error err = runCommand("exit 3");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "exit status 3");
  err = runCommand("kill -9 $$");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "signal: killed");
  // The command has no input: a read sees end of file at once.
  EXPECT_TRUE(runCommand("read x; test -z \"$x\"").ok());
}

TEST(RunCommand, TimeOutsAndBackgroundChildren) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::string command;
    milliseconds timeout;
    const char* error;  // "" for success
    milliseconds atMost;
  } cases[] = {
      {"past its time-out", "sleep 30", milliseconds(300), "timed out after 300ms",
       milliseconds(4000)},
      {"ignoring SIGTERM", "trap '' TERM; sleep 30", milliseconds(200), "timed out after 200ms",
       milliseconds(9000)},
      {"within its time-out", "sleep 0.1", milliseconds(5000), "", milliseconds(4000)},
      // A background child that keeps the output open does not hold up the
      // caller for long after the shell has ended.
      {"background child", "sleep 5 &", milliseconds(0), "", milliseconds(4000)},
      {"background child, failing", "sleep 5 & exit 3", milliseconds(0), "exit status 3",
       milliseconds(4000)},
  };
  for (const auto& c : cases) {
    const size_t descriptors = OpenDescriptors();
    const auto start = Clock::now();
    Error err = runCommand(c.command, c.timeout);
    const auto took = Clock::now() - start;
    EXPECT_EQ(err.message(), c.error) << c.name;
    EXPECT_LT(took, c.atMost) << c.name;
    EXPECT_EQ(OpenDescriptors(), descriptors) << c.name;
  }
}

TEST(RunCommand, AWaitingCommandDoesNotHoldARenderSlot) {
  // A pool with one slot: while a command of one task waits, another task
  // still runs.
  TempDir dir;
  const std::string go = dir.Join("go");
  TaskPool pool(1);
  std::promise<Error> commandDone;
  pool.Post([&] {
    commandDone.set_value(runCommand("i=0; while [ ! -e '" + go +
                                     "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done"));
  });
  std::promise<void> otherRan;
  pool.Post([&] { otherRan.set_value(); });
  EXPECT_EQ(otherRan.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  WriteFile(go, "");
  auto done = commandDone.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
}

}  // namespace
}  // namespace quillet::resource::template_
