#include "util/fileinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "process.h"
#include "util/floatfmt.h"
#include "util/syserror.h"

namespace quillet::util {
namespace {

TEST(FileMode, GoLayoutPrintingAndChmodBits) {
  struct Case {
    mode_t st_mode;
    const char* text;
    mode_t chmod_bits;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--", 0644},   {S_IFREG | 04755, "urwxr-xr-x", 04755},
      {S_IFREG | 02750, "grwxr-x---", 02750}, {S_IFDIR | 01777, "dtrwxrwxrwx", 01777},
      {S_IFLNK | 0777, "Lrwxrwxrwx", 0777},   {S_IFCHR | 0620, "Dcrw--w----", 0620},
      {S_IFIFO | 0600, "prw-------", 0600},
  };
  for (const auto& c : cases) {
    uint32_t mode = GoFileMode(c.st_mode);
    EXPECT_EQ(ModeString(mode), c.text);
    EXPECT_EQ(SyscallMode(mode), c.chmod_bits) << c.text;
  }
  // A plain number such as 04755 from a mode text keeps only its
  // permission bits: Go's set-user-ID bit lives elsewhere.
  EXPECT_EQ(SyscallMode(04755), 0755u);
}

TEST(FormatFloatPlain, ShortestDigitsWithoutExponent) {
  struct Case {
    double f;
    const char* want;
  } cases[] = {
      {0, "0"},
      {8080, "8080"},
      {1.5, "1.5"},
      {2.50, "2.5"},
      {1e6, "1000000"},
      {1e21, "1000000000000000000000"},
      {0.001, "0.001"},
      {-0.000001, "-0.000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12345678901234567890.0, "12345678901234567000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatPlain(c.f), c.want) << c.f;
  }
  EXPECT_EQ(FormatFloatPlain(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(FormatFloatPlain(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloatPlain(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatFloatPlain(std::nan("")), "NaN");
}

TEST(Md5Hex, KnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

// Descriptors open in this process.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(FileReaders, ResultsAndNoDescriptorLeftOpen) {
  testsupport::TempDir dir;
  const std::string file = dir.Join("f"), missing = dir.Join("missing"), fifo = dir.Join("p");
  testsupport::WriteFile(file, "abc");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto stat = [](const std::string& path) -> std::string {
    auto info = FileStat(path);
    return info.ok() ? info->Md5 : info.error().message();
  };
  auto read = [](const std::string& path) -> std::string {
    auto text = ReadWholeFile(path);
    return text.ok() ? *text : text.error().message();
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> call;
    std::string path;
    std::string want;  // the MD5 or the text read, or the error
  } cases[] = {
      {"FileStat of a file", stat, file, Md5Hex("abc")},
      // Opened, then failing to read.
      {"FileStat of a directory", stat, dir.path(), "read " + dir.path() + ": is a directory"},
      {"FileStat of a missing file", stat, missing, "File not found"},
      // Refused at once, not waited on.
      {"FileStat of a FIFO", stat, fifo, fifo + " is not a regular file but a FIFO"},
      {"ReadWholeFile of a file", read, file, "abc"},
      {"ReadWholeFile of a directory", read, dir.path(), "read " + dir.path() + ": is a directory"},
      {"ReadWholeFile of a missing file", read, missing,
       "open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    const size_t before = OpenDescriptors();
    EXPECT_EQ(c.call(c.path), c.want) << c.name;
    EXPECT_EQ(OpenDescriptors(), before) << c.name;
  }
}

}  // namespace
}  // namespace quillet::util
