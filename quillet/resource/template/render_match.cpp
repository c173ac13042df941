/*
 * Compares a rendering, piece by piece, with the bytes of an open destination file. Open comes
 * first and fixes the size, owner and mode used from then on. Write moves through the piece and
 * the read buffer together, calling fill when the buffer is used up, and Same finally checks that
 * the file has no tail left.
 */
#include "resource/template/render_match.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillet::resource::template_ {
namespace {

// On the heap, not the stack: see util/fileinfo.cpp.
constexpr size_t kChunk = 65536;

}  // namespace

const Error& RenderMatch::kDiffers() {
  static const auto* const kError = new Error("rendering differs from the destination");
  return *kError;
}

bool RenderMatch::Open(const std::string& dest, uid_t uid, gid_t gid, mode_t mode) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  fd_.reset(::open(dest.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd_) return false;
  // The checks go through the open descriptor, so they describe the very file that is read later,
  // even if the path is replaced meanwhile.
  if (::fstat(fd_.get(), &st_) != 0 || !S_ISREG(st_.st_mode) || st_.st_uid != uid ||
      st_.st_gid != gid || (st_.st_mode & 07777) != mode) {
    fd_.reset(-1);
    return false;
  }
  return true;
}

bool RenderMatch::fill() {
  if (!buf_) buf_.reset(new char[kChunk]);
  while (true) {
    const ssize_t n = ::read(fd_.get(), buf_.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bufLen_ = static_cast<size_t>(n);
    bufPos_ = 0;
    return true;
  }
}

Error RenderMatch::Write(std::string_view piece) {
  if (differs_) return kDiffers();
  // Lengths alone settle this case: with 3 bytes matched of a 3-byte file, a piece of 1 gives 4 >
  // 3, and nothing is read or hashed.
  if (matched_ + piece.size() > static_cast<uint64_t>(st_.st_size)) {
    differs_ = true;
    return kDiffers();
  }
  md5_.Update(piece);
  if (blank_) blank_ = piece.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
  while (!piece.empty()) {
    // No bytes here means the file ended before the size that Open saw.
    if (bufPos_ == bufLen_ && !fill()) {
      differs_ = true;
      return kDiffers();
    }
    const size_t n = std::min(piece.size(), bufLen_ - bufPos_);
    if (std::memcmp(piece.data(), buf_.get() + bufPos_, n) != 0) {
      differs_ = true;
      return kDiffers();
    }
    bufPos_ += n;
    matched_ += n;
    piece.remove_prefix(n);
  }
  return Error::None();
}

bool RenderMatch::Same() {
  if (differs_ || !fd_) return false;
  // The whole of the destination: nothing left in the buffer or the file.
  if (bufPos_ != bufLen_ || fill()) differs_ = true;
  return !differs_;
}

util::FileInfo RenderMatch::Info() {
  util::FileInfo info;
  info.Uid = st_.st_uid;
  info.Gid = st_.st_gid;
  info.Mode = util::GoFileMode(st_.st_mode);
  info.Md5 = md5_.HexDigest();
  return info;
}

}  // namespace quillet::resource::template_
