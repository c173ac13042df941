// An owned file descriptor: closed when its owner goes away, on every path.
//
// Move-only. Closing ignores close(2)'s answer and is never retried: on
// Linux the descriptor is gone even when close reports EINTR, and a retry
// could close a descriptor another thread has opened meanwhile. Closing
// leaves errno as it was, so an Fd going out of scope never disturbs the
// error a caller is about to report.
//
// Not for code between fork and exec: that code closes and duplicates raw
// descriptors itself.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace quillet::util {

class Fd {
 public:
  Fd() noexcept = default;
  // Takes fd over; a negative fd (a failed open's answer) owns nothing.
  explicit Fd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // The descriptor, still owned; -1 when there is none.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it; the caller owns it now.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and takes fd over instead.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0 && old != fd_) {
      const int saved = errno;
      ::close(old);
      errno = saved;
    }
  }

 private:
  int fd_ = -1;
};

// Writes all of data to the file fd, retrying short and interrupted writes;
// false, with errno set, when a write fails.
inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace quillet::util
