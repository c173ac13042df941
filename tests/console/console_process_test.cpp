// Process tests of the console without a server: configuration file,
// banner and prompt, command-line and batch operation, HELP texts and the
// password cipher. Each test runs the built program from a temporary
// installation directory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "console_docs.h"
#include "console_install.h"
#include "process.h"

namespace consoletest {
namespace {

const std::string kPrompt = "KIVServerConsole> ";
const std::string kInvalidCommand = "Invalid Command.\n\ntype help for usage information.\n";

std::string goldenGeneralHelp() {
  return testsupport::ReadFile(std::string(QUILLET_SOURCE_DIR) +
                               "/tests/console/golden/help_general.txt");
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { install.writeConfig(kPlainConfig); }
  ConsoleInstall install;
};

// ---- configuration file ----------------------------------------------------

TEST(ConsoleConfigTest, ConfigurationFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
  ConsoleInstall install;
  ASSERT_EQ(mkfifo(install.configPath().c_str(), 0600), 0);
  auto r = install.run({"HELP"}, "", {}, std::chrono::seconds(10));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "Unable to open file: " + install.configPath() +
                       ". Make sure the file exists and can be opened.\n");
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(ConsoleTest, FilesBesideTheProgramAreFoundFromTheRunningProgram) {
  // Started through the search path (argv[0] is the bare name) or through a
  // symbolic link elsewhere, from a directory that holds a configuration
  // file of its own: the installation's file is the one read.
  testsupport::TempDir elsewhere;
  testsupport::WriteFile(elsewhere.Join("KIVServerConsoleConfig.txt"), "username=decoy\n");
  ASSERT_EQ(symlink(install.program().c_str(), elsewhere.Join("console-link").c_str()), 0);
  testsupport::RunOptions opts;
  opts.cwd = elsewhere.path();
  opts.env = {"PATH=" + install.dir() + ":/usr/bin:/bin"};
  opts.unset_env = {"KIVSERVERCONSOLE_KEY_FILE"};
  for (const char* start : {"exec kivserverconsole HELP help", "exec ./console-link HELP help"}) {
    SCOPED_TRACE(start);
    auto r = testsupport::Run({"/bin/sh", "-c", start}, opts);
    EXPECT_EQ(r.out, usageOutput("HELP"));
    EXPECT_EQ(r.exit_code, 0);
  }
  // The key file too.
  auto r = testsupport::Run({"/bin/sh", "-c", "exec kivserverconsole ENCRYPT_PASSWORD pw"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(testsupport::FileExists(install.keyPath()));
  EXPECT_FALSE(testsupport::FileExists(elsewhere.Join("KIVServerConsoleKey.txt")));
}

struct ConfigCase {
  const char* name;
  const char* content;  // nullptr: no file at all
  const char* message;  // after "<config path>" unless it starts with '!'
};

TEST(ConsoleConfigTest, FileErrorsPrintTheReasonAndExitOne) {
  const ConfigCase cases[] = {
      {"missing file", nullptr,
       "!Unable to open file: @. Make sure the file exists and can be opened.\n"},
      {"line without separator", "kivServerHost = h\n  two words\r\nusername=u\n",
       "!Line `two words' does not have the separator character `=' in it in config file `@'\n"},
      {"no username", "kivServerHost=h\npassword=p\n",
       " config file is missing required parameters: username\n"},
      {"no host and no username", "password=p\nwaitForResults=yes\n",
       " config file is missing required parameters: kivServerHost username\n"},
      {"no password of either kind", "username=u\nkivServerHost=h\n",
       " config file is missing a parameter. It should contain one of the following : password "
       "encryptedPassword\n"},
      {"case matters in names", "KIVSERVERHOST=h\nusername=u\npassword=p\n",
       " config file is missing required parameters: kivServerHost\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleInstall install;
    if (c.content != nullptr) install.writeConfig(c.content);
    std::string expected = c.message;
    if (expected[0] == '!') {
      expected = expected.substr(1);
      expected.replace(expected.find('@'), 1, install.configPath());
    } else {
      expected = install.configPath() + expected;
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"help"}, std::vector<std::string>{}}) {
      auto r = install.run(args, "quit\n");
      EXPECT_EQ(r.out, expected);
      EXPECT_EQ(r.exit_code, 1);
    }
  }
}

TEST(ConsoleConfigTest, AcceptedFilesRunCommands) {
  const ConfigCase cases[] = {
      {"empty values", "kivServerHost=\nusername =\npassword=\n", ""},
      {"comments, blank and indented lines",
       "# a comment\n\n   \n   # indented comment\n\tkivServerHost = h\nusername=u\n"
       "encryptedPassword=\nother = ignored = too\n",
       ""},
      {"windows line ends", "kivServerHost=h\r\nusername=u\r\npassword=p  \r\n", ""},
      {"no final newline", "kivServerHost=h\nusername=u\npassword=p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleInstall install;
    install.writeConfig(c.content);
    auto r = install.run({"HELP", "help"});
    EXPECT_EQ(r.out, usageOutput("HELP"));
    EXPECT_EQ(r.exit_code, 0);
  }
}

// ---- interactive operation over a pipe ---------------------------------------

TEST_F(ConsoleTest, BannerPromptAndQuitVariants) {
  for (const char* quit : {"quit", "QUIT", "Exit", "   quit   ", "eXiT"}) {
    SCOPED_TRACE(quit);
    auto r = install.run({}, std::string(quit) + "\nhelp\n");
    EXPECT_EQ(r.out, expectedBanner() + kPrompt);
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST_F(ConsoleTest, EndOfInputEndsTheLoopLikeQuit) {
  auto r = install.run({}, "help help\n");
  EXPECT_EQ(r.out, expectedBanner() + kPrompt + usageOutput("HELP") + kPrompt);
  EXPECT_EQ(r.exit_code, 0);
  // A last line without its newline is a failed read, as on any input.
  r = install.run({}, "help help");
  EXPECT_EQ(r.out, expectedBanner() + kPrompt);
  EXPECT_EQ(r.exit_code, 0);
  r = install.run({}, "");
  EXPECT_EQ(r.out, expectedBanner() + kPrompt);
}

TEST_F(ConsoleTest, PromptLinesAreTrimmedAndEmptyLinesIgnored) {
  auto r = install.run({}, "\n      \n   help    help   \nquit now\nfoo\nquit\n");
  EXPECT_EQ(r.out, expectedBanner() + kPrompt + kPrompt + kPrompt + usageOutput("HELP") + kPrompt +
                       kInvalidCommand + kPrompt + kInvalidCommand + kPrompt);
}

TEST_F(ConsoleTest, OverlongLineIsDroppedAndTheRestReadAsTheNextLine) {
  // 1023 characters fill the buffer; what follows on that line is the
  // next line read.
  std::string line = "HELP " + std::string(1018, 'x') + "help abort_job";
  auto r = install.run({}, line + "\nquit\n");
  EXPECT_EQ(r.out, expectedBanner() + kPrompt + kPrompt + usageOutput("ABORT_JOB") + kPrompt);
  // Exactly 1023 characters still fit.
  std::string fits = "help" + std::string(1019, ' ');
  r = install.run({}, fits + "\nquit\n");
  EXPECT_EQ(r.out, expectedBanner() + kPrompt + goldenGeneralHelp() + kPrompt);
}

TEST_F(ConsoleTest, QuotedTokensKeepTheirBlanks) {
  auto r = install.run({}, "HELP \"submit_job\"\nHELP \"abort job\"\n\"\"\nquit\n");
  EXPECT_EQ(r.out, expectedBanner() + kPrompt + usageOutput("SUBMIT_JOB") + kPrompt +
                       "No such command. Type HELP to get a list of commands.\n" + kPrompt +
                       kInvalidCommand + kPrompt);
}

// ---- command-line operation --------------------------------------------------

TEST_F(ConsoleTest, CommandLineStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {{"help"}, goldenGeneralHelp(), 0},
      {{"Help", "submit_job"}, usageOutput("SUBMIT_JOB"), 0},
      {{"HELP", "nosuch"}, "No such command. Type HELP to get a list of commands.\n", 0},
      {{"nosuch"}, kInvalidCommand, 1},
      {{"quit"}, kInvalidCommand, 1},
      // Tokens are taken verbatim: no splitting of a word with blanks.
      {{"help abort_job"}, kInvalidCommand, 1},
      {{"HELP", "a", "b"}, usageOutput("HELP"), 1},
      {{"GET_JOB_STATUS"}, usageOutput("GET_JOB_STATUS"), 1},
      {{"GET_JOB_STATUS", "12x"}, usageOutput("GET_JOB_STATUS"), 1},
      {{"ABORT_JOB", "1", "2"}, usageOutput("ABORT_JOB"), 1},
      {{"ENCRYPT_PASSWORD"}, usageOutput("ENCRYPT_PASSWORD"), 1},
      {{"SUBMIT_JOB", "--A", "1"}, usageOutput("SUBMIT_JOB"), 1},
      {{"LISTALL_REPOSITORIES", "extra"}, usageOutput("LISTALL_REPOSITORIES"), 1},
      {{"LISTWORKSPACES_BY_SERVICE", "a", "b"}, usageOutput("LISTWORKSPACES_BY_SERVICE"), 1},
      {{"ADD_SERVICE", "a", "b", "c", "d", "e"}, usageOutput("ADD_SERVICE"), 1},
      {{"UPDATE_SERVICE", "a", "b"}, usageOutput("UPDATE_SERVICE"), 1},
      {{"REMOVE_SERVICE", "a", "b"}, usageOutput("REMOVE_SERVICE"), 1},
      {{"REMOVE_REPOSITORY"}, usageOutput("REMOVE_REPOSITORY"), 1},
      {{"ADD_REPOSITORY", "a", "b", "c"}, usageOutput("ADD_REPOSITORY"), 1},
      {{"REMOVE_CUSTOM_FORMAT", "Samples", "reader.kvw"}, usageOutput("REMOVE_CUSTOM_FORMAT"), 1},
      {{"REMOVE_CUSTOM_TRANSFORMER", "Samples", "t.kds"},
       usageOutput("REMOVE_CUSTOM_TRANSFORMER"),
       1},
      {{"REMOVE_WORKSPACE", "Samples"}, usageOutput("REMOVE_WORKSPACE"), 1},
      {{"-f"}, usageOutput("-F"), 1},
      {{"-F", "missing.txt"},
       "Unable to open file: missing.txt. Make sure the file exists and can be opened.\n",
       1},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    auto r = install.run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, c.status);
  }
}

TEST_F(ConsoleTest, TrailingOptionsAreTakenOffTheEnd) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      // Console options are not parameters.
      {{"HELP", "OPT_username", "bob"}, goldenGeneralHelp()},
      {{"HELP", "opt_Password", "x", "OPT_kivServerHost", "h"}, goldenGeneralHelp()},
      {{"HELP", "abort_job", "TM_priority", "2", "--p", "v", "-d", "w"}, usageOutput("ABORT_JOB")},
      {{"HELP", "abort_job", "-XML_PARAMETER_FILE", "f.xml"}, usageOutput("ABORT_JOB")},
      // A pair that is no option ends the options: it and all before it are
      // parameters.
      {{"HELP", "--p", "1", "extra"}, usageOutput("HELP")},
      {{"HELP", "abort_job", "--", "v"}, usageOutput("HELP")},
      {{"HELP", "abort_job", "-", "v"}, usageOutput("HELP")},
      {{"HELP", "abort_job", "OPT_", "v"}, usageOutput("HELP")},
      {{"HELP", "abort_job", "TM_", "v"}, usageOutput("HELP")},
      // Token 0 is never an option name.
      {{"help", "TM_x"}, "No such command. Type HELP to get a list of commands.\n"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    auto r = install.run(c.args);
    EXPECT_EQ(r.out, c.out);
  }
}

// ---- HELP ------------------------------------------------------------------

TEST_F(ConsoleTest, GeneralHelpListsEveryCommand) {
  auto r = install.run({"HELP"});
  EXPECT_EQ(r.out, goldenGeneralHelp());
  EXPECT_NE(
      r.out.find("\n\nSUPPORTED COMMANDS\n"
                 "   -F ABORT_JOB ADD_REPOSITORY ADD_SERVICE ENCRYPT_PASSWORD GET_JOB_STATUS \n"
                 "   HELP LISTALL_REPOSITORIES LISTALL_SERVICES LISTALL_WORKSPACES \n"
                 "   LISTWORKSPACES_BY_SERVICE REMOVE_CUSTOM_FORMAT \n"
                 "   REMOVE_CUSTOM_TRANSFORMER REMOVE_REPOSITORY REMOVE_SERVICE \n"
                 "   REMOVE_WORKSPACE RUN_WORKSPACE SUBMIT_JOB UPDATE_SERVICE \n\n"),
      std::string::npos);
  EXPECT_EQ(r.out.rfind("\n\nUsage:\n\tKIVServerConsole command [options]\n\tKIVServerConsole\n\t"
                        "KIVServerConsole -f [file]\nMODES",
                        0),
            0u);
}

TEST_F(ConsoleTest, HelpForEachCommandIsItsDocumentation) {
  for (const auto& [name, doc] : commandDocs()) {
    SCOPED_TRACE(name);
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto r = install.run({"HELP", lower});
    EXPECT_EQ(r.out, "\n" + doc + "\n\n");
    EXPECT_EQ(r.exit_code, 0);
  }
}

// ---- batch operation -------------------------------------------------------

TEST_F(ConsoleTest, BatchFileFormat) {
  std::string batch =
      "# comments and blank lines are skipped\n"
      "\n"
      "    \n"
      "   # an indented comment\n"
      "HELP abort_job   \r\n"  // trailing blanks and a Windows line end
      "  help \\\n"            // continued ...
      "# a comment inside a continued command\n"
      "\\\n"  // a line of only a backslash adds nothing
      "get_job_status\n"
      "\n"
      "help \\\\\\\n"  // every backslash at the end goes
      "abort_job\n"
      "nosuch\n"  // a failing command does not stop the batch
      "HELP \"\\\n"
      "remove_service\"\n"
      "help submit_job \\";  // the last command is left unrun
  std::string path = install.writeFile("batch.txt", batch);
  auto r = install.run({"-f", path});
  EXPECT_EQ(r.out, usageOutput("ABORT_JOB") + usageOutput("GET_JOB_STATUS") +
                       usageOutput("ABORT_JOB") + kInvalidCommand + usageOutput("REMOVE_SERVICE"));
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(ConsoleTest, BatchOfCommentsOnlySucceedsSilently) {
  std::string path = install.writeFile("batch.txt", "# nothing\n\n   \n#more\n");
  auto r = install.run({"-F", path});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 0);
  r = install.run({"-f", install.dir()});
  EXPECT_EQ(r.out, "Unable to open file: " + install.dir() +
                       ". Make sure the file exists and can be opened.\n");
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(ConsoleTest, BatchFromThePrompt) {
  std::string path = install.writeFile("batch.txt", "help help\n");
  auto r = install.run({}, "-f " + path + "\nquit\n");
  EXPECT_EQ(r.out, expectedBanner() + kPrompt + usageOutput("HELP") + kPrompt);
}

TEST_F(ConsoleTest, BatchFileThatIsAlreadyRunningIsNotEnteredAgain) {
  auto refused = [](const std::string& path) {
    return "Batch file " + path +
           " was not run: it is already running (a batch file may not run itself, directly or "
           "through other batch files).\n";
  };
  // Directly.
  std::string self = install.dir() + "/self.txt";
  install.writeFile("self.txt", "HELP help\n-f " + self + "\n");
  auto r = install.run({"-f", self});
  EXPECT_EQ(r.out, usageOutput("HELP") + refused(self));
  EXPECT_EQ(r.exit_code, 0);

  // A 48-byte file that runs itself four times would run billions of
  // commands with only the depth bounded.
  std::string four = install.dir() + "/four.txt";
  install.writeFile("four.txt", "-f four.txt\n-f four.txt\n-f four.txt\n-f four.txt\n");
  r = install.run({"-f", "four.txt"}, "", {}, std::chrono::seconds(20));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out,
            refused("four.txt") + refused("four.txt") + refused("four.txt") + refused("four.txt"));

  // Through another file, and under another name (a link).
  std::string a = install.dir() + "/a.txt";
  std::string b = install.dir() + "/b.txt";
  install.writeFile("a.txt", "HELP help\n-f " + b + "\n");
  install.writeFile("b.txt", "-f " + install.dir() + "/alias.txt\nHELP abort_job\n");
  ASSERT_EQ(symlink(a.c_str(), (install.dir() + "/alias.txt").c_str()), 0);
  r = install.run({"-f", a});
  EXPECT_EQ(r.out,
            usageOutput("HELP") + refused(install.dir() + "/alias.txt") + usageOutput("ABORT_JOB"));

  // A file may still run more than once one after another.
  std::string twice = install.writeFile("twice.txt", "-f " + b + "\n-f " + b + "\n");
  install.writeFile("b.txt", "HELP help\n");
  r = install.run({"-f", twice});
  EXPECT_EQ(r.out, usageOutput("HELP") + usageOutput("HELP"));
}

TEST_F(ConsoleTest, BatchFilesRunOtherBatchFilesAtMostSixteenLevelsDeep) {
  // A chain of distinct files, each running the next.
  for (int i = 0; i < 18; ++i) {
    install.writeFile("b" + std::to_string(i) + ".txt",
                      "HELP help\n-f " + install.dir() + "/b" + std::to_string(i + 1) + ".txt\n");
  }
  auto r = install.run({"-f", install.dir() + "/b0.txt"});
  std::string expected;
  for (int i = 0; i < 16; ++i) expected += usageOutput("HELP");
  expected += "Batch file " + install.dir() +
              "/b16.txt was not run: batch files may run other batch files at most 16 levels "
              "deep.\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.exit_code, 0);
}

// ---- workspace file names -----------------------------------------------------

TEST_F(ConsoleTest, WorkspaceFileNameRunsRunWorkspace) {
  // A workspace name without enough words for RUN_WORKSPACE cannot happen:
  // the name itself is its first parameter, so only the options matter.
  for (const char* name : {"Samples/austin.kvw", "austin.KVE", "x.kvwx"}) {
    SCOPED_TRACE(name);
    auto r = install.run({name, "TM_a", "b", "c"});
    // With a trailing word that is no option, RUN_WORKSPACE still gets its
    // workspace; an unknown name without the extension is no command.
    // The extension is matched with its case.
    if (std::string(name) != "Samples/austin.kvw") {
      EXPECT_EQ(r.out, kInvalidCommand);
    } else {
      EXPECT_EQ(r.out.find("Invalid Command."), std::string::npos);
    }
    EXPECT_EQ(r.exit_code, 1);
  }
}

// ---- password cipher ---------------------------------------------------------

std::string encryptedValue(const std::string& output) {
  std::smatch m;
  static const std::regex kLine("Encrypted password:\n  encryptedPassword=(1[0-9A-F]+)\n\n$");
  if (!std::regex_search(output, m, kLine)) return "";
  return m[1];
}

TEST_F(ConsoleTest, EncryptPasswordCreatesAPrivateKeyFileOnce) {
  auto r = install.run({"ENCRYPT_PASSWORD", "s3cr=t"});
  EXPECT_EQ(r.exit_code, 0);
  // Standard output holds the two lines alone, also on first use; the
  // notice about the new key file goes to standard error.
  std::string first = encryptedValue(r.out);
  ASSERT_FALSE(first.empty()) << r.out;
  EXPECT_EQ(r.out, "Encrypted password:\n  encryptedPassword=" + first + "\n\n");
  EXPECT_EQ(r.err.rfind("Created the password key file " + install.keyPath(), 0), 0u) << r.err;

  struct stat st;
  ASSERT_EQ(stat(install.keyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string key = testsupport::ReadFile(install.keyPath());
  ASSERT_EQ(key.size(), 190u);
  EXPECT_EQ(key.back(), '\n');
  for (size_t i = 0; i < 189; ++i) EXPECT_TRUE(key[i] > ' ' && key[i] < 127) << i;

  // The key stays; each encryption uses a fresh nonce.
  r = install.run({"ENCRYPT_PASSWORD", "s3cr=t"});
  EXPECT_EQ(r.err.find("Created"), std::string::npos);
  std::string second = encryptedValue(r.out);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(testsupport::ReadFile(install.keyPath()), key);
  // The password itself appears nowhere in the output or the key file.
  EXPECT_EQ(r.out.find("s3cr=t"), std::string::npos);
}

TEST_F(ConsoleTest, EncryptedPasswordIsAcceptedByTheConfigurationFile) {
  auto r = install.run({"ENCRYPT_PASSWORD", "pw"});
  std::string value = encryptedValue(r.out);
  ASSERT_FALSE(value.empty());
  install.writeConfig("kivServerHost=h\nusername=u\nencryptedPassword=" + value + "\n");
  r = install.run({"HELP", "help"});
  EXPECT_EQ(r.out, usageOutput("HELP"));
  EXPECT_EQ(r.exit_code, 0);
}

// What a command that would log in prints when the configuration file's
// encryptedPassword cannot be used: why, then that it does not log in.
std::string notLoggingIn(const ConsoleInstall& install, const std::string& why) {
  return why + "\nNot logging in: the encryptedPassword of the configuration file " +
         install.configPath() +
         " cannot be used. Run ENCRYPT_PASSWORD and put the new value in that file, or give the "
         "password with OPT_password.\n";
}

TEST_F(ConsoleTest, EncryptedPasswordProblemsAreExplainedAndNoLoginIsTried) {
  auto r = install.run({"ENCRYPT_PASSWORD", "pw"});
  std::string value = encryptedValue(r.out);
  ASSERT_FALSE(value.empty());
  const std::string withValue =
      "kivServerHost=127.0.0.1:1\nusername=u\nencryptedPassword=" + value + "\n";

  // Another installation's key does not decipher it. Commands that need no
  // server are not bothered; one that would log in says why it does not.
  ConsoleInstall other;
  other.writeConfig(withValue);
  other.run({"ENCRYPT_PASSWORD", "x"});
  r = other.run({"HELP", "help"});
  EXPECT_EQ(r.out, usageOutput("HELP"));
  EXPECT_EQ(r.exit_code, 0);
  const std::string undecipherable =
      "The encrypted password cannot be deciphered with the password key file " + other.keyPath() +
      ".";
  r = other.run({"LISTALL_SERVICES"});
  EXPECT_EQ(r.out, notLoggingIn(other, undecipherable));
  EXPECT_EQ(r.exit_code, 1);
  // The same in a batch: each line that would log in, and the batch goes on.
  std::string batch = other.writeFile("b.txt", "LISTALL_SERVICES\nHELP help\n");
  r = other.run({"-f", batch});
  EXPECT_EQ(r.out, notLoggingIn(other, undecipherable) + usageOutput("HELP"));

  // A key file that others may read is refused.
  install.writeConfig(withValue);
  chmod(install.keyPath().c_str(), 0640);
  const std::string readable = "The password key file " + install.keyPath() +
                               " must be readable by its owner only (chmod 600).";
  r = install.run({"LISTALL_SERVICES"});
  EXPECT_EQ(r.out, notLoggingIn(install, readable));
  install.writeConfig(kPlainConfig);
  r = install.run({"ENCRYPT_PASSWORD", "pw"});
  EXPECT_EQ(r.out, readable + "\n");
  EXPECT_EQ(r.exit_code, 1);

  // Without a key file nothing can be deciphered, and nothing is created.
  unlink(install.keyPath().c_str());
  install.writeConfig(withValue);
  r = install.run({"LISTALL_SERVICES"});
  EXPECT_EQ(r.out, notLoggingIn(install, "Unable to read the password key file " +
                                             install.keyPath() + ": No such file or directory."));
  EXPECT_FALSE(testsupport::FileExists(install.keyPath()));

  // A mangled value does not decipher; a changed one neither.
  install.run({"ENCRYPT_PASSWORD", "pw"});
  const std::string undecipherableHere =
      "The encrypted password cannot be deciphered with the password key file " +
      install.keyPath() + ".";
  for (std::string mangled : {std::string("1ZZ"), std::string("1"),
                              value.substr(0, value.size() - 2) +
                                  (value.substr(value.size() - 2) == "00" ? "01" : "00")}) {
    SCOPED_TRACE(mangled);
    install.writeConfig("kivServerHost=127.0.0.1:1\nusername=u\nencryptedPassword=" + mangled +
                        "\n");
    r = install.run({"LISTALL_SERVICES"});
    EXPECT_EQ(r.out, notLoggingIn(install, undecipherableHere));
    EXPECT_EQ(r.exit_code, 1);
  }
}

TEST_F(ConsoleTest, KeyFileLocationComesFromTheEnvironment) {
  testsupport::TempDir keys;
  std::string keyFile = keys.Join("console.key");
  auto r = install.run({"ENCRYPT_PASSWORD", "pw"}, "", {"KIVSERVERCONSOLE_KEY_FILE=" + keyFile});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(testsupport::FileExists(keyFile));
  EXPECT_FALSE(testsupport::FileExists(install.keyPath()));
  std::string value = encryptedValue(r.out);
  install.writeConfig("kivServerHost=h\nusername=u\nencryptedPassword=" + value + "\n");
  r = install.run({"HELP", "help"}, "", {"KIVSERVERCONSOLE_KEY_FILE=" + keyFile});
  EXPECT_EQ(r.out, usageOutput("HELP"));

  // An unwritable location is reported, with the way out.
  install.writeConfig(kPlainConfig);
  r = install.run({"ENCRYPT_PASSWORD", "pw"}, "",
                  {"KIVSERVERCONSOLE_KEY_FILE=" + keys.Join("no/such/dir/key")});
  EXPECT_EQ(r.out, "Unable to create the password key file " + keys.Join("no/such/dir/key") +
                       ": No such file or directory. Set KIVSERVERCONSOLE_KEY_FILE to a writable "
                       "location.\n");
  EXPECT_EQ(r.exit_code, 1);
}

// ---- the password key file's life ------------------------------------------------

std::vector<std::string> directoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

TEST_F(ConsoleTest, ConsolesThatCreateTheKeyFileTogetherAllGetTheWholeKey) {
  // Eight first uses at once, over fifty fresh key files: one console
  // creates each file, the others read the key it wrote, whole.
  testsupport::TempDir keys;
  constexpr int kRounds = 50;
  constexpr int kConsoles = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string keyFile = keys.Join("key" + std::to_string(round));
    testsupport::RunOptions opts;
    opts.env = {"KIVSERVERCONSOLE_KEY_FILE=" + keyFile};
    opts.cwd = install.dir();
    std::vector<std::unique_ptr<testsupport::Subprocess>> consoles;
    for (int i = 0; i < kConsoles; ++i) {
      consoles.push_back(std::make_unique<testsupport::Subprocess>(
          std::vector<std::string>{install.program(), "ENCRYPT_PASSWORD", "pw"}, opts));
    }
    int failures = 0;
    int creators = 0;
    for (auto& console : consoles) {
      const int status = console->Wait(std::chrono::seconds(60));
      const std::string out = console->Stdout();
      if (status != 0 || encryptedValue(out).empty()) {
        ++failures;
        ADD_FAILURE() << "status " << status << ": " << out;
      }
      if (console->Stderr().find("Created the password key file") != std::string::npos) {
        ++creators;
      }
    }
    EXPECT_EQ(creators, 1);
    EXPECT_EQ(testsupport::ReadFile(keyFile).size(), 190u);
    if (failures != 0) break;
  }
  // Nothing but the key files is left behind.
  EXPECT_EQ(directoryEntries(keys.path()).size(), static_cast<size_t>(kRounds));
}

TEST_F(ConsoleTest, KeyFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
  // A FIFO in the key file's place would block a console that opened it
  // for reading until someone wrote to it.
  ASSERT_EQ(mkfifo(install.keyPath().c_str(), 0600), 0);
  const std::string refused =
      "Unable to read the password key file " + install.keyPath() + ": not a regular file.\n";
  auto r = install.run({"ENCRYPT_PASSWORD", "pw"}, "", {}, std::chrono::seconds(10));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, refused);
  EXPECT_EQ(r.exit_code, 1);
  install.writeConfig("kivServerHost=h\nusername=u\nencryptedPassword=1AB\n");
  r = install.run({"LISTALL_SERVICES"}, "", {}, std::chrono::seconds(10));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out.rfind(refused, 0), 0u) << r.out;
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(ConsoleTest, KeyFileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the key file to another user needs root";
  ASSERT_EQ(install.run({"ENCRYPT_PASSWORD", "pw"}).exit_code, 0);
  ASSERT_EQ(chown(install.keyPath().c_str(), 65534, 65534), 0);
  auto r = install.run({"ENCRYPT_PASSWORD", "pw"});
  EXPECT_EQ(r.out, "The password key file " + install.keyPath() +
                       " belongs to another user (uid 65534); it must belong to the user running "
                       "the console.\n");
  EXPECT_EQ(r.exit_code, 1);
  // One of root's own stays usable.
  ASSERT_EQ(chown(install.keyPath().c_str(), 0, 0), 0);
  EXPECT_EQ(install.run({"ENCRYPT_PASSWORD", "pw"}).exit_code, 0);
}

TEST_F(ConsoleTest, EmptyPasswordEncryptsToTheEmptyText) {
  auto r = install.run({"ENCRYPT_PASSWORD", ""});
  EXPECT_EQ(r.out, "Encrypted password:\n  encryptedPassword=\n\n");
  EXPECT_FALSE(testsupport::FileExists(install.keyPath()));
}

}  // namespace
}  // namespace consoletest
