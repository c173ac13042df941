// Secrets read from files, so that none needs to stand in argv or the
// settings file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.h"
#include "log/log.h"
#include "util/fd.h"
#include "util/fileinfo.h"
#include "util/syserror.h"

namespace quillet::config {
namespace {

// The bound of a secret file: a token or password is a line.
constexpr off_t kMaxSecretBytes = 64 * 1024;

// The text of the secret file at path, without its trailing newline;
// option names the setting in messages, which never hold the text.
Result<std::string> ReadSecretFile(const std::string& option, const std::string& path) {
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Error(option + ": " + util::PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return Error(option + ": " + util::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Error(option + ": " + util::NotRegularFileError(path, st.st_mode).message());
  }
  if (st.st_size > kMaxSecretBytes) {
    return Error(option + ": " + path + " is larger than " + std::to_string(kMaxSecretBytes) +
                 " bytes");
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    log::Warning(option + " " + path + " may be read by its group or others (mode " + mode +
                 "); make it readable by its owner only (chmod 600)");
  }
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(option + ": " + util::PathError("read", path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaxSecretBytes)) {
      return Error(option + ": " + path + " is larger than " + std::to_string(kMaxSecretBytes) +
                   " bytes");
    }
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) return Error(option + ": " + path + " is empty");
  return text;
}

}  // namespace

Error ReadSecretFiles(backends::Config* b) {
  struct Secret {
    const char* option;  // the file's setting
    const char* value;   // the setting it fills
    const std::string& file;
    std::string& target;
  };
  // The Redis backend takes its password from client-key.
  const bool redis = b->Backend == "redis";
  const Secret secrets[] = {
      {"auth-token-file", "auth-token", b->AuthTokenFile, b->AuthToken},
      {"password-file", redis ? "client-key" : "password", b->PasswordFile,
       redis ? b->ClientKey : b->Password},
      {"secret-id-file", "secret-id", b->SecretIDFile, b->SecretID},
  };
  for (const Secret& s : secrets) {
    if (s.file.empty()) continue;
    if (!s.target.empty()) {
      return Error(std::string(s.option) + " and " + s.value +
                   " are both given; give the secret one way");
    }
    auto text = ReadSecretFile(s.option, s.file);
    if (!text.ok()) return text.error();
    s.target = std::move(*text);
  }
  return Error();
}

}  // namespace quillet::config
