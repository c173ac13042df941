#include "kivserverconsoleutils.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>

#include "istring.h"
#include "kivencryptstring.h"
#include "kivfileutils.h"
#include "kivhex.h"
#include "kivstopsignal.h"
#include "kivstringutils.h"
#include "ustring.h"

ObsoleteString KIVServerConsoleUtils::programPath_;
bool KIVServerConsoleUtils::endOfInput_ = false;

namespace {

constexpr char kDefaultConfigFileName[] = "KIVServerConsoleConfig.txt";
constexpr char kDefaultKeyFileName[] = "KIVServerConsoleKey.txt";
constexpr char kKeyFileVariable[] = "KIVSERVERCONSOLE_KEY_FILE";
constexpr size_t kKeyLength = 189;
constexpr size_t kMaxKeyFileSize = 64 * 1024;
constexpr char kCtrlD = 4;
constexpr unsigned char kExtendedKeyPrefix = 0xE0;
constexpr char kCtrlZ = 26;

ObsoleteString trimBlanks(const ObsoleteString& text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == ObsoleteString::npos) return ObsoleteString();
  size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

// `name` in the directory of the program at `programPath`.
ObsoleteString fileBesideProgram(const ObsoleteString& programPath, const char* name) {
  if (!fileExists(programPath)) return name;
  ObsoleteString dir = fileDirName(programPath, true);
  if (!dir.empty()) {
    UString wide(dir, UString::Encoding::kProcess);
    stripMultiple(wide, UString("/\\", UString::Encoding::kAscii), StripType::kTrailing);
    dir = wide.toBytes(UString::Encoding::kProcess);
  }
  if (dir.empty()) return name;
  return dir + "/" + name;
}

// Terminal state while a password character is read with echo off. A signal
// that arrives in the middle of the read must not leave the terminal without
// echo, so the handlers below put the settings back first and then pass the
// signal on to the handler they replaced (the console's stop handler), or
// let it end the program.
struct termios gSavedTerminal;
volatile sig_atomic_t gTerminalChanged = 0;

constexpr int kGuardedSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGALRM};
constexpr size_t kGuardedCount = sizeof(kGuardedSignals) / sizeof(kGuardedSignals[0]);
// The handlers that the guard replaced; one guard at a time.
struct sigaction gReplaced[kGuardedCount];

void restoreTerminalAndPassOn(int sig) {
  if (gTerminalChanged) ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  for (size_t i = 0; i < kGuardedCount; ++i) {
    if (kGuardedSignals[i] != sig) continue;
    void (*handler)(int) = gReplaced[i].sa_handler;
    if ((gReplaced[i].sa_flags & SA_SIGINFO) == 0 && handler != SIG_DFL && handler != SIG_IGN) {
      handler(sig);
      return;
    }
    if (handler == SIG_IGN) return;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = restoreTerminalAndPassOn;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kGuardedCount; ++i) {
      ::sigaction(kGuardedSignals[i], nullptr, &gReplaced[i]);
      // A signal ignored before stays ignored.
      if (gReplaced[i].sa_handler != SIG_IGN) ::sigaction(kGuardedSignals[i], &action, nullptr);
    }
  }
  ~SignalGuard() {
    for (size_t i = 0; i < kGuardedCount; ++i) {
      ::sigaction(kGuardedSignals[i], &gReplaced[i], nullptr);
    }
  }
};

// Reads one character of a password: -1 at the end of input. At a terminal
// the character is read with echo and line mode off (and the suspend key
// off, so that Ctrl-Z arrives as a character), and the settings are put back
// at once.
int readPasswordChar(bool terminal) {
  if (!terminal) {
    int c = std::cin.get();
    if (c == std::char_traits<char>::eof()) {
      std::cin.clear();
      return -1;
    }
    return c;
  }
  struct termios raw;
  bool changed = false;
  if (::tcgetattr(STDIN_FILENO, &gSavedTerminal) == 0) {
    raw = gSavedTerminal;
    raw.c_lflag &= ~(ECHO | ICANON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
#ifdef VSUSP
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
#endif
    gTerminalChanged = 1;
    changed = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  unsigned char c = 0;
  ssize_t n = KIVServerConsoleUtils::readUnlessStopped(STDIN_FILENO, &c, 1);
  if (changed) ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  gTerminalChanged = 0;
  return n == 1 ? c : -1;
}

// The length of the well-formed UTF-8 sequence at text[at] (2 to 4), or 0
// when none starts there: no overlong forms, surrogates or code points
// above U+10FFFF.
size_t utf8SequenceLength(const ObsoleteString& text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char b = static_cast<unsigned char>(text[at + k]);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

void wipe(char* buffer, size_t size) {
  if (size > 0) OPENSSL_cleanse(buffer, size);
}

ObsoleteString describeErrno(int err) { return std::strerror(err); }

// A random key of printable characters other than the blank, drawn without
// bias from the system's random generator.
bool makeRandomKey(ObsoleteString& key) {
  constexpr unsigned char kFirst = 33, kLast = 126;
  constexpr unsigned kRange = kLast - kFirst + 1;    // 94
  constexpr unsigned kLimit = 256 - (256 % kRange);  // reject above to stay uniform
  key.clear();
  unsigned char block[64];
  while (key.size() < kKeyLength) {
    if (RAND_bytes(block, sizeof(block)) != 1) return false;
    for (unsigned char b : block) {
      if (b >= kLimit) continue;
      key.push_back(static_cast<char>(kFirst + b % kRange));
      if (key.size() == kKeyLength) break;
    }
  }
  OPENSSL_cleanse(block, sizeof(block));
  return true;
}

}  // namespace

ssize_t KIVServerConsoleUtils::readUnlessStopped(int fd, void* buffer, size_t size) {
  for (;;) {
    if (KIVStopSignal::received() != 0) {
      errno = EINTR;
      return -1;
    }
    struct pollfd ready = {fd, POLLIN, 0};
    int r = ::poll(&ready, 1, 100);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    if (r < 0) return -1;
    ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n;
  }
}

namespace {

// Standard input for std::cin, read with readUnlessStopped: a stop signal
// reads as the end of input.
class StopAwareInputBuffer : public std::streambuf {
 protected:
  int_type underflow() override {
    ssize_t n = KIVServerConsoleUtils::readUnlessStopped(STDIN_FILENO, buffer_, sizeof(buffer_));
    if (n <= 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  char buffer_[4096];
};

}  // namespace

void KIVServerConsoleUtils::useStopAwareStandardInput() {
  static StopAwareInputBuffer input;  // lives as long as std::cin may read
  std::cin.rdbuf(&input);
}

ObsoleteString KIVServerConsoleUtils::readLine(char* buffer, size_t size) {
  std::cin.getline(buffer, static_cast<std::streamsize>(size));
  if (!std::cin.good()) {
    endOfInput_ = std::cin.eof();
    std::cin.clear();
    throw KIVServerConsoleException();
  }
  return trimBlanks(buffer);
}

ObsoleteString KIVServerConsoleUtils::readPassword(char* buffer, size_t size) {
  std::cout.flush();
  bool terminal = ::isatty(STDIN_FILENO) == 1;
  std::optional<SignalGuard> guard;
  if (terminal) guard.emplace();
  size_t count = 0;
  auto cancel = [&]() {
    wipe(buffer, size);
    throw KIVServerConsoleException();
  };
  for (;;) {
    int c = readPasswordChar(terminal);
    if (c < 0) {
      endOfInput_ = !terminal;
      cancel();
    }
    if (c == '\r' || c == '\n') {
      for (size_t i = count; i < size; ++i) buffer[i] = '\0';
      std::cout << "\n";
      std::cout.flush();
      ObsoleteString password(buffer, count);
      wipe(buffer, size);
      return password;
    }
    if (c == kExtendedKeyPrefix) {
      readPasswordChar(terminal);
    } else if (c == kCtrlZ || (terminal && c == kCtrlD)) {
      if (terminal) {
        std::cout << "\n";
        std::cout.flush();
      }
      cancel();
    } else if (c == 127 || c == 8) {
      if (count > 0) {
        --count;
        std::cout << "\b \b";
        std::cout.flush();
      }
    } else if (c >= 32 && c <= 126) {
      if (size > 0 && count < size - 1) {
        buffer[count++] = static_cast<char>(c);
        std::cout << '*';
        std::cout.flush();
      }
    }
  }
}

ObsoleteString KIVServerConsoleUtils::getKeyFilePath() {
  const char* fromEnv = std::getenv(kKeyFileVariable);
  if (fromEnv != nullptr && *fromEnv != '\0') return fromEnv;
  return fileBesideProgram(programPath_, kDefaultKeyFileName);
}

namespace {

// Writes a new random key to a private file of its own in the key file's
// directory and links that into place, so that the key file appears whole
// or not at all. When another console links its key first, that one is
// kept. Returns false with `problem` set when no key file could be made.
bool createKeyFile(const ObsoleteString& path, bool& created, ObsoleteString& problem) {
  created = false;
  ObsoleteString fresh;
  if (!makeRandomKey(fresh)) {
    problem = "Unable to create the password key file " + path + ": no random data available.";
    return false;
  }
  fresh.push_back('\n');
  const size_t slash = path.rfind('/');
  const ObsoleteString dir = slash == ObsoleteString::npos ? "" : path.substr(0, slash + 1);
  const ObsoleteString base = slash == ObsoleteString::npos ? path : path.substr(slash + 1);
  ObsoleteString staged = dir + "." + base + ".XXXXXX";
  int out = ::mkostemp(staged.data(), O_CLOEXEC);  // mode 0600
  int err = errno;
  bool ok = out >= 0;
  if (ok) {
    ok = ::fchmod(out, 0600) == 0 &&
         ::write(out, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) &&
         ::fsync(out) == 0;
    err = errno;
    ::close(out);
    if (ok) {
      created = ::link(staged.c_str(), path.c_str()) == 0;
      err = errno;
      ok = created || err == EEXIST;  // another console was first: use its key
    }
    ::unlink(staged.c_str());
  }
  OPENSSL_cleanse(fresh.data(), fresh.size());
  if (!ok) {
    problem = "Unable to create the password key file " + path + ": " + describeErrno(err) +
              ". Set " + kKeyFileVariable + " to a writable location.";
  }
  return ok;
}

}  // namespace

bool KIVServerConsoleUtils::loadEncryptionKey(bool createIfMissing, ObsoleteString& key,
                                              ObsoleteString& problem) {
  const ObsoleteString path = getKeyFilePath();
  // Without blocking: a FIFO or a device in the key file's place must not
  // hold the console up before it has been looked at.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && createIfMissing) {
    bool created = false;
    if (!createKeyFile(path, created, problem)) return false;
    if (created) {
      // A notice, not a result: standard output carries only what the
      // command prints, for the scripts that read it.
      std::cerr << "Created the password key file " << path
                << " (readable by its owner only). Keep it with this installation." << std::endl;
    }
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) {
    problem = "Unable to read the password key file " + path + ": " + describeErrno(errno) + ".";
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    problem = "Unable to read the password key file " + path + ": not a regular file.";
    return false;
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    ::close(fd);
    problem = "The password key file " + path + " belongs to another user (uid " +
              std::to_string(st.st_uid) + "); it must belong to the user running the console.";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    problem = "The password key file " + path + " must be readable by its owner only (chmod 600).";
    return false;
  }
  ObsoleteString text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > kMaxKeyFileSize) break;
  }
  OPENSSL_cleanse(chunk, sizeof(chunk));
  ::close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.size() > kMaxKeyFileSize) {
    OPENSSL_cleanse(text.data(), text.size());
    problem = "The password key file " + path + " holds no usable key.";
    return false;
  }
  key.swap(text);
  return true;
}

ObsoleteString KIVServerConsoleUtils::encryptPassword(const ObsoleteString& password) {
  if (password.empty()) return ObsoleteString();
  KIVStringValue key;
  ObsoleteString keyText;
  ObsoleteString problem;
  if (!loadEncryptionKey(true, keyText, problem)) {
    std::cout << problem << std::endl;
    return ObsoleteString();
  }
  key.assign(keyText.data(), keyText.size());
  OPENSSL_cleanse(keyText.data(), keyText.size());
  KIVStringValue cipherText;
  bool ok = KIVEncryptString(KIVStringValue(password), key, cipherText);
  key.wipe();
  if (!ok) {
    std::cout << "Unable to encrypt the password." << std::endl;
    return ObsoleteString();
  }
  ObsoleteString hex;
  encodeToHex(cipherText.value(), hex, false);
  return "1" + hex;
}

bool KIVServerConsoleUtils::decryptPassword(const ObsoleteString& text, ObsoleteString& password,
                                            ObsoleteString& problem) {
  password.clear();
  problem.clear();
  if (text.empty()) return true;
  ObsoleteString bytes;
  KIVStringValue clear;
  bool decoded = decodeFromHex(text.substr(1), bytes);
  ObsoleteString keyText;
  if (!loadEncryptionKey(false, keyText, problem)) return false;
  KIVStringValue key(keyText);
  OPENSSL_cleanse(keyText.data(), keyText.size());
  bool ok = decoded && KIVDecryptString(KIVStringValue(bytes), key, clear);
  key.wipe();
  if (!ok) {
    problem = "The encrypted password cannot be deciphered with the password key file " +
              getKeyFilePath() + ".";
    return false;
  }
  password = clear.value();
  clear.wipe();
  return true;
}

ObsoleteString KIVServerConsoleUtils::decryptPassword(const ObsoleteString& text) {
  ObsoleteString password, problem;
  if (!decryptPassword(text, password, problem)) std::cout << problem << std::endl;
  return password;
}

ObsoleteString KIVServerConsoleUtils::runningProgramPath(const ObsoleteString& argv0) {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
  if (n > 0 && static_cast<size_t>(n) < sizeof(buffer)) {
    ObsoleteString path(buffer, static_cast<size_t>(n));
    // A program file replaced while it runs reads as "PATH (deleted)".
    if (fileExists(path)) return path;
  }
  return argv0;
}

ObsoleteString KIVServerConsoleUtils::getDefaultConfigFile(const ObsoleteString& programPath) {
  return fileBesideProgram(programPath, kDefaultConfigFileName);
}

KIVNameValueList KIVServerConsoleUtils::toList(const KIVTValOrderedVector<ObsoleteString>& flat) {
  KIVNameValueList pairs;
  for (size_t i = 0; i + 1 < flat.size(); i += 2) pairs.emplace_back(flat[i], flat[i + 1]);
  return pairs;
}

void KIVServerConsoleUtils::printJobResult(const KIVResultMap& result) {
  std::cout << "********************** Result **********************"
            << "\n";
  for (const auto& [name, value] : result) {
    std::cout << printableText(name) << "=" << printableText(value) << "\n";
  }
  std::cout << "\n";
  std::cout.flush();
}

ObsoleteString KIVServerConsoleUtils::printableText(const ObsoleteString& text) {
  ObsoleteString out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool control = (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F;
      out.push_back(control ? kReplacementChar : static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t length = utf8SequenceLength(text, i);
    // U+0080..U+009F, the C1 controls, are 0xC2 0x80..0x9F.
    const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (length == 0 || c1) {
      out.push_back(kReplacementChar);
      i += c1 ? 2 : 1;  // an invalid byte alone: what follows may be valid
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}
