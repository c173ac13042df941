#include "resource/template/stage_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "util/fd.h"
#include "util/fileinfo.h"

namespace quillet::resource::template_ {
namespace {

// Text of n bytes that differs from piece to piece, so that a piece written
// twice, dropped or out of order shows.
std::string Text(size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + ",";
  s.resize(n);
  return s;
}

// The pieces the engine hands on for a rendering of text: 64 KiB at a time
// while more follows, then the rest.
std::vector<std::string_view> Pieces(std::string_view text, size_t size = 64 * 1024) {
  std::vector<std::string_view> out;
  while (text.size() > size) {
    out.push_back(text.substr(0, size));
    text.remove_prefix(size);
  }
  if (!text.empty()) out.push_back(text);
  return out;
}

TEST(StageWriterTest, WritesEveryPieceInOrderWithTheirDigest) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    size_t size;
    size_t piece;
  } cases[] = {
      {"nothing", 0, 64 * 1024},
      {"a small file, at once", 100, 64 * 1024},
      {"just below the writer's own thread", StageWriter::kOwnThreadFrom - 1, 64 * 1024},
      {"one full piece", 64 * 1024, 64 * 1024},
      {"one piece and a little", 64 * 1024 + 1, 64 * 1024},
      {"more pieces than wait at once", 1 << 20, 64 * 1024},
      {"large pieces", 3 << 20, 1 << 20},
      {"small pieces after a large first one", 200 * 1024, 70 * 1024},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Join("stage");
    util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd) << c.name;
    const std::string text = Text(c.size);
    StageWriter out(fd.get(), path);
    for (std::string_view piece : Pieces(text, c.piece)) ASSERT_TRUE(out.Write(piece).ok());
    auto md5 = out.Finish();
    ASSERT_TRUE(md5.ok()) << c.name << ": " << md5.error().message();
    EXPECT_EQ(*md5, util::Md5Hex(text)) << c.name;
    EXPECT_EQ(testsupport::ReadFile(path), text) << c.name;
  }
}

// A file that cannot be written: the error names the file, whether the
// pieces were written at once or by the writer's own thread, and no later
// piece is taken.
TEST(StageWriterTest, AFailedWriteIsTheAnswer) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("stage");
  testsupport::WriteFile(path, "");
  const std::string want = "write " + path + ": bad file descriptor";
  for (size_t size : {size_t{100}, size_t{1} << 20}) {
    util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const std::string text = Text(size);
    StageWriter out(fd.get(), path);
    Error failed;
    for (std::string_view piece : Pieces(text)) {
      failed = out.Write(piece);
      if (!failed.ok()) break;
    }
    if (size < StageWriter::kOwnThreadFrom) {
      EXPECT_EQ(failed.message(), want);
    }
    auto md5 = out.Finish();
    ASSERT_FALSE(md5.ok()) << size;
    EXPECT_EQ(md5.error().message(), want);
    EXPECT_EQ(out.Write("more").message(), want);
  }
}

// Destroyed without Finish (the render failed): the writer's own thread is
// waited for, and the file can go.
TEST(StageWriterTest, GoesWithoutFinish) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("stage");
  util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  const std::string text = Text(1 << 20);
  {
    StageWriter out(fd.get(), path);
    for (std::string_view piece : Pieces(text)) ASSERT_TRUE(out.Write(piece).ok());
  }
  EXPECT_EQ(testsupport::ReadFile(path), text);
}

}  // namespace
}  // namespace quillet::resource::template_
