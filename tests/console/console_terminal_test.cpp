// The console at a real terminal: the prompt with line editing and history,
// and the end of input. The program runs on a pseudo-terminal and the test
// types at it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "console_docs.h"
#include "console_install.h"
#include "process.h"
#include "pty_process.h"

namespace consoletest {
namespace {

const std::string kPrompt = "KIVServerConsole> ";
const std::string kUpArrow = "\x1b[A";

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { install.writeConfig(kPlainConfig); }
  PtyProcess start(std::vector<std::string> env = {}) {
    std::vector<std::string> all = install.terminalEnv();
    all.insert(all.end(), env.begin(), env.end());
    return PtyProcess({install.program()}, all, {"KIVSERVERCONSOLE_KEY_FILE"});
  }
  // Types `line` and waits for `needle` after it, then for the prompt.
  bool runLine(PtyProcess& console, const std::string& line, const std::string& needle) {
    size_t from = console.output().size();
    console.type(line + "\r");
    if (!console.waitFor(needle, std::chrono::seconds(10), from)) return false;
    return console.waitFor(kPrompt, std::chrono::seconds(10),
                           console.output().find(needle, from) + needle.size());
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

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(TerminalTest, PasswordLinesStayOutOfTheHistoryHoweverTheyAreQuoted) {
  PtyProcess console = start();
  ASSERT_TRUE(console.waitFor(kPrompt));
  ASSERT_TRUE(runLine(console, "help get_job_status", "by the job id."));
  // The command runs on the words with their quotes removed: each of these
  // carries the password "secret".
  ASSERT_TRUE(runLine(console, "\"ENCRYPT_PASSWORD\" secret", "encryptedPassword="));
  ASSERT_TRUE(runLine(console, "E\"\"NCRYPT_PASSWORD secret", "encryptedPassword="));
  ASSERT_TRUE(runLine(console, "HELP OPT_pass\"\"word secret", "SUPPORTED COMMANDS"));
  // One step back is the last line without a password.
  size_t from = console.output().size();
  console.send(kUpArrow);
  console.type("\r");
  ASSERT_TRUE(console.waitFor("by the job id.", std::chrono::seconds(10), from));
  ASSERT_TRUE(console.waitFor(kPrompt, std::chrono::seconds(10),
                              console.output().find("by the job id.", from)));
  console.type("quit\r");
  EXPECT_EQ(console.waitExit(), 0);
  EXPECT_EQ(count(console.output(), "Encrypted password:"), 2u);
  // Nor do they reach the history file.
  EXPECT_EQ(testsupport::ReadFile(install.historyPath()), "help get_job_status\nquit\n");
}

TEST_F(TerminalTest, HistorySurvivesTheSessionInAPrivateFile) {
  {
    PtyProcess console = start();
    ASSERT_TRUE(console.waitFor(kPrompt));
    ASSERT_TRUE(runLine(console, "help get_job_status", "by the job id."));
    ASSERT_TRUE(runLine(console, "help abort_job", "will be aborted."));
    console.type("quit\r");
    EXPECT_EQ(console.waitExit(), 0);
  }
  struct stat st;
  ASSERT_EQ(stat(install.historyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testsupport::ReadFile(install.historyPath()),
            "help get_job_status\nhelp abort_job\nquit\n");

  // The next session pages back through the last one: quit, help abort_job,
  // help get_job_status.
  PtyProcess console = start();
  ASSERT_TRUE(console.waitFor(kPrompt));
  size_t from = console.output().size();
  console.send(kUpArrow + kUpArrow + kUpArrow);
  console.type("\r");
  ASSERT_TRUE(console.waitFor("by the job id.", std::chrono::seconds(10), from));
  console.type("quit\r");
  EXPECT_EQ(console.waitExit(), 0);
}

TEST_F(TerminalTest, LongHistoryFileIsCutToItsLastLinesAndMadePrivate) {
  std::string lines;
  for (int i = 0; i < 1200; ++i) {
    lines += "help x" + std::to_string(i) + "\n";
    if (i == 900) lines += "ENCRYPT_PASSWORD written by hand\n";
  }
  testsupport::WriteFile(install.historyPath(), lines);
  ASSERT_EQ(chmod(install.historyPath().c_str(), 0644), 0);
  PtyProcess console = start();
  ASSERT_TRUE(console.waitFor(kPrompt));
  console.type("quit\r");
  EXPECT_EQ(console.waitExit(), 0);
  std::string expected;
  for (int i = 1200 - 500; i < 1200; ++i) {  // the last 500 are kept
    expected += "help x" + std::to_string(i) + "\n";
  }
  EXPECT_EQ(testsupport::ReadFile(install.historyPath()), expected + "quit\n");
  struct stat st;
  ASSERT_EQ(stat(install.historyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TerminalTest, HistoryFileCanBeTurnedOffAndIsNotFollowedElsewhere) {
  {
    PtyProcess console = start({"KIVSERVERCONSOLE_HISTORY=off"});
    ASSERT_TRUE(console.waitFor(kPrompt));
    ASSERT_TRUE(runLine(console, "help abort_job", "will be aborted."));
    console.type("quit\r");
    EXPECT_EQ(console.waitExit(), 0);
  }
  EXPECT_FALSE(testsupport::FileExists(install.historyPath()));

  // A link in the history file's place is not written through.
  testsupport::TempDir elsewhere;
  const std::string target = elsewhere.Join("target");
  ASSERT_EQ(symlink(target.c_str(), install.historyPath().c_str()), 0);
  PtyProcess console = start();
  ASSERT_TRUE(console.waitFor("The history is not kept in " + install.historyPath()));
  ASSERT_TRUE(console.waitFor(kPrompt));
  ASSERT_TRUE(runLine(console, "help abort_job", "will be aborted."));
  console.type("quit\r");
  EXPECT_EQ(console.waitExit(), 0);
  EXPECT_FALSE(testsupport::FileExists(target));
}

TEST_F(TerminalTest, TabCompletesCommandNamesAndOptions) {
  PtyProcess console = start({"KIVSERVERCONSOLE_HISTORY=off"});
  ASSERT_TRUE(console.waitFor(kPrompt));
  // One match is put in whole, in its own letter case, with a blank after.
  size_t from = console.output().size();
  console.type("help get_j\t");
  ASSERT_TRUE(console.waitFor("GET_JOB_STATUS", std::chrono::seconds(10), from));
  ASSERT_TRUE(runLine(console, "", "by the job id."));
  // Several: their common beginning, then, at a second Tab, the list.
  from = console.output().size();
  console.type("lista\t");
  ASSERT_TRUE(console.waitFor("LISTALL_", std::chrono::seconds(10), from));
  console.type("\t");
  ASSERT_TRUE(console.waitFor("LISTALL_REPOSITORIES  LISTALL_SERVICES  LISTALL_WORKSPACES",
                              std::chrono::seconds(10), from));
  // Options after the command.
  from = console.output().size();
  console.type("S opt_u\t");
  ASSERT_TRUE(console.waitFor("OPT_username", std::chrono::seconds(10), from));
  console.send("\x15");  // Ctrl-U: clear the line
  console.type("quit\r");
  EXPECT_EQ(console.waitExit(), 0);
}

}  // namespace
}  // namespace consoletest
