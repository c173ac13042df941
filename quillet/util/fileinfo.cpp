#include "util/fileinfo.h"

#include <fcntl.h>
// The digest functions of OpenSSL's MD5 itself, not its EVP interface:
// the first EVP digest of a process loads OpenSSL's configuration and
// providers, a millisecond at every start, for a digest that needs neither.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "util/fd.h"
#include "util/syserror.h"

namespace quillet::util {

uint32_t GoFileMode(mode_t m) {
  uint32_t mode = m & kModePerm;
  switch (m & S_IFMT) {
    case S_IFBLK:
      mode |= kModeDevice;
      break;
    case S_IFCHR:
      mode |= kModeDevice | kModeCharDevice;
      break;
    case S_IFDIR:
      mode |= kModeDir;
      break;
    case S_IFIFO:
      mode |= kModeNamedPipe;
      break;
    case S_IFLNK:
      mode |= kModeSymlink;
      break;
    case S_IFSOCK:
      mode |= kModeSocket;
      break;
    default:
      break;
  }
  if (m & S_ISUID) mode |= kModeSetuid;
  if (m & S_ISGID) mode |= kModeSetgid;
  if (m & S_ISVTX) mode |= kModeSticky;
  return mode;
}

mode_t SyscallMode(uint32_t mode) {
  mode_t m = mode & kModePerm;
  if (mode & kModeSetuid) m |= S_ISUID;
  if (mode & kModeSetgid) m |= S_ISGID;
  if (mode & kModeSticky) m |= S_ISVTX;
  return m;
}

std::string ModeString(uint32_t mode) {
  static constexpr char kTypeLetters[] = "dalTLDpSugct?";
  std::string out;
  for (int i = 0; i < 13; ++i) {
    if (mode & (1u << (31 - i))) out += kTypeLetters[i];
  }
  if (out.empty()) out.push_back('-');
  static constexpr char kPerm[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    out += (mode & (1u << (8 - i))) ? kPerm[i] : '-';
  }
  return out;
}

bool IsFileExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Result<bool> IsDirectory(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error(PathError("stat", path, errno));
  return S_ISDIR(st.st_mode);
}

std::string Md5Hex(std::string_view data) {
  Md5Stream md5;
  md5.Update(data);
  return md5.HexDigest();
}

Md5Stream::Md5Stream() : ctx_(std::make_unique<MD5_CTX>()) { MD5_Init(ctx_.get()); }
Md5Stream::~Md5Stream() = default;

void Md5Stream::Update(std::string_view data) { MD5_Update(ctx_.get(), data.data(), data.size()); }

std::string Md5Stream::HexDigest() {
  unsigned char digest[MD5_DIGEST_LENGTH];
  const unsigned int len = MD5_DIGEST_LENGTH;
  MD5_Final(digest, ctx_.get());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

Error NotRegularFileError(const std::string& path, mode_t st_mode) {
  const char* kind = S_ISFIFO(st_mode)   ? "a FIFO"
                     : S_ISDIR(st_mode)  ? "a directory"
                     : S_ISSOCK(st_mode) ? "a socket"
                     : S_ISCHR(st_mode)  ? "a character device"
                     : S_ISBLK(st_mode)  ? "a block device"
                                         : "of an unknown kind";
  return Error(path + " is not a regular file but " + kind);
}

Error RefuseSpecialFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return Error(PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return NotRegularFileError(path, st.st_mode);
  return Error();
}

Result<FileInfo> FileStat(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer, for good.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Error("File not found");
    return Error(PathError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error(PathError("stat", path, errno));
  // A directory fails at the read, as it always has.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return NotRegularFileError(path, st.st_mode);
  FileInfo info;
  info.Uid = st.st_uid;
  info.Gid = st.st_gid;
  info.Mode = GoFileMode(st.st_mode);

  Md5Stream md5;
  // On the heap: many long-lived threads compare files, and a buffer this
  // size on the stack would keep its pages resident on every one of them.
  constexpr size_t kChunk = 65536;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  while (true) {
    ssize_t n = ::read(fd.get(), buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(PathError("read", path, errno));
    }
    if (n == 0) break;
    md5.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  info.Md5 = md5.HexDigest();
  return info;
}

Result<std::string> EvalSymlinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Error(PathError("lstat", path, errno));
  return std::string(buf);
}

}  // namespace quillet::util
