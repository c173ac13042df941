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

Result<std::string> ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error(PathError("open", path, errno));
  std::string text;
  std::string* out = &text;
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
      return Error(PathError("read", path, err));
    }
    if (n == 0) break;
  }
  return text;
}

}  // namespace quillet::util
