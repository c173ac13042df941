#include "util/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

namespace quillet::util {
namespace {

// A pipe whose write end is handed to the code under test; the read end
// tells whether that write end has been closed, without blocking.
struct Pipe {
  int read = -1;
  int write = -1;

  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (!WriteEndClosed()) ::close(write);
    ::close(read);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // End of file on the read end: every copy of the write end is closed.
  bool WriteEndClosed() const {
    char c;
    return ::read(read, &c, 1) == 0;
  }
};

TEST(Fd, ClosesExactlyWhenOwnershipEnds) {
  struct Case {
    const char* name;
    // Does something with an Fd that owns the write end; may park an owner
    // in kept, which outlives the check.
    std::function<void(int fd, std::optional<Fd>& kept)> act;
    bool closed;
  } cases[] = {
      {"goes out of scope", [](int fd, auto&) { Fd owner(fd); }, true},
      {"reset", [](int fd, auto& kept) { kept.emplace(fd).reset(); }, true},
      {"reset to another descriptor",
       [](int fd, auto& kept) { kept.emplace(fd).reset(::dup(STDERR_FILENO)); }, true},
      {"reset to the descriptor it holds", [](int fd, auto& kept) { kept.emplace(fd).reset(fd); },
       false},
      {"released",
       [](int fd, auto&) {
         Fd owner(fd);
         EXPECT_EQ(owner.release(), fd);
         EXPECT_FALSE(owner);
       },
       false},
      {"moved into an owner that lives on",
       [](int fd, auto& kept) {
         Fd owner(fd);
         kept.emplace(std::move(owner));
       },
       false},
      {"move-assigned into an owner that lives on",
       [](int fd, auto& kept) {
         Fd owner(fd);
         kept.emplace() = std::move(owner);
       },
       false},
      {"moved into an owner that ends",
       [](int fd, auto&) {
         Fd owner(fd);
         Fd next(std::move(owner));
       },
       true},
      {"replaced by move assignment",
       [](int fd, auto&) {
         Fd owner(fd);
         owner = Fd();
         EXPECT_FALSE(owner);
       },
       true},
      {"assigned to itself",
       [](int fd, auto& kept) {
         Fd& owner = kept.emplace(fd);
         Fd& alias = owner;
         owner = std::move(alias);
         EXPECT_EQ(owner.get(), fd);
       },
       false},
  };
  for (auto& c : cases) {
    Pipe pipe;
    ASSERT_GE(pipe.write, 0);
    std::optional<Fd> kept;
    c.act(pipe.write, kept);
    EXPECT_EQ(pipe.WriteEndClosed(), c.closed) << c.name;
    // The pipe closes its own ends.
    if (kept && kept->get() == pipe.write) (void)kept->release();
  }
}

TEST(Fd, NegativeDescriptorsOwnNothing) {
  Fd none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.get(), -1);
  // A failed open's answer, whatever its value, is no descriptor.
  Fd failed(-2);
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.get(), -1);
  EXPECT_EQ(failed.release(), -1);
}

TEST(Fd, ClosingKeepsErrno) {
  // The error a caller is about to report survives the descriptor's end,
  // even when close itself fails.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  errno = ENOENT;
  {
    Fd open(fds[0]);
    Fd stale(fds[1]);  // closed already: close fails with EBADF
  }
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace quillet::util
