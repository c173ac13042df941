// KIVConsoleLineEditor: line editing and an in-memory history for the
// interactive prompt, on libedit (emacs key bindings: arrow keys, Ctrl-A/E,
// Ctrl-R history search).
//
// Used only when standard input and standard output are both terminals;
// piped input goes through KIVServerConsoleUtils::readLine unchanged. The
// history lives only as long as the program and never reaches a file; lines
// that carry a password are not kept in it. One object, on the console's
// thread.
#pragma once

#include <optional>

#include "obsoletestring.h"

struct editline;
struct history;

class KIVConsoleLineEditor {
 public:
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

 private:
  static char* promptText(struct editline* el);
  // Reads one character for libedit; ends the line (as an error) once a
  // stop signal has arrived, however near the start of the wait it came.
  static int readChar(struct editline* el, wchar_t* out);

  struct editline* editLine_ = nullptr;
  struct history* history_ = nullptr;
  ObsoleteString prompt_;  // shown by promptText while readLine runs
};
