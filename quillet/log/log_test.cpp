#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace quillet::log {
namespace {

TEST(LogTest, LineLayout) {
  SetTag("/usr/bin/quillet");
  std::string line = FormatLine(kWarning, "hello %s\n");
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  std::string tail = std::string(" ") + host + " /usr/bin/quillet[" + std::to_string(getpid()) +
                     "]: WARNING hello %s\n\n";
  ASSERT_GT(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  EXPECT_TRUE(testing::internal::RE::PartialMatch(
      line, R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2}) )"))
      << line;
}

TEST(LogTest, LevelNames) {
  const char* names[] = {"PANIC", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(LevelName(i), names[i]);
  EXPECT_EQ(LevelName(7), "UNKNOWN");
  EXPECT_EQ(LevelName(-1), "UNKNOWN");
}

TEST(LogTest, SetLevelFilters) {
  struct Case {
    const char* name;
    int level;
  } cases[] = {{"panic", 0}, {"FATAL", 1}, {"Error", 2}, {"WARN", 3},
               {"warning", 3}, {"info", 4}, {"debug", 5}, {"trace", 6}};
  for (const auto& c : cases) {
    SetLevel(c.name);
    EXPECT_EQ(CurrentLevel(), c.level) << c.name;
  }
  SetLevel("warn");
  EXPECT_FALSE(Enabled(kInfo));
  EXPECT_TRUE(Enabled(kWarning));
  SetLevel("info");
}

TEST(LogDeathTest, InvalidLevelIsFatal) {
  EXPECT_EXIT(SetLevel("verbose"), testing::ExitedWithCode(1),
              "FATAL not a valid level: \"verbose\"\n");
}

TEST(LogDeathTest, FatalExitsEvenWhenFiltered) {
  EXPECT_EXIT(
      {
        SetLevel("panic");
        Fatal("gone");
      },
      testing::ExitedWithCode(1), "^$");
}

TEST(LogDeathTest, ZoneSuffix) {
  EXPECT_EXIT(
      {
        setenv("TZ", "UTC", 1);
        tzset();
        Info("utc");
        setenv("TZ", "XST-5:30", 1);
        tzset();
        Info("offset");
        exit(0);
      },
      testing::ExitedWithCode(0), "T[0-9:]{8}Z .*INFO utc\n.*T[0-9:]{8}\\+05:30 .*INFO offset\n");
}

}  // namespace
}  // namespace quillet::log
