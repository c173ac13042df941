// KIVConsoleLineEditor: line editing, completion and history for the
// interactive prompt, on libedit (emacs key bindings: arrow keys, Ctrl-A/E,
// Ctrl-R history search, Tab to complete).
//
// Used only when standard input and standard output are both terminals;
// piped input goes through KIVServerConsoleUtils::readLine unchanged.
//
// Tab completes the word before the cursor: a command name as the first
// word (and as the word after HELP), otherwise a console option
// (OPT_kivServerHost, OPT_username, OPT_password, OPT_waitForResults) and,
// for the job commands, -XML_PARAMETER_FILE. One match is put in whole; of
// several, the common beginning is put in, or when there is none to add
// they are listed.
//
// The history survives the session in ~/.kivserverconsole_history (mode
// 0600; $HOME, else the user database's home directory), one line a line,
// the last kHistorySize kept. Each line is added to the file as it is
// entered, so several consoles at once add to one file. A file that is not
// a regular file of the user running the console is not used. With the
// environment variable KIVSERVERCONSOLE_HISTORY set to "off" the history is
// kept in memory only. Lines that carry a password (holdsPassword) are kept
// neither in memory nor in the file. One object, on the console's thread.
#pragma once

#include <optional>
#include <vector>

#include "obsoletestring.h"

struct editline;
struct history;

class KIVConsoleLineEditor {
 public:
  static constexpr int kHistorySize = 500;

  // True when standard input and standard output are terminals.
  static bool isUsable();

  explicit KIVConsoleLineEditor(const char* programName);
  ~KIVConsoleLineEditor();
  KIVConsoleLineEditor(const KIVConsoleLineEditor&) = delete;
  KIVConsoleLineEditor& operator=(const KIVConsoleLineEditor&) = delete;

  // Shows `prompt` and reads one edited line, returned without its newline
  // and without leading and trailing blanks. Empty at the end of input
  // (Ctrl-D on an empty line). Raises KIVServerConsoleException for a line
  // longer than `maxLength`, which is dropped like an over-long piped line.
  std::optional<ObsoleteString> readLine(const ObsoleteString& prompt, size_t maxLength);

  // Whether a line carries a password, decided from the words that the
  // command runs on (quotes removed, as the line executor splits it):
  // ENCRYPT_PASSWORD as the command, or an OPT_password option, in any
  // letter case.
  static bool holdsPassword(const ObsoleteString& line);

  // What Tab does with the text before the cursor: the word being typed is
  // the last `replaced` characters, to be replaced by `insert`; when
  // `insert` is empty and there are several `choices`, they are listed.
  struct Completion {
    size_t replaced = 0;
    ObsoleteString insert;
    std::vector<ObsoleteString> choices;
  };
  static Completion complete(const ObsoleteString& beforeCursor);

  // The history file, or empty when the history is not to be kept in one.
  static ObsoleteString historyFilePath();

 private:
  static char* promptText(struct editline* el);
  // Reads one character for libedit; ends the line (as an error) once a
  // stop signal has arrived, however near the start of the wait it came.
  static int readChar(struct editline* el, wchar_t* out);
  static unsigned char completeAtCursor(struct editline* el, int ch);

  // Opens the history file and loads its last lines; on any problem the
  // history stays in memory only.
  void openHistoryFile();
  void remember(const ObsoleteString& line);

  struct editline* editLine_ = nullptr;
  struct history* history_ = nullptr;
  ObsoleteString prompt_;  // shown by promptText while readLine runs
  int historyFd_ = -1;     // the history file, opened for appending
  ObsoleteString lastRemembered_;
};
