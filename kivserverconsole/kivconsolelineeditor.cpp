#include "kivconsolelineeditor.h"

#include <histedit.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cwchar>

#include "kivserverconsoleutils.h"

namespace {

constexpr int kHistorySize = 500;

ObsoleteString toLower(ObsoleteString text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Lines that carry a password stay out of the history, so a later user of
// the same terminal session cannot page back to them.
bool holdsPassword(const ObsoleteString& line) {
  ObsoleteString lower = toLower(line);
  return lower.rfind("encrypt_password", 0) == 0 ||
         lower.find("opt_password") != ObsoleteString::npos;
}

}  // namespace

bool KIVConsoleLineEditor::isUsable() {
  return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

KIVConsoleLineEditor::KIVConsoleLineEditor(const char* programName) {
  editLine_ = el_init(programName, stdin, stdout, stderr);
  history_ = history_init();
  HistEvent event;
  history(history_, &event, H_SETSIZE, kHistorySize);
  history(history_, &event, H_SETUNIQUE, 1);
  if (editLine_ != nullptr) {
    el_set(editLine_, EL_CLIENTDATA, this);
    el_set(editLine_, EL_PROMPT, &KIVConsoleLineEditor::promptText);
    el_set(editLine_, EL_EDITOR, "emacs");
    el_set(editLine_, EL_SIGNAL, 1);
    el_set(editLine_, EL_GETCFN, &KIVConsoleLineEditor::readChar);
    el_set(editLine_, EL_HIST, history, history_);
    // Ctrl-R searches the history backwards, as in other shells.
    el_set(editLine_, EL_BIND, "^R", "em-inc-search-prev", nullptr);
  }
}

KIVConsoleLineEditor::~KIVConsoleLineEditor() {
  if (editLine_ != nullptr) el_end(editLine_);
  if (history_ != nullptr) history_end(history_);
}

char* KIVConsoleLineEditor::promptText(struct editline* el) {
  static char empty[] = "";
  void* data = nullptr;
  el_get(el, EL_CLIENTDATA, &data);
  // libedit only reads the prompt text.
  return data != nullptr ? static_cast<KIVConsoleLineEditor*>(data)->prompt_.data() : empty;
}

int KIVConsoleLineEditor::readChar(struct editline*, wchar_t* out) {
  std::mbstate_t state{};
  for (;;) {
    char byte;
    ssize_t n = KIVServerConsoleUtils::readUnlessStopped(STDIN_FILENO, &byte, 1);
    if (n == 0) return 0;
    if (n < 0) return -1;
    wchar_t wide;
    size_t used = std::mbrtowc(&wide, &byte, 1, &state);
    if (used == static_cast<size_t>(-2)) continue;  // more bytes to come
    if (used == static_cast<size_t>(-1)) {          // not in the locale's encoding
      state = std::mbstate_t{};
      wide = static_cast<unsigned char>(byte);
    }
    *out = wide;
    return 1;
  }
}

std::optional<ObsoleteString> KIVConsoleLineEditor::readLine(const ObsoleteString& prompt,
                                                             size_t maxLength) {
  if (editLine_ == nullptr) return std::nullopt;
  prompt_ = prompt;
  int count = 0;
  const char* raw = el_gets(editLine_, &count);
  if (raw == nullptr || count <= 0) return std::nullopt;
  ObsoleteString line(raw, static_cast<size_t>(count));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.size() > maxLength) throw KIVServerConsoleException();
  size_t begin = line.find_first_not_of(' ');
  if (begin == ObsoleteString::npos) return ObsoleteString();
  line = line.substr(begin, line.find_last_not_of(' ') - begin + 1);
  if (!holdsPassword(line)) {
    HistEvent event;
    history(history_, &event, H_ENTER, line.c_str());
  }
  return line;
}
