// File-status helpers of the daemon: existence and directory tests, the
// status that decides whether a managed file is in sync (owner, group, mode
// and MD5 digest), and Go-style file modes.
//
// File modes are kept in Go's os.FileMode layout (permission bits in the low
// nine bits, type and special bits high up) because that is the form the
// daemon compares, prints and applies. All functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

struct MD5state_st;  // OpenSSL's MD5_CTX

namespace quillet::util {

// Bits of Go's os.FileMode.
inline constexpr uint32_t kModeDir = 1u << 31;
inline constexpr uint32_t kModeSymlink = 1u << 27;
inline constexpr uint32_t kModeDevice = 1u << 26;
inline constexpr uint32_t kModeNamedPipe = 1u << 25;
inline constexpr uint32_t kModeSocket = 1u << 24;
inline constexpr uint32_t kModeSetuid = 1u << 23;
inline constexpr uint32_t kModeSetgid = 1u << 22;
inline constexpr uint32_t kModeCharDevice = 1u << 21;
inline constexpr uint32_t kModeSticky = 1u << 20;
inline constexpr uint32_t kModePerm = 0777;

// st_mode -> Go file mode.
uint32_t GoFileMode(mode_t st_mode);
// Go file mode -> the bits chmod(2) takes: permission bits plus set-user-ID,
// set-group-ID and sticky when the Go bits say so. Other bits (a plain 04000
// included) are dropped.
mode_t SyscallMode(uint32_t mode);
// Go's FileMode.String(): "-rw-r--r--", "drwxr-xr-x", "urwxr-xr-x".
std::string ModeString(uint32_t mode);

// False only when the status cannot be read because the path does not exist
// (symbolic links are followed); any other outcome counts as existing.
bool IsFileExist(const std::string& path);
// Whether path (following symbolic links) is a directory; a failed status
// read is returned as "stat <path>: <reason>".
Result<bool> IsDirectory(const std::string& path);

// The status a managed file is compared by.
struct FileInfo {
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  uint32_t Mode = 0;  // Go file mode
  std::string Md5;    // 32 lower-case hex digits
};

// Owner, group, mode and MD5 of the whole content. A missing file fails with
// "File not found"; a FIFO, socket or device (a symbolic link is followed)
// fails with NotRegularFileError, without waiting on it: the file is opened
// without blocking and its status read before a byte is.
Result<FileInfo> FileStat(const std::string& path);

// "<path> is not a regular file but a FIFO" (a directory, a socket, a
// character device, a block device), for st_mode.
Error NotRegularFileError(const std::string& path, mode_t st_mode);
// NotRegularFileError when path (following symbolic links) is a FIFO, a
// socket or a device, which a read or write could wait on for good; nothing
// when it is missing, a regular file or a directory. A failed status read
// is returned as "stat <path>: <reason>". Nothing is opened.
Error RefuseSpecialFile(const std::string& path);

// MD5 of data as 32 lower-case hex digits.
std::string Md5Hex(std::string_view data);

// The same digest over data given in pieces.
class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;

  void Update(std::string_view data);
  // The digest of everything given so far; the stream is spent after it.
  std::string HexDigest();

 private:
  std::unique_ptr<::MD5state_st> ctx_;
};

// Resolves every symbolic link of path (Go's filepath.EvalSymlinks). The
// result is absolute when path is.
Result<std::string> EvalSymlinks(const std::string& path);

}  // namespace quillet::util
