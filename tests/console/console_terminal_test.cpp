// The console at a real terminal: the prompt with line editing and history,
// and the end of input. The program runs on a pseudo-terminal and the test
// types at it.
#include <gtest/gtest.h>

#include <string>

#include "console_docs.h"
#include "console_install.h"
#include "pty_process.h"

namespace consoletest {
namespace {

const std::string kPrompt = "KIVServerConsole> ";
const std::string kUpArrow = "\x1b[A";

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { install.writeConfig(kPlainConfig); }
  PtyProcess start() {
    return PtyProcess({install.program()}, {"TERM=xterm"}, {"KIVSERVERCONSOLE_KEY_FILE"});
  }
  ConsoleInstall install;
};

std::string onTerminal(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST_F(TerminalTest, BannerPromptAndQuit) {
  PtyProcess console = start();
  ASSERT_TRUE(console.waitFor(kPrompt));
  EXPECT_EQ(console.output().rfind(onTerminal(expectedBanner()), 0), 0u) << console.output();
  console.type("help abort_job\r");
  ASSERT_TRUE(console.waitFor("processing will be aborted."));
  ASSERT_TRUE(console.waitFor(kPrompt, std::chrono::seconds(10),
                              console.output().find("processing will be aborted.")));
  console.type("Quit\r");
  EXPECT_EQ(console.waitExit(), 0);
}

TEST_F(TerminalTest, HistoryRecallsTheLastCommand) {
  PtyProcess console = start();
  ASSERT_TRUE(console.waitFor(kPrompt));
  console.type("help get_job_status\r");
  ASSERT_TRUE(console.waitFor("by the job id."));
  size_t first = console.output().find("by the job id.");
  ASSERT_TRUE(console.waitFor(kPrompt, std::chrono::seconds(10), first));
  console.send(kUpArrow);
  console.type("\r");
  ASSERT_TRUE(console.waitFor("by the job id.", std::chrono::seconds(10), first + 1));
  console.type("exit\r");
  EXPECT_EQ(console.waitExit(), 0);
}

TEST_F(TerminalTest, LineEditingMovesWithinTheLine) {
  PtyProcess console = start();
  ASSERT_TRUE(console.waitFor(kPrompt));
  // Type "hel abort_job", go to the start of the line, forward three and
  // insert the missing letter.
  console.type("hel abort_job");
  console.send("\x01");  // Ctrl-A
  console.send("\x1b[C\x1b[C\x1b[C");
  console.type("p\r");
  ASSERT_TRUE(console.waitFor("processing will be aborted."));
  console.type("quit\r");
  EXPECT_EQ(console.waitExit(), 0);
}

TEST_F(TerminalTest, CtrlDAtThePromptQuits) {
  PtyProcess console = start();
  ASSERT_TRUE(console.waitFor(kPrompt));
  // The prompt can be on the screen a moment before the line editor has put
  // the terminal in its mode; a Ctrl-D typed then reaches the editor as a
  // stray character on the line. Clear the line (Ctrl-U) and type it again.
  for (int i = 0; i < 10; ++i) {
    console.send(i == 0 ? "\x04" : "\x15\x04");
    if (console.exitedWithin(std::chrono::milliseconds(500))) break;
  }
  EXPECT_EQ(console.waitExit(), 0) << console.output();
}

TEST_F(TerminalTest, InvalidCommandThenPromptAgain) {
  PtyProcess console = start();
  ASSERT_TRUE(console.waitFor(kPrompt));
  console.type("nosuch\r");
  ASSERT_TRUE(
      console.waitFor("Invalid Command.\r\n\r\ntype help for usage information.\r\n" + kPrompt));
  console.type("quit\r");
  EXPECT_EQ(console.waitExit(), 0);
}

}  // namespace
}  // namespace consoletest
