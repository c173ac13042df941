#include "kivconsolelineeditor.h"

#include <fcntl.h>
#include <histedit.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <iostream>

#include "kivserverconsoleargs.h"
#include "kivserverconsolecommand.h"
#include "kivserverconsoleutils.h"
#include "kivstringutils.h"

namespace {

constexpr char kHistoryFileName[] = ".kivserverconsole_history";
constexpr char kHistoryVariable[] = "KIVSERVERCONSOLE_HISTORY";
// The most of the history file that is read: its last lines.
constexpr off_t kMaxHistoryFileBytes = 1 << 20;
constexpr char kJobCommands[][14] = {"SUBMIT_JOB", "RUN_WORKSPACE"};

ObsoleteString toLower(ObsoleteString text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool startsWithIgnoreCase(const ObsoleteString& text, const ObsoleteString& prefix) {
  return text.size() >= prefix.size() && toLower(text.substr(0, prefix.size())) == toLower(prefix);
}

// The console options that a line may end with, as Tab completes them.
std::vector<ObsoleteString> optionWords(bool jobCommand) {
  std::vector<ObsoleteString> words;
  for (const ObsoleteString& name :
       {kServerConsolePriv_KIVServerHost, kServerConsolePriv_Password, kServerConsolePriv_UserName,
        kServerConsolePriv_WaitForResults}) {
    words.push_back(kServerConsolePriv_OptionPrefix + name);
  }
  if (jobCommand) words.push_back(kServerConsolePriv_XMLParameterFile);
  return words;
}

std::vector<ObsoleteString> commandWords() {
  std::vector<ObsoleteString> words;
  if (const auto* commands = KIVServerConsoleCommand::getCommandMap()) {
    for (const auto& entry : *commands) words.push_back(entry.first);
  }
  return words;
}

bool writeAll(int fd, const ObsoleteString& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Opens the history file for reading and appending, creating it private;
// -1, with `problem` saying why, unless it is a regular file of the user
// running the console.
int openPrivateFile(const ObsoleteString& path, ObsoleteString& problem) {
  int fd =
      ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    problem = errno == ELOOP ? "it must be a regular file of your own" : std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    problem = "it must be a regular file of your own";
    return -1;
  }
  return fd;
}

// The last lines of the file at fd, password lines left out, at most
// `keep` of them; `total` is told how many lines the file holds.
std::deque<ObsoleteString> lastLines(int fd, size_t keep, size_t& total) {
  std::deque<ObsoleteString> lines;
  total = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) return lines;
  off_t from = st.st_size > kMaxHistoryFileBytes ? st.st_size - kMaxHistoryFileBytes : 0;
  ObsoleteString text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::pread(fd, chunk, sizeof(chunk), from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    from += n;
    if (text.size() > static_cast<size_t>(kMaxHistoryFileBytes)) break;
  }
  size_t begin = 0;
  if (st.st_size > kMaxHistoryFileBytes) begin = text.find('\n') + 1;  // a cut first line
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == ObsoleteString::npos) end = text.size();
    ObsoleteString line = text.substr(begin, end - begin);
    begin = end + 1;
    ++total;
    if (line.empty() || KIVConsoleLineEditor::holdsPassword(line)) continue;
    lines.push_back(std::move(line));
    if (lines.size() > keep) lines.pop_front();
  }
  return lines;
}

}  // namespace

bool KIVConsoleLineEditor::holdsPassword(const ObsoleteString& line) {
  KIVTValOrderedVector<ObsoleteString> words;
  sdfStringToArray(line, words, ' ');
  if (words.empty()) return false;
  if (toLower(words[0]) == "encrypt_password") return true;
  const ObsoleteString option =
      toLower(kServerConsolePriv_OptionPrefix + kServerConsolePriv_Password);
  for (const ObsoleteString& word : words) {
    if (startsWithIgnoreCase(word, option)) return true;
  }
  return false;
}

KIVConsoleLineEditor::Completion KIVConsoleLineEditor::complete(
    const ObsoleteString& beforeCursor) {
  Completion result;
  // Inside a quoted text there is nothing to complete.
  if (std::count(beforeCursor.begin(), beforeCursor.end(), '"') % 2 != 0) return result;
  const size_t wordStart =
      beforeCursor.rfind(' ') == ObsoleteString::npos ? 0 : beforeCursor.rfind(' ') + 1;
  const ObsoleteString word = beforeCursor.substr(wordStart);
  KIVTValOrderedVector<ObsoleteString> before;
  sdfStringToArray(beforeCursor.substr(0, wordStart), before, ' ');
  std::vector<ObsoleteString> candidates;
  if (before.empty() || (before.size() == 1 && toLower(before[0]) == "help")) {
    candidates = commandWords();
  } else {
    bool job = false;
    for (const char* name : kJobCommands) job = job || toLower(before[0]) == toLower(name);
    candidates = optionWords(job);
  }
  for (const ObsoleteString& candidate : candidates) {
    if (startsWithIgnoreCase(candidate, word)) result.choices.push_back(candidate);
  }
  if (result.choices.empty()) return result;
  result.replaced = word.size();
  if (result.choices.size() == 1) {
    result.insert = result.choices[0] + " ";
    return result;
  }
  // The beginning that every choice shares, in the letter case of the first.
  ObsoleteString common = result.choices[0];
  for (const ObsoleteString& choice : result.choices) {
    size_t n = 0;
    while (n < common.size() && n < choice.size() &&
           std::tolower(static_cast<unsigned char>(common[n])) ==
               std::tolower(static_cast<unsigned char>(choice[n]))) {
      ++n;
    }
    common.erase(n);
  }
  if (common.size() > word.size()) result.insert = common;
  return result;
}

ObsoleteString KIVConsoleLineEditor::historyFilePath() {
  const char* setting = std::getenv(kHistoryVariable);
  if (setting != nullptr && toLower(setting) == "off") return ObsoleteString();
  ObsoleteString home;
  if (const char* fromEnv = std::getenv("HOME"); fromEnv != nullptr && *fromEnv != '\0') {
    home = fromEnv;
  } else if (const struct passwd* user = ::getpwuid(::geteuid());
             user != nullptr && user->pw_dir != nullptr) {
    home = user->pw_dir;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.empty()) return ObsoleteString();
  return (home == "/" ? ObsoleteString() : home) + "/" + kHistoryFileName;
}

void KIVConsoleLineEditor::openHistoryFile() {
  const ObsoleteString path = historyFilePath();
  if (path.empty()) return;
  ObsoleteString problem;
  int fd = openPrivateFile(path, problem);
  if (fd < 0) {
    std::cerr << "The history is not kept in " << path << ": " << problem << "." << std::endl;
    return;
  }
  size_t total = 0;
  std::deque<ObsoleteString> lines = lastLines(fd, kHistorySize, total);
  HistEvent event;
  for (const ObsoleteString& line : lines) history(history_, &event, H_ENTER, line.c_str());
  if (!lines.empty()) lastRemembered_ = lines.back();
  if (total > 2 * static_cast<size_t>(kHistorySize)) {
    // Rewritten whole beside it with only the lines kept, then put in place.
    ObsoleteString staged = path + ".XXXXXX";
    int out = ::mkostemp(staged.data(), O_CLOEXEC);
    if (out >= 0) {
      ObsoleteString text;
      for (const ObsoleteString& line : lines) text += line + "\n";
      bool ok = writeAll(out, text) && ::fsync(out) == 0;
      ::close(out);
      if (ok && ::rename(staged.c_str(), path.c_str()) == 0) {
        ::close(fd);
        fd = openPrivateFile(path, problem);
      } else {
        ::unlink(staged.c_str());
      }
    }
  }
  historyFd_ = fd;
}

void KIVConsoleLineEditor::remember(const ObsoleteString& line) {
  // A line that repeats the one before is kept once, in the file too.
  if (holdsPassword(line) || line == lastRemembered_) return;
  HistEvent event;
  history(history_, &event, H_ENTER, line.c_str());
  if (historyFd_ >= 0) writeAll(historyFd_, line + "\n");
  lastRemembered_ = line;
}

bool KIVConsoleLineEditor::isUsable() {
  return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

KIVConsoleLineEditor::KIVConsoleLineEditor(const char* programName) {
  editLine_ = el_init(programName, stdin, stdout, stderr);
  history_ = history_init();
  HistEvent event;
  history(history_, &event, H_SETSIZE, kHistorySize);
  history(history_, &event, H_SETUNIQUE, 1);
  openHistoryFile();
  if (editLine_ != nullptr) {
    el_set(editLine_, EL_CLIENTDATA, this);
    el_set(editLine_, EL_PROMPT, &KIVConsoleLineEditor::promptText);
    el_set(editLine_, EL_EDITOR, "emacs");
    el_set(editLine_, EL_SIGNAL, 1);
    el_set(editLine_, EL_GETCFN, &KIVConsoleLineEditor::readChar);
    el_set(editLine_, EL_HIST, history, history_);
    // Ctrl-R searches the history backwards, as in other shells.
    el_set(editLine_, EL_BIND, "^R", "em-inc-search-prev", nullptr);
    // The wide form keeps the two texts as given; the narrow one copies
    // them and never frees the copies.
    el_wset(editLine_, EL_ADDFN, L"kiv-complete", L"Complete a command name or an option",
            &KIVConsoleLineEditor::completeAtCursor);
    el_set(editLine_, EL_BIND, "^I", "kiv-complete", nullptr);
  }
}

KIVConsoleLineEditor::~KIVConsoleLineEditor() {
  if (editLine_ != nullptr) el_end(editLine_);
  if (history_ != nullptr) history_end(history_);
  if (historyFd_ >= 0) ::close(historyFd_);
}

char* KIVConsoleLineEditor::promptText(struct editline* el) {
  static char empty[] = "";
  void* data = nullptr;
  el_get(el, EL_CLIENTDATA, &data);
  // libedit only reads the prompt text.
  return data != nullptr ? static_cast<KIVConsoleLineEditor*>(data)->prompt_.data() : empty;
}

unsigned char KIVConsoleLineEditor::completeAtCursor(struct editline* el, int) {
  const LineInfo* info = el_line(el);
  if (info == nullptr) return CC_ERROR;
  Completion completion =
      complete(ObsoleteString(info->buffer, static_cast<size_t>(info->cursor - info->buffer)));
  if (!completion.insert.empty()) {
    el_deletestr(el, static_cast<int>(completion.replaced));
    el_insertstr(el, completion.insert.c_str());
    return CC_REFRESH;
  }
  if (completion.choices.size() < 2) return CC_REFRESH_BEEP;
  std::cout << "\n";
  for (const ObsoleteString& choice : completion.choices) std::cout << choice << "  ";
  std::cout << "\n";
  std::cout.flush();
  return CC_REDISPLAY;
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
  remember(line);
  return line;
}
