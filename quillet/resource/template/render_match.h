// Whether a rendering is byte for byte the file at its destination, found
// while it is rendered and before any staged file exists.
//
// The rendering's pieces are compared with the destination's bytes as they
// come, and hashed (MD5) on the way; the first piece that differs, or one
// that would make the rendering longer than the destination, ends the
// comparison (Write returns RenderMatch::kDiffers, which ends the engine's
// execution). A pass that finds the destination in sync so reads the
// destination once, takes one MD5 and writes nothing.
//
// Used by one thread; the destination is open from Open to destruction.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/fd.h"
#include "util/fileinfo.h"
#include "util/result.h"

namespace quillet::resource::template_ {

class RenderMatch {
 public:
  // The error Write returns once the rendering differs.
  static const Error& kDiffers();

  // Opens dest for the comparison. False when it cannot be compared so:
  // it does not exist, cannot be read, is no regular file, or has not
  // the owner uid, group gid and permission bits mode (as the syscalls
  // take them) that a staged file would get.
  bool Open(const std::string& dest, uid_t uid, gid_t gid, mode_t mode);

  Error Write(std::string_view piece);
  // After an execution that ended without error: whether the rendering is
  // the destination, whole.
  bool Same();
  // Whether a piece was found to differ (Write returned kDiffers).
  bool differs() const { return differs_; }

  // After Same() is true: the rendering's status as a staged file would
  // have it, its size, and whether it is only white space (as StageWriter).
  util::FileInfo Info();
  uint64_t bytes() const { return matched_; }
  bool blank() const { return blank_; }

 private:
  // Reads on from the destination into buf_; false at its end or a failure.
  bool fill();

  util::Fd fd_;
  struct stat st_ {};
  util::Md5Stream md5_;
  std::unique_ptr<char[]> buf_;
  size_t bufLen_ = 0;     // bytes in buf_
  size_t bufPos_ = 0;     // of which compared
  uint64_t matched_ = 0;  // bytes of the rendering found equal so far
  bool differs_ = false;
  bool blank_ = true;
};

}  // namespace quillet::resource::template_
