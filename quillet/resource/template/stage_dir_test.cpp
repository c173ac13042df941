/*
 * Runs the staging helpers against real files in temporary directories, and the decimal mode
 * warning over a table of texts. Messages are compared whole, so a change of wording in the
 * helpers must be made here too. The last test covers NoteValuesRead, which remembers earlier
 * calls, so the order of its lines matters.
 */
#include "resource/template/stage_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "process.h"
#include "resource/template/no_values.h"

namespace quillet::resource::template_ {
namespace {

TEST(DecimalModeWarning, OnlyDigitsThatReadAsOctal) {
  struct Case {
    const char* mode;
    const char* want;
  };
  // 755 is 1*512 + 3*64 + 6*8 + 3, hence 01363; the letters in brackets show only the last three
  // octal digits, 363.
  for (const Case& c : std::vector<Case>{
           {"644", "mode \"644\" is decimal 644 = 01204 (-w----r--); write \"0644\" for rw-r--r--"},
           {"755", "mode \"755\" is decimal 755 = 01363 (-wxrw--wx); write \"0755\" for rwxr-xr-x"},
           {"600", "mode \"600\" is decimal 600 = 01130 (--x-wx---); write \"0600\" for rw-------"},
           {"1777",
            "mode \"1777\" is decimal 1777 = 03361 (-wxrw---x); write \"01777\" for rwxrwxrwx"},
           {"0644", ""},   // octal already
           {"0o644", ""},  // likewise
           {"420", ""},    // 420 = 0644, written in decimal on purpose: -w- is no owner's mode
           {"640", "mode \"640\" is decimal 640 = 01200 (-w-------); write \"0640\" for rw-r-----"},
           {"623", ""},  // -w- and -wx: not a plausible mode
           {"488", ""},  // not an octal number
           {"64", ""},   // too short to be a mode
           {"", ""},
       }) {
    EXPECT_EQ(DecimalModeWarning(c.mode), c.want) << c.mode;
  }
}

TEST(StageError, NamesTheDestinationAndItsDirectoryFirst) {
  testsupport::TempDir dir;
  // A regular file in a directory's place sets up the ENOTDIR case below.
  testsupport::WriteFile(dir.Join("file"), "x");
  EXPECT_EQ(StageError(dir.Join("missing/app.conf"), "open ...: no such file or directory", ENOENT)
                .message(),
            "cannot stage " + dir.Join("missing/app.conf") + ": directory " + dir.Join("missing") +
                " does not exist");
  EXPECT_EQ(StageError(dir.Join("file/app.conf"), "open ...: not a directory", ENOTDIR).message(),
            "cannot stage " + dir.Join("file/app.conf") + ": " + dir.Join("file") +
                " is not a directory");
  // ENOSPC does not point at the path, so the directory is not probed and the cause is passed on.
  EXPECT_EQ(StageError(dir.Join("app.conf"), "write x: no space left on device", ENOSPC).message(),
            "cannot stage " + dir.Join("app.conf") + " in " + dir.path() +
                ": write x: no space left on device");
}

TEST(MakeDestDirs, CreatesEveryMissingParentWithTheMode) {
  testsupport::TempDir dir;
  // This umask would cut 0755 to 0700 if the mode came from mkdir alone.
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(MakeDestDirs(dir.Join("a/b/c"), 0755).ok());
  ::umask(old_mask);
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.Join(sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << sub;
  }
  // What exists stays as it is.
  ::chmod(dir.Join("a").c_str(), 0700);
  // a/b exists, so the call returns at its first stat and does not reach its parent.
  ASSERT_TRUE(MakeDestDirs(dir.Join("a/b"), 0755).ok());
  struct stat st;
  ASSERT_EQ(::stat(dir.Join("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  testsupport::WriteFile(dir.Join("file"), "x");
  // Looking up a name below a regular file fails with ENOTDIR, not ENOENT, so mkdir is not tried.
  EXPECT_FALSE(MakeDestDirs(dir.Join("file/sub"), 0755).ok());
}

TEST(NoteValuesRead, WarnsOnceUntilValuesCameInBetween) {
  const std::vector<std::string> keys = {"/a", "/b"};
  EXPECT_TRUE(NoteValuesRead("r.toml", "/p", keys, 0));
  EXPECT_FALSE(NoteValuesRead("r.toml", "/p", keys, 0));
  EXPECT_TRUE(NoteValuesRead("other.toml", "/p", keys, 0));
  // A count above zero gives no warning and resets the memory, so the next call with 0 warns
  // again.
  EXPECT_FALSE(NoteValuesRead("r.toml", "/p", keys, 2));
  EXPECT_TRUE(NoteValuesRead("r.toml", "/p", keys, 0));
}

}  // namespace
}  // namespace quillet::resource::template_
