/*
 * Hashes and writes pieces in the caller's thread or, from the first large piece on, through a
 * bounded queue that drain empties. One condition variable then serves both directions: room for
 * Write, and work or the end for drain. Joining the thread hands the digest and any error back to
 * the caller.
 */
#include "resource/template/stage_writer.h"

#include <cerrno>
#include <utility>

#include "util/fd.h"
#include "util/syserror.h"

namespace quillet::resource::template_ {

StageWriter::StageWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

StageWriter::~StageWriter() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    finishing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool StageWriter::put(std::string_view piece) {
  md5_.Update(piece);
  if (blank_) blank_ = piece.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
  if (util::WriteAll(fd_, piece)) return true;
  error_ = Error(util::PathError("write", path_, errno));
  return false;
}

Error StageWriter::Write(std::string_view piece) {
  if (!thread_.joinable()) {
    if (!error_.ok()) return error_;
    if (piece.size() < kOwnThreadFrom) {
      put(piece);
      return error_;
    }
    thread_ = std::thread(&StageWriter::drain, this);
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return queue_.size() < kQueuedPieces || failed_; });
  if (failed_) return error_;
  // Copied, because the piece is written later, when the caller's view may be gone.
  queue_.emplace_back(piece);
  lock.unlock();
  cv_.notify_all();
  return Error::None();
}

void StageWriter::drain() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return !queue_.empty() || finishing_; });
    // An empty queue is required, so pieces still waiting when finishing_ is set are written
    // first.
    if (queue_.empty()) return;  // finishing, and everything is written
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked during the write so that the render can queue more pieces meanwhile.
    lock.unlock();
    cv_.notify_all();  // room for the next piece
    const bool written = put(piece);
    lock.lock();
    if (!written) {
      failed_ = true;
      queue_.clear();  // what follows a failed piece is not written
      cv_.notify_all();
      return;
    }
  }
}

Result<std::string> StageWriter::Finish() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      finishing_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // No lock is needed: the join has made the thread's last changes visible here.
  if (!error_.ok()) return error_;
  return md5_.HexDigest();
}

}  // namespace quillet::resource::template_
