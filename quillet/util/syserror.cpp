#include "util/syserror.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/fd.h"

namespace quillet::util {

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string PathError(std::string_view op, std::string_view path, int err) {
  return std::string(op) + " " + std::string(path) + ": " + ErrnoText(err);
}

bool ReadWholeFile(const std::string& path, std::string* out, std::string* error) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    *error = PathError("open", path, errno);
    return false;
  }
  out->clear();
  // Read straight into the string: a large buffer on the stack would make
  // every calling thread keep those stack pages resident.
  constexpr size_t kChunk = 16384;
  while (true) {
    size_t have = out->size();
    out->resize(have + kChunk);
    ssize_t n = ::read(fd.get(), out->data() + have, kChunk);
    int err = errno;
    out->resize(have + static_cast<size_t>(n > 0 ? n : 0));
    if (n < 0) {
      if (err == EINTR) continue;
      *error = PathError("read", path, err);
      return false;
    }
    if (n == 0) break;
  }
  return true;
}

}  // namespace quillet::util
