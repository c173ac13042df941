// Writes a rendering to its staged file and takes its MD5 on the way.
//
// The template engine hands its output on in pieces (about 64 KiB each while
// more follows, then the rest). A small rendering, one piece shorter than
// kOwnThreadFrom, is hashed and written at once by the caller. A large one
// is hashed and written by a thread of the writer's own while the engine
// renders the next pieces, so that the two share the work of a large file
// instead of taking turns; at most kQueuedPieces pieces wait for it.
//
// Whether the rendering is only white space is noted on the way too, for
// the output guards.
//
// Write may fail with the error of an earlier piece's write (the engine
// then stops); Finish waits until every piece is written and gives the hex
// MD5 of them all, or the first write error ("write <path>: <reason>").
// Used by one thread, the render's; the destructor waits for the writer's
// own thread, so the file may be removed once Finish or the destructor has
// returned.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/fileinfo.h"
#include "util/result.h"

namespace quillet::resource::template_ {

class StageWriter {
 public:
  static constexpr size_t kOwnThreadFrom = 64 * 1024;
  static constexpr size_t kQueuedPieces = 4;

  // fd is the staged file, open for writing; path names it in errors. The
  // descriptor stays the caller's.
  StageWriter(int fd, std::string path);
  ~StageWriter();
  StageWriter(const StageWriter&) = delete;
  StageWriter& operator=(const StageWriter&) = delete;

  Error Write(std::string_view piece);
  Result<std::string> Finish();
  // After Finish: whether every byte written was white space (space, tab,
  // newline, carriage return, vertical tab, form feed); true for none.
  bool blank() const { return blank_; }

 private:
  // Hashes and writes one piece; false, with error_ set, when the write fails.
  bool put(std::string_view piece);
  void drain();  // the writer's own thread

  const int fd_;
  const std::string path_;
  util::Md5Stream md5_;  // the render's thread until thread_ starts, then thread_'s
  bool blank_ = true;    // likewise
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool finishing_ = false;         // guarded by mu_: no piece follows
  bool failed_ = false;            // guarded by mu_ once thread_ runs
  Error error_;                    // the first write error; set before failed_
  std::thread thread_;
};

}  // namespace quillet::resource::template_
