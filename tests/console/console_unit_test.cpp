// Unit tests of the console's own code: argument parsing, the command
// registry, the credential prompt after a refused login (with a stand-in
// command, since no server is involved), terminal input and the password
// cipher helpers, XML parameter files, and the filter that keeps server
// text from steering the terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "kivcmdlineutil.h"
#include "kivconsolelineeditor.h"
#include "kivserverconsole.h"
#include "kivserverconsoleargs.h"
#include "kivserverconsolecommand.h"
#include "kivserverconsoleutils.h"
#include "kivstopsignal.h"
#include "kivtableprinter.h"
#include "process.h"
#include "pty_process.h"

namespace {

using Tokens = KIVTValOrderedVector<ObsoleteString>;

// ---- argument record -------------------------------------------------------

TEST(KIVConsoleLineEditorTest, PasswordLinesAreFoundInTheWordsTheCommandRunsOn) {
  // A row is true when a password word stands behind ENCRYPT_PASSWORD or behind OPT_password, in
  // any letter case and after the quotes are gone: E""NCRYPT_PASSWORD reads as ENCRYPT_PASSWORD.
  // HELP ENCRYPT_PASSWORD is false since no word follows the name. A published parameter that
  // happens to be called --password does not count either, so that line may be recalled.
  const struct {
    const char* line;
    bool holds;
  } cases[] = {
      {"ENCRYPT_PASSWORD secret", true},
      {"encrypt_password secret", true},
      {"\"ENCRYPT_PASSWORD\" secret", true},
      {"E\"\"NCRYPT_PASSWORD secret", true},
      {"HELP OPT_pass\"\"word secret", true},
      {"LISTALL_SERVICES opt_PASSWORD x", true},
      {"LISTALL_SERVICES \"OPT_password\" x", true},
      {"HELP ENCRYPT_PASSWORD", false},
      {"LISTALL_SERVICES OPT_username u", false},
      {"SUBMIT_JOB R/w.kvw --password x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(KIVConsoleLineEditor::holdsPassword(c.line), c.holds);
  }
}

TEST(KIVConsoleLineEditorTest, CompletionOfCommandsAndOptions) {
  using Choices = std::vector<ObsoleteString>;
  // `replaced` is the length of the word under completion, counted back from the end of `before`,
  // and `insert` is the text that takes its place. For "help sub" the three characters "sub" give
  // way to "SUBMIT_JOB ", with a blank because the match is unique. With several matches `insert`
  // is their common beginning without a blank; it is empty when the typed word already reaches
  // that far, even in other letter case, as with "opt_". The offers depend on the command: -X
  // completes after SUBMIT_JOB and its workspace but not after LISTALL_SERVICES. An open quote
  // gets no completion.
  const struct {
    const char* before;
    size_t replaced;
    const char* insert;
    Choices choices;
  } cases[] = {
      {"get_j", 5, "GET_JOB_STATUS ", {"GET_JOB_STATUS"}},
      {"help sub", 3, "SUBMIT_JOB ", {"SUBMIT_JOB"}},
      {"lista", 5, "LISTALL_", {"LISTALL_REPOSITORIES", "LISTALL_SERVICES", "LISTALL_WORKSPACES"}},
      {"LISTALL_", 8, "", {"LISTALL_REPOSITORIES", "LISTALL_SERVICES", "LISTALL_WORKSPACES"}},
      {"remove_c", 8, "REMOVE_CUSTOM_", {"REMOVE_CUSTOM_FORMAT", "REMOVE_CUSTOM_TRANSFORMER"}},
      {"LISTALL_SERVICES OPT_u", 5, "OPT_username ", {"OPT_username"}},
      {"LISTALL_SERVICES opt_",
       4,
       "",
       {"OPT_kivServerHost", "OPT_password", "OPT_username", "OPT_waitForResults"}},
      {"LISTALL_SERVICES -X", 0, "", {}},
      {"SUBMIT_JOB R/w.kvw -X", 2, "-XML_PARAMETER_FILE ", {"-XML_PARAMETER_FILE"}},
      {"nosuch", 0, "", {}},
      {"ADD_REPOSITORY \"my re", 0, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    KIVConsoleLineEditor::Completion got = KIVConsoleLineEditor::complete(c.before);
    EXPECT_EQ(got.replaced, c.replaced);
    EXPECT_EQ(got.insert, c.insert);
    EXPECT_EQ(got.choices, c.choices);
  }
}

TEST(KIVConsoleLineEditorTest, HistoryFilePath) {
  const char* home = std::getenv("HOME");
  // A copy is taken because setenv may invalidate the text that getenv returned. Afterwards `home`
  // serves only to tell an unset variable from an empty one, so that the end of the test can
  // restore either state.
  const std::string saved = home != nullptr ? home : "";
  setenv("HOME", "/home/op/", 1);
  unsetenv("KIVSERVERCONSOLE_HISTORY");
  // The slash at the end of HOME is not doubled in the path.
  EXPECT_EQ(KIVConsoleLineEditor::historyFilePath(), "/home/op/.kivserverconsole_history");
  setenv("KIVSERVERCONSOLE_HISTORY", "OFF", 1);
  // An empty path stands for "no history file". OFF is recognised here in capitals, and the value
  // "on" below behaves like an unset variable.
  EXPECT_EQ(KIVConsoleLineEditor::historyFilePath(), "");
  setenv("KIVSERVERCONSOLE_HISTORY", "on", 1);
  EXPECT_EQ(KIVConsoleLineEditor::historyFilePath(), "/home/op/.kivserverconsole_history");
  unsetenv("KIVSERVERCONSOLE_HISTORY");
  // The environment belongs to the whole test process, so later tests would otherwise see
  // /home/op/ as the home directory.
  if (home != nullptr) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST(KIVServerConsoleArgsTest, TrailingOptions) {
  // `paramCount` is the number of tokens left at the front once the options are off. The lists are
  // flat, name then value, with the prefix cut from the name: TM_priority 2 becomes "priority",
  // "2".
  struct Case {
    const char* name;
    Tokens tokens;
    int paramCount;
    Tokens pub, kiv, tm;
    ObsoleteString xml, user;
  };
  // Parsing takes pairs from the end while the next-to-last token is an option name, and stops at
  // the first pair that is not. In the "last first" row eight tokens lose TM_priority 3, then --B
  // 2, then --A 1, which leaves two and puts B before A. In the row with "extra" the last pair is
  // "1", "extra", so the five tokens stay, --p included. Token 0 can't be a name, so a pair comes
  // off only while three or more tokens remain. The XML file option is case-sensitive: its
  // lower-case spelling ends up as a kiv directive.
  const Case cases[] = {
      {"two tokens are never options", {"SUBMIT_JOB", "--a"}, 2, {}, {}, {}, "", "cfg-user"},
      {"tm directive",
       {"SUBMIT_JOB", "ws", "TM_priority", "2"},
       2,
       {},
       {},
       {"priority", "2"},
       "",
       "cfg-user"},
      {"pairs come off the end, last first",
       {"SUBMIT_JOB", "ws", "--A", "1", "--B", "2", "tm_priority", "3"},
       2,
       {"B", "2", "A", "1"},
       {},
       {"priority", "3"},
       "",
       "cfg-user"},
      {"a last pair that is no option ends everything",
       {"SUBMIT_JOB", "ws", "--p", "1", "extra"},
       5,
       {},
       {},
       {},
       "",
       "cfg-user"},
      {"xml file and kiv directives",
       {"RUN_WORKSPACE", "ws", "-XML_PARAMETER_FILE", "p.xml", "-xml_parameter_file", "q", "-d",
        "v"},
       2,
       {},
       {"d", "v", "xml_parameter_file", "q"},
       {},
       "p.xml",
       "cfg-user"},
      {"console options in any case of the prefix",
       {"LISTALL_SERVICES", "opt_username", "bob", "OPT_USERNAME", "ignored"},
       1,
       {},
       {},
       {},
       "",
       "bob"},
      {"bare prefixes are no options", {"X", "a", "--", "v"}, 4, {}, {}, {}, "", "cfg-user"},
      {"OPT_ alone is no option",
       {"X", "a", "OPT_", "v", "TM_x", "1"},
       4,
       {},
       {},
       {"x", "1"},
       "",
       "cfg-user"},
      {"TM_ alone is no option", {"X", "a", "TM_", "v"}, 4, {}, {}, {}, "", "cfg-user"},
      {"token 0 is never a name", {"--a", "b", "--c", "d"}, 2, {"c", "d"}, {}, {}, "", "cfg-user"},
      {"odd count keeps token 1", {"X", "--a", "b"}, 1, {"a", "b"}, {}, {}, "", "cfg-user"},
  };
  // New argument records start from this static default, so a row without a user option expects
  // "cfg-user" and the row with opt_username shows the option winning over it.
  KIVServerConsoleArgs::defaultUserID_ = "cfg-user";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KIVServerConsoleArgs args;
    args.parseCmdLineParams(c.tokens);
    EXPECT_EQ(args.paramCount_, c.paramCount);
    EXPECT_EQ(args.pubParams_, c.pub);
    EXPECT_EQ(args.kivDirecs_, c.kiv);
    EXPECT_EQ(args.tmDirecs_, c.tm);
    EXPECT_EQ(args.xmlParameterFile_, c.xml);
    EXPECT_EQ(args.userName_, c.user);
  }
  // The default is shared by the whole process and would carry over into later tests.
  KIVServerConsoleArgs::defaultUserID_.clear();
}

TEST(KIVServerConsoleArgsTest, ConfigurationFileSetsTheDefaults) {
  testsupport::TempDir dir;
  std::string path = dir.Join("c.txt");
  testsupport::WriteFile(path,
                         "kivServerHost = host:1\nusername= u \npassword = a=b  \r\n"
                         "waitForResults=no\nunknown = x\n");
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  // The path is passed in double quotes, which must be taken off before the file is opened. The
  // line "password = a=b" splits at its first equals sign, so the value keeps the second one.
  int rc = KIVServerConsoleArgs::readConfigFile("\"" + path + "\"");
  std::cout.rdbuf(old);
  EXPECT_EQ(rc, 0);
  // The key "unknown" is passed over without a message and without failing the read.
  EXPECT_EQ(out.str(), "");
  KIVServerConsoleArgs args;
  // The values are seen through a new record because reading the file changes the static defaults,
  // not records that already exist.
  EXPECT_EQ(args.serverHost_, "host:1");
  EXPECT_EQ(args.userName_, "u");      // trailing blanks of a line go
  EXPECT_EQ(args.password_, "a=b  ");  // blanks before a carriage return stay
  EXPECT_EQ(args.waitForResults_, "no");

  // The later of password and encryptedPassword decides.
  testsupport::WriteFile(path, "kivServerHost=h\nusername=u\npassword=clear\nencryptedPassword=\n");
  EXPECT_EQ(KIVServerConsoleArgs::readConfigFile(path), 0);
  // An empty encryptedPassword after the clear one still decides, so the result is empty and not
  // "clear". The next file has the two lines the other way round and yields "clear".
  EXPECT_EQ(KIVServerConsoleArgs().password_, "");
  testsupport::WriteFile(path, "kivServerHost=h\nusername=u\nencryptedPassword=\npassword=clear\n");
  EXPECT_EQ(KIVServerConsoleArgs::readConfigFile(path), 0);
  EXPECT_EQ(KIVServerConsoleArgs().password_, "clear");
  // A failing file leaves nothing half-set and returns 911.
  testsupport::WriteFile(path, "kivServerHost=other\n");
  out.str("");
  old = std::cout.rdbuf(out.rdbuf());
  // The file names a host but neither user nor password. The host "other" must not be taken over
  // before the file as a whole has been accepted; the last check still finds "h" from the previous
  // read.
  EXPECT_EQ(KIVServerConsoleArgs::readConfigFile(path), 911);
  std::cout.rdbuf(old);
  EXPECT_EQ(KIVServerConsoleArgs().serverHost_, "h");
}

// ---- command registry ------------------------------------------------------

// A stand-in for a server command: it refuses the login with the configured
// status until it is given the right credentials, and records what it saw.
struct LoginRecord {
  int attempts = 0;
  ObsoleteString lastUser, lastPassword;
  // Thrown as a plain int by the command, in the way an HTTP status would be reported; 401 is the
  // one that leads to the credential prompt.
  int refuseWith = 401;
};
// Global because the command objects are made by the registry's factory call inside
// executeCmdFromString, where a test has no pointer to them. Tests assign a fresh record before
// they start, or counts from an earlier test would add up.
LoginRecord gLogin;

class StandInLoginCommand : public KIVServerConsoleCommand {
 public:
  // The object is handed over as a raw pointer and whoever asked for it owns it; the registry test
  // puts such pointers in a unique_ptr.
  static KIVServerConsoleCommand* constructCmd() { return new StandInLoginCommand(); }
  // The attempt is recorded before the credentials are checked, so refused attempts count too and
  // leave the user and password they were made with. The throw hands the status to the caller,
  // which decides between asking again and giving up.
  bool executeCmd() override {
    ++gLogin.attempts;
    gLogin.lastUser = getArgs().userName_;
    gLogin.lastPassword = getArgs().password_;
    if (getArgs().userName_ != "alice" || getArgs().password_ != "pw 1") throw gLogin.refuseWith;
    std::cout << "logged in\n";
    return true;
  }
  // Trailing options have been taken off by the time this is asked, so a line with OPT_username
  // and OPT_password still has a count of 1, the command name alone.
  bool setParams(int count, const Tokens&) override { return count == 1; }
  const ObsoleteString& getDocumentation() const override { return documentation_; }

 private:
  static bool isRegisteredCmd_;
  static const ObsoleteString documentation_;
};
// Registration happens as a side effect of initialising this static member, so the name is known
// before a test looks it up and no setup call is needed. The flag itself is not read here.
bool StandInLoginCommand::isRegisteredCmd_ =
    KIVServerConsoleCommand::registerCommand("login_standin", &StandInLoginCommand::constructCmd);
const ObsoleteString StandInLoginCommand::documentation_ = "stand-in";

// Returns null so that a second registration that replaced the first would show up as a null
// command in the registry test.
KIVServerConsoleCommand* otherFactory() { return nullptr; }

TEST(KIVServerConsoleCommandTest, Registry) {
  // The first registration of a name wins, whatever its case.
  EXPECT_TRUE(KIVServerConsoleCommand::registerCommand("Login_Standin", &otherFactory));
  // Two lookups of one name in different letter case must find the same factory yet build two
  // separate objects. The cast below shows that the first factory made them.
  std::unique_ptr<KIVServerConsoleCommand> a(KIVServerConsoleCommand::getCommand("LOGIN_standin"));
  std::unique_ptr<KIVServerConsoleCommand> b(KIVServerConsoleCommand::getCommand("login_standin"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(dynamic_cast<StandInLoginCommand*>(a.get()), nullptr);
  // A beginning of a name, here of ABORT_JOB, is not accepted as an abbreviation, and an unknown
  // name gives null.
  EXPECT_EQ(KIVServerConsoleCommand::getCommand("ABORT"), nullptr);
  std::unique_ptr<KIVServerConsoleCommand> f(KIVServerConsoleCommand::getCommand("-f"));
  EXPECT_NE(f, nullptr);

  const auto* map = KIVServerConsoleCommand::getCommandMap();
  ASSERT_NE(map, nullptr);
  // The map is ordered and "-" sorts before the letters, so this entry comes first. Its key is in
  // upper case although "-f" found it above.
  EXPECT_EQ(map->begin()->first, "-F");
  EXPECT_EQ(map->size(), 20u);  // the nineteen commands and the stand-in

  // A new command holds the configuration file's values before setArgs.
  KIVServerConsoleArgs::defaultKIVServerHost_ = "cfg-host";
  std::unique_ptr<KIVServerConsoleCommand> c(KIVServerConsoleCommand::getCommand("abort_job"));
  EXPECT_EQ(c->getArgs().serverHost_, "cfg-host");
  KIVServerConsoleArgs::defaultKIVServerHost_.clear();
}

// ---- the credential prompt after a refused login ------------------------------

// Feeds `input` to standard input and captures standard output.
class ConsoleIo {
 public:
  // Standard input is reopened on a file, and std::cin follows because it is synchronised with
  // stdio. The reopening is not undone: the next ConsoleIo simply points it at its own file.
  explicit ConsoleIo(const std::string& input) {
    path_ = dir_.Join("stdin");
    testsupport::WriteFile(path_, input);
    EXPECT_NE(std::freopen(path_.c_str(), "r", stdin), nullptr);
    // An earlier input that ran out leaves the end-of-file state set on std::cin, and reads from
    // the new file would then fail at once.
    std::cin.clear();
    old_ = std::cout.rdbuf(out_.rdbuf());
  }
  // The old buffer goes back before the members are destroyed; std::cout would otherwise keep
  // writing to an `out_` that no longer exists.
  ~ConsoleIo() { std::cout.rdbuf(old_); }
  std::string out() const { return out_.str(); }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  std::ostringstream out_;
  std::streambuf* old_;
};

const char kRetryMessage[] = "Please ensure that the user name and password are correct.\n";

TEST(ExecuteCmdTest, RefusedLoginPromptsForCredentialsInInteractiveOperation) {
  gLogin = LoginRecord();
  KIVServerConsoleArgs::defaultUserID_ = "cfg-user";
  KIVServerConsoleArgs::defaultPassword_ = "cfg-password";
  CONSOLE_INTERACTIVE_MODE = true;
  {
    // The first attempt uses the configured credentials and is refused, the second uses "wrong",
    // and the third gets "pw 1" and succeeds, hence three attempts. The output shows five stars
    // and then four, one per password character. The two prompts share a line because input from a
    // file is not echoed, its line end included.
    ConsoleIo io(" alice \nwrong\nalice\npw 1\n");
    EXPECT_EQ(executeCmdFromString("login_standin"), 0);
    EXPECT_EQ(io.out(), std::string(kRetryMessage) + "User Name: Password: *****\n" +
                            kRetryMessage + "User Name: Password: ****\nlogged in\n");
  }
  EXPECT_EQ(gLogin.attempts, 3);
  // The typed credentials held for that one command only.
  {
    ConsoleIo io("");
    // With no input the user name prompt can't be answered, and that raises instead of returning a
    // status. The one attempt made before it shows that "alice" from the previous command did not
    // replace the configured user.
    EXPECT_THROW(executeCmdFromString("login_standin"), KIVServerConsoleException);
    EXPECT_EQ(gLogin.lastUser, "cfg-user");
    EXPECT_EQ(gLogin.lastPassword, "cfg-password");
    EXPECT_EQ(io.out(), std::string(kRetryMessage) + "User Name: ");
  }
  // Console options on the line are the first attempt's credentials.
  {
    // The input is empty, so a prompt would raise; success proves that the first attempt already
    // had the right credentials. The quotes keep "pw 1" together as one token.
    ConsoleIo io("");
    EXPECT_EQ(executeCmdFromString("login_standin OPT_username alice OPT_password \"pw 1\""), 0);
    EXPECT_EQ(io.out(), "logged in\n");
  }
  // Ctrl-Z and the end of input both cancel the password entry.
  for (const char* input : {"alice\npw\x1a"
                            "more\n",
                            "alice\npw"}) {
    ConsoleIo io(input);
    EXPECT_THROW(executeCmdFromString("login_standin"), KIVServerConsoleException);
    // No line end follows the two stars, unlike after a completed password. The command is not
    // tried again with the partial "pw".
    EXPECT_EQ(io.out(), std::string(kRetryMessage) + "User Name: Password: **");
  }
  CONSOLE_INTERACTIVE_MODE = false;
  KIVServerConsoleArgs::defaultUserID_.clear();
  KIVServerConsoleArgs::defaultPassword_.clear();
}

TEST(ExecuteCmdTest, RefusedLoginFailsInCommandLineOperation) {
  gLogin = LoginRecord();
  CONSOLE_INTERACTIVE_MODE = false;
  // The right credentials are waiting in the input, yet one attempt and status 1 are expected:
  // outside interactive operation a script must not hang on a prompt or have its input consumed.
  ConsoleIo io("alice\npw 1\n");
  EXPECT_EQ(executeCmdFromString("login_standin"), 1);
  EXPECT_EQ(io.out(), kRetryMessage);
  EXPECT_EQ(gLogin.attempts, 1);
}

TEST(ExecuteCmdTest, OtherRefusalsFailWithoutPrompt) {
  gLogin = LoginRecord();
  // A status other than 401 is no matter of credentials. Even in interactive mode there is neither
  // a retry message nor a prompt, and the valid input stays unread.
  gLogin.refuseWith = 503;
  CONSOLE_INTERACTIVE_MODE = true;
  ConsoleIo io("alice\npw 1\n");
  EXPECT_EQ(executeCmdFromString("login_standin"), 1);
  EXPECT_EQ(io.out(), "");
  CONSOLE_INTERACTIVE_MODE = false;
}

TEST(ExecuteCmdTest, LineWithoutTokensRunsNothing) {
  ConsoleIo io("");
  // A line that is empty or blank returns 1 like a failed command but prints nothing.
  EXPECT_EQ(executeCmdFromString(""), 1);
  EXPECT_EQ(executeCmdFromString("     "), 1);
  EXPECT_EQ(io.out(), "");
}

// ---- terminal input ------------------------------------------------------------

TEST(ReadPasswordTest, PipedInput) {
  char buffer[8];
  {
    // Traced: "a b" shows three stars, DEL and backspace take off "b" and the blank, then a blank,
    // "c" and "d" add three more. 0xE0 swallows the K, and 0x01 leaves no trace. The result is "a
    // cd".
    ConsoleIo io("a b\x7f\x08 c\xe0Kd\x01\n  rest\n");
    // Backspace and delete remove, 0xE0 drops the key after it, control
    // characters are ignored, blanks are kept.
    EXPECT_EQ(KIVServerConsoleUtils::readPassword(buffer, sizeof buffer), "a cd");
    // Erasing a star is written as backspace, blank, backspace, so the cursor ends up where the
    // star was.
    EXPECT_EQ(io.out(), "***\b \b\b \b***\n");
    // The password read must stop exactly behind its line end, or part of "  rest" would be lost.
    // readLine drops the blanks in front, which readPassword would keep.
    EXPECT_EQ(KIVServerConsoleUtils::readLine(buffer, sizeof buffer), "rest");
  }
  {
    // At most size-1 characters are kept; the rest are not echoed.
    ConsoleIo io("0123456789\r");
    // The buffer of 8 holds 7 characters and the terminator, so "789" is read but dropped. A
    // carriage return ends the entry as a newline does.
    EXPECT_EQ(KIVServerConsoleUtils::readPassword(buffer, sizeof buffer), "0123456");
    EXPECT_EQ(io.out(), "*******\n");
  }
}

TEST(ReadLineTest, FailuresRaiseAndOverlongLinesSplit) {
  char buffer[8];
  // With a buffer of 8, "1234567" just fits. "12345678" raises after its first seven characters
  // have been consumed, and the next read returns the remaining "8". The line of blanks comes back
  // empty without raising.
  ConsoleIo io("   \n1234567\n12345678\nend");
  EXPECT_EQ(KIVServerConsoleUtils::readLine(buffer, sizeof buffer), "");
  EXPECT_EQ(KIVServerConsoleUtils::readLine(buffer, sizeof buffer), "1234567");
  EXPECT_THROW(KIVServerConsoleUtils::readLine(buffer, sizeof buffer), KIVServerConsoleException);
  // The exception alone does not say why a read failed; this call tells an overlong line, after
  // which reading can go on, from the end of the input.
  EXPECT_FALSE(KIVServerConsoleUtils::endOfInput());
  EXPECT_EQ(KIVServerConsoleUtils::readLine(buffer, sizeof buffer), "8");
  // "end" has no line end behind it, so it is not returned as a line but raises, and endOfInput
  // turns true.
  EXPECT_THROW(KIVServerConsoleUtils::readLine(buffer, sizeof buffer), KIVServerConsoleException);
  EXPECT_TRUE(KIVServerConsoleUtils::endOfInput());
}

// Runs readPassword in a child on a real terminal and types at it.
TEST(ReadPasswordTest, TerminalEchoesStarsAndCancelsOnCtrlZ) {
  // Runs in the child, where test assertions would not reach the parent. It reports through its
  // output, with brackets marking the exact extent of the password, and through its exit status: 0
  // for a password, 3 for a cancelled entry.
  auto reader = [] {
    char buffer[1024];
    try {
      // Flushed because the parent waits for this text before it types; left in the buffer, it
      // might not appear in time.
      std::cout << "Password: " << std::flush;
      ObsoleteString pw = KIVServerConsoleUtils::readPassword(buffer, sizeof buffer);
      std::cout << "[" << pw << "]" << std::flush;
      return 0;
    } catch (const KIVServerConsoleException&) {
      std::cout << "[cancelled]" << std::flush;
      return 3;
    }
  };
  {
    consoletest::PtyProcess child(reader);
    ASSERT_TRUE(child.waitFor("Password: "));
    // The literal is split after \x7f because the "c" that follows is a hexadecimal digit and
    // would be read as part of the escape.
    child.type(
        "se\x7f"
        "cret\r");
    ASSERT_TRUE(child.waitFor("[scret]"));
    EXPECT_EQ(child.waitExit(), 0);
    // Nothing typed is echoed: only stars and the erasing of one.
    std::string shown = child.output();
    // The first "cret" on the screen must be the one inside "[scret]", two characters in, behind
    // the bracket and the "s". An echo of the typed keys would put one earlier.
    EXPECT_EQ(shown.find("cret"), shown.find("[scret]") + 2);
    EXPECT_NE(shown.find("Password: **\b \b****\r\n[scret]"), std::string::npos) << shown;
  }
  {
    consoletest::PtyProcess child(reader);
    ASSERT_TRUE(child.waitFor("Password: "));
    // Ctrl-Z has to arrive as a character. If the terminal still treated it as its suspend key,
    // the child would be stopped and "[cancelled]" would not appear.
    child.type("ab\x1a");
    ASSERT_TRUE(child.waitFor("[cancelled]"));
    EXPECT_EQ(child.waitExit(), 3);
  }
  {
    consoletest::PtyProcess child(reader);
    ASSERT_TRUE(child.waitFor("Password: "));
    // Ctrl-D behind typed characters cancels as well; the "ab" before it is not taken as a
    // password.
    child.type("ab\x04");
    ASSERT_TRUE(child.waitFor("[cancelled]"));
    EXPECT_EQ(child.waitExit(), 3);
  }
}

// ---- files beside the program and small helpers --------------------------------

TEST(KIVServerConsoleUtilsTest, DefaultConfigFile) {
  testsupport::TempDir dir;
  std::string program = dir.Join("kivserverconsole");
  testsupport::WriteFile(program, "", 0755);
  // The file is looked for in the program's own directory, and the path is returned although no
  // such file has been created here.
  EXPECT_EQ(KIVServerConsoleUtils::getDefaultConfigFile(program),
            dir.path() + "/KIVServerConsoleConfig.txt");
  // The doubled slash is reduced to one in the result.
  EXPECT_EQ(KIVServerConsoleUtils::getDefaultConfigFile(dir.path() + "//kivserverconsole"),
            dir.path() + "/KIVServerConsoleConfig.txt");
  // A bare name found through the search path has no file under it here.
  EXPECT_EQ(KIVServerConsoleUtils::getDefaultConfigFile("no-such-program-here"),
            "KIVServerConsoleConfig.txt");
  EXPECT_EQ(KIVServerConsoleUtils::getDefaultConfigFile(""), "KIVServerConsoleConfig.txt");
}

TEST(KIVServerConsoleUtilsTest, ToListAndPrintJobResult) {
  EXPECT_TRUE(KIVServerConsoleUtils::toList({"a"}).empty());
  // A name at the end without a value is dropped: three tokens give one pair, and a single token
  // gives none.
  EXPECT_EQ(KIVServerConsoleUtils::toList({"a", "1", "b"}), (KIVNameValueList{{"a", "1"}}));
  EXPECT_EQ(KIVServerConsoleUtils::toList({"a", "1", "b", "2"}),
            (KIVNameValueList{{"a", "1"}, {"b", "2"}}));
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  // An empty result still prints the heading and the blank line after it.
  KIVServerConsoleUtils::printJobResult({});
  // Passed in as b, a but printed as a, b. The value "x=y" is printed unchanged, giving "a=x=y".
  KIVServerConsoleUtils::printJobResult({{"b", "2"}, {"a", "x=y"}});
  std::cout.rdbuf(old);
  EXPECT_EQ(out.str(),
            "********************** Result **********************\n\n"
            "********************** Result **********************\na=x=y\nb=2\n\n");
}

TEST(KIVServerConsoleUtilsTest, PasswordRoundTripWithTheInstallationKey) {
  testsupport::TempDir dir;
  std::string keyFile = dir.Join("key");
  // Points the key at the temporary directory so that the test does not use the key of the account
  // it runs under. The test puts no key there itself, and the round trips must work all the same.
  setenv("KIVSERVERCONSOLE_KEY_FILE", keyFile.c_str(), 1);
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  // An empty password stays empty both ways. Since an undecipherable text also decrypts to an
  // empty string, a caller can't tell the two apart by the result.
  EXPECT_EQ(KIVServerConsoleUtils::encryptPassword(""), "");
  EXPECT_EQ(KIVServerConsoleUtils::decryptPassword(""), "");
  for (const std::string& pw :
       std::vector<std::string>{"x", "pass word=1", std::string(300, 'p'), "\xc3\xa9"}) {
    std::string text = KIVServerConsoleUtils::encryptPassword(pw);
    ASSERT_EQ(text[0], '1');
    EXPECT_EQ(text.find(pw), std::string::npos);
    EXPECT_EQ(KIVServerConsoleUtils::decryptPassword(text), pw);
    // Any change to the text makes it undecipherable.
    std::string altered = text;
    // The letter is chosen to differ from the one already there; writing "A" over an "A" would
    // change nothing and the text would still decrypt.
    altered[5] = altered[5] == 'A' ? 'B' : 'A';
    EXPECT_EQ(KIVServerConsoleUtils::decryptPassword(altered), "");
  }
  std::cout.rdbuf(old);
  unsetenv("KIVSERVERCONSOLE_KEY_FILE");
}

// ---- XML parameter files -------------------------------------------------------------

TEST(ParseXMLParameterTest, EntityDeclarationsAreRefused) {
  // `accepted` is the expected return value and `published` the name and value list. The nested
  // row would expand to nine times "ha", just 18 characters, so a limit on size could not be what
  // refuses it. Declaring an entity is enough, even when it is never used, while a document type
  // without entities and references such as &amp; or &#65; pass.
  struct Case {
    const char* name;
    std::string xml;
    bool accepted;
    Tokens published;
  };
  // Small documents: a refusal must not depend on how far an expansion grows.
  const Case cases[] = {
      {"nested internal entities",
       "<!DOCTYPE r [<!ENTITY a \"ha\"><!ENTITY b \"&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;\">]>"
       "<r><PUBLISHED_PARAMETER name='p'>&c;</PUBLISHED_PARAMETER></r>",
       false,
       {}},
      {"one internal entity, never used", "<!DOCTYPE r [<!ENTITY a 'x'>]><r/>", false, {}},
      {"a parameter entity", "<!DOCTYPE r [<!ENTITY % p 'x'>]><r/>", false, {}},
      {"an external entity",
       "<!DOCTYPE r [<!ENTITY s SYSTEM 'file:///etc/passwd'>]><r/>",
       false,
       {}},
      {"a document type without entities",
       "<!DOCTYPE r [<!ELEMENT r ANY>]><r><PUBLISHED_PARAMETER "
       "name='p'>v</PUBLISHED_PARAMETER></r>",
       true,
       {"p", "v"}},
      {"predefined entities and character references",
       "<r><PUBLISHED_PARAMETER name='p'>a&amp;&#65;&lt;</PUBLISHED_PARAMETER></r>",
       true,
       {"p", "a&A<"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tokens published, kiv;
    // Starts with old text so that the accepted rows prove the call clears it, not just that it
    // leaves it alone.
    ObsoleteString refusal = "stale";
    EXPECT_EQ(KIVCommandLineUtil::parseXMLParameter(c.xml, published, kiv, &refusal), c.accepted);
    // A refused document must publish nothing, even when it contains a PUBLISHED_PARAMETER
    // element.
    EXPECT_EQ(published, c.published);
    if (c.accepted) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find("declares an entity"), std::string::npos) << refusal;
    }
  }
  // A document that is not well formed is no refusal: nothing to explain.
  Tokens published, kiv;
  ObsoleteString refusal = "stale";
  // The return value is false as for a refusal, so the empty text is what lets a caller tell the
  // two apart.
  EXPECT_FALSE(KIVCommandLineUtil::parseXMLParameter("<r><open></r>", published, kiv, &refusal));
  EXPECT_EQ(refusal, "");
}

// ---- text from the server on the terminal ---------------------------------------------

TEST(PrintableTextTest, ControlsAndInvalidBytesAreReplaced) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text, tab and line end stay", "a b\tc\nd", "a b\tc\nd"},
      {"colour codes", "\x1b[31mred\x1b[0m", "?[31mred?[0m"},
      {"a window title", "\x1b]0;pwned\x07x", "?]0;pwned?x"},
      {"carriage return, NUL and DEL", std::string("a\rb\0c\x7f", 6), "a?b?c?"},
      {"C1 controls: CSI and NEL",
       "\xc2\x9b"
       "2J\xc2\x85",
       "?2J?"},
      {"valid UTF-8 stays, also next to U+009F",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
      {"continuation bytes 0x80..0x9F inside valid sequences stay", "\xe2\x80\x9c\xe2\x80\x9d",
       "\xe2\x80\x9c\xe2\x80\x9d"},
      {"raw C1 bytes and stray continuation bytes",
       "a\x9b"
       "b\x85",
       "a?b?"},
      {"a cut sequence, then valid text",
       "\xe2\x82"
       "x",
       "??x"},
      {"overlong forms and surrogates", "\xc0\xaf\xed\xa0\x80", "?????"},
      {"bytes never found in UTF-8", "\xff\xfe\xf5", "???"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KIVServerConsoleUtils::printableText(c.in), c.out);
  }
}

TEST(PrintableTextTest, TablesAndJobResultsShowOnlyPrintableText) {
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  {
    KIVTablePrinter printer(2);
    // The widths of 5 and 3 decide where the cells below wrap.
    printer.addColumn("A", 5);
    printer.addColumn("B", 3);
    printer.printHeader();
    KIVTablePrinterLine& line = printer.newLine();
    // One replacement character a control: the columns stay aligned.
    line.addCell("\x1b[2Jab");
    line.addCell("\r\xc2\x9b");
    line.print();
  }
  KIVServerConsoleUtils::printJobResult({{"k\x1b", "v\x07\r"}});
  std::cout.rdbuf(old);
  // The rule under the header is 79 dashes long and does not follow the table, which is 9
  // characters wide here.
  EXPECT_EQ(out.str(), "A    |B  \n" + std::string(79, '-') +
                           "\n"
                           "?[2Ja|?? \n"
                           "b    |   \n"
                           "********************** Result **********************\nk?=v??\n\n");
}

// Runs read in a child process (the stop state is process-wide) whose
// standard input is a pipe nobody writes to, after a stop signal has
// arrived; read returns whether it saw the stop. A read that blocks is ended
// by an alarm and fails the test.
void ExpectTheStopEndsARead(bool (*read)()) {
  // The parent keeps the write end open until the child has ended. Were it closed everywhere, the
  // read would end with end-of-file and the test would prove nothing about the stop.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(3);
    ::dup2(fds[0], STDIN_FILENO);
    // The handler must be in place before the signal is raised, since SIGINT would by default kill
    // the child. Standard input is switched over before it too, so that the stop is already
    // pending when `read` begins.
    KIVStopSignal::install();
    KIVServerConsoleUtils::useStopAwareStandardInput();
    ::raise(SIGINT);
    ::_exit(read() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(fds[0]);
  ::close(fds[1]);
  // A child killed by the alarm has not exited by itself, so this catches the blocked read, while
  // the check of the exit status below catches a read that ended for another reason.
  ASSERT_TRUE(WIFEXITED(status)) << "the read did not end (status " << status << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A stop signal that arrives just before a read of the terminal begins to
// wait must still end that read: the wait checks for it, instead of
// blocking until the grace alarm.
TEST(KIVServerConsoleUtilsTest, ASignalBeforeTheReadStillEndsIt) {
  // The lambda captures nothing, which is what allows it to be passed as a plain function pointer.
  ExpectTheStopEndsARead([] {
    char c;
    ssize_t n = KIVServerConsoleUtils::readUnlessStopped(STDIN_FILENO, &c, 1);
    // Both parts matter: a return of 0 would mean the end of the input, and -1 with another errno
    // a different failure.
    return n < 0 && errno == EINTR;
  });
}

// The same for a line of piped input read through std::cin: the read ends,
// and readLine raises, instead of waiting for input that never comes.
TEST(KIVServerConsoleUtilsTest, ASignalBeforeAPipedLineReadStillEndsIt) {
  ExpectTheStopEndsARead([] {
    char buffer[16];
    try {
      KIVServerConsoleUtils::readLine(buffer, sizeof buffer);
    } catch (const KIVServerConsoleException&) {
      return true;
    }
    // Reached when readLine came back with a line instead of raising, which counts as not having
    // seen the stop.
    return false;
  });
}

}  // namespace
