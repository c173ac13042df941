#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace quillet::log {
namespace {

TEST(LogTest, LineLayout) {
  SetTag("/usr/bin/quillet");
  std::string line = FormatLine(kWarning, "hello %s");
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  std::string tail = std::string(" ") + host + " /usr/bin/quillet[" + std::to_string(getpid()) +
                     "]: WARNING hello %s\n";
  ASSERT_GT(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  EXPECT_TRUE(testing::internal::RE::PartialMatch(
      line, R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2}) )"))
      << line;
}

// One record is one line: in the text format every control character, and
// every other rune that Go's %q escapes, is written as %q writes it, in the
// message and in the tag alike; quotes, backslashes and printable Unicode
// stay as they are.
TEST(LogTest, TextLinesEscapeWhatWouldBreakThem) {
  struct Case {
    const char* name;
    std::string message;
    std::string written;
  } cases[] = {
      {"plain", "Target config /etc/a.conf has been updated",
       "Target config /etc/a.conf has been updated"},
      {"forged line", "key /a\n2027-01-01T00:00:00Z host quillet[1]: INFO fake",
       R"(key /a\n2027-01-01T00:00:00Z host quillet[1]: INFO fake)"},
      {"carriage return", "a\rb", R"(a\rb)"},
      {"trailing line feed", "done\n", R"(done\n)"},
      {"escape sequence", "\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {"NUL", std::string("x\0y", 3), R"(x\x00y)"},
      {"other C0 and DEL", "\x01\a\b\t\v\f\x1f\x7f", R"(\x01\a\b\t\v\f\x1f\x7f)"},
      {"C1 control", "next\xc2\x85line", R"(next\u0085line)"},
      {"line separator", "a\xe2\x80\xa8z", R"(a\u2028z)"},
      {"right-to-left override", "x\xe2\x80\xaey", R"(x\u202ey)"},
      {"invalid UTF-8", "bad \xff\xc3 end", R"(bad \xff\xc3 end)"},
      {"kept as they are",
       R"(say "hi" \ caf)"
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       R"(say "hi" \ caf)"
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
  };
  SetTag("/usr/bin/quillet");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = FormatLine(kError, c.message);
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    const std::string tail = "]: ERROR " + c.written + "\n";
    ASSERT_GT(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
  }
  SetTag("/tmp/evil\nname\x1b");
  const std::string line = FormatLine(kInfo, "m");
  EXPECT_NE(line.find(R"( /tmp/evil\nname\x1b[)"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  SetTag("/usr/bin/quillet");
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
  } cases[] = {{"panic", 0},   {"FATAL", 1}, {"Error", 2}, {"WARN", 3},
               {"warning", 3}, {"info", 4},  {"debug", 5}, {"trace", 6}};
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

// Restores the text format without the journal prefix when a test ends.
class FormatTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetFormat(Format::kText);
    SetJournalPrefix(false);
  }
};

TEST_F(FormatTest, JsonRecordsParseWithEveryField) {
  SetFormat(Format::kJson);
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  struct Case {
    const char* name;
    Level level;
    std::string message;
    std::string expected;  // msg as parsed back
  } cases[] = {
      {"plain", kInfo, "hello", "hello"},
      {"quotes and backslashes", kWarning, R"(say "hi" \ there)", R"(say "hi" \ there)"},
      {"control characters", kError, std::string("a\nb\tc\r\x01\x1f\x7f", 9),
       std::string("a\nb\tc\r\x01\x1f\x7f", 9)},
      {"valid UTF-8 kept", kDebug, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"invalid UTF-8 replaced", kInfo, "bad \xff\xc3 end \xed\xa0\x80",
       "bad \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"a NUL byte", kInfo, std::string("x\0y", 3), std::string("x\0y", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = FormatLine(c.level, c.message);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per record";
    nlohmann::json j = nlohmann::json::parse(line);  // throws (fails the test) when invalid
    EXPECT_EQ(j.at("msg").get<std::string>(), c.expected);
    EXPECT_EQ(j.at("level").get<std::string>(), LowerLevelName(c.level));
    EXPECT_EQ(ParseLevel(j.at("level").get<std::string>()), c.level);
    EXPECT_EQ(j.at("pid").get<int>(), getpid());
    EXPECT_EQ(j.at("host").get<std::string>(), host);
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        j.at("time").get<std::string>(),
        R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2}))"));
    EXPECT_FALSE(j.contains("resource"));
  }
}

TEST_F(FormatTest, ResourceScopesNameTheResourceOfTheirThread) {
  SetFormat(Format::kJson);
  {
    ResourceScope outer("/etc/quillet/conf.d/app.toml");
    EXPECT_EQ(nlohmann::json::parse(FormatLine(kInfo, "x"))["resource"],
              "/etc/quillet/conf.d/app.toml");
    {
      ResourceScope inner("/etc/quillet/conf.d/\"odd\".toml");
      EXPECT_EQ(nlohmann::json::parse(FormatLine(kInfo, "x"))["resource"],
                "/etc/quillet/conf.d/\"odd\".toml");
    }
    EXPECT_EQ(CurrentResource(), "/etc/quillet/conf.d/app.toml");
    // Another thread's records are not about this resource.
    std::string other;
    std::thread([&] { other = FormatLine(kInfo, "y"); }).join();
    EXPECT_FALSE(nlohmann::json::parse(other).contains("resource"));
  }
  EXPECT_EQ(CurrentResource(), "");
  // The text layout stays as it was, scope or not.
  SetFormat(Format::kText);
  ResourceScope scope("r.toml");
  EXPECT_EQ(FormatLine(kInfo, "z").find("r.toml"), std::string::npos);
}

TEST_F(FormatTest, FormatNames) {
  EXPECT_EQ(ParseFormat("text"), Format::kText);
  EXPECT_EQ(ParseFormat("json"), Format::kJson);
  EXPECT_EQ(ParseFormat("JSON"), std::nullopt);
  EXPECT_EQ(ParseFormat(""), std::nullopt);
  EXPECT_EQ(InvalidFormat("xml"), "not a valid log format: \"xml\" (text or json)");
}

TEST_F(FormatTest, JournalStreamMustNameTheDescriptorsFile) {
  testing::TempDir();
  const std::string path = testing::TempDir() + "/journal-stream-" + std::to_string(getpid());
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  struct Case {
    const char* name;
    std::string value;
    bool null, expected;
  } cases[] = {
      {"matching", dev + ":" + ino, false, true},
      {"unset", "", true, false},
      {"other inode", dev + ":" + std::to_string(st.st_ino + 1), false, false},
      {"other device", std::to_string(st.st_dev + 1) + ":" + ino, false, false},
      {"trailing text", dev + ":" + ino + "x", false, false},
      {"no colon", dev + ino, false, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsJournalStream(c.null ? nullptr : c.value.c_str(), fd), c.expected) << c.name;
  }
  EXPECT_FALSE(IsJournalStream((dev + ":" + ino).c_str(), -1));
  ::close(fd);
  ::unlink(path.c_str());
}

TEST_F(FormatTest, JournalPrefixCarriesTheSyslogPriority) {
  struct Case {
    Level level;
    const char* prefix;
  } cases[] = {{kPanic, "<2>"}, {kFatal, "<2>"}, {kError, "<3>"}, {kWarning, "<4>"},
               {kInfo, "<6>"},  {kDebug, "<7>"}, {kTrace, "<7>"}};
  SetJournalPrefix(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(LevelName(c.level));
    SetFormat(Format::kText);
    std::string line = FormatLine(c.level, "m");
    EXPECT_EQ(line.rfind(c.prefix, 0), 0u) << line;
    EXPECT_TRUE(testing::internal::RE::PartialMatch(line.substr(3), "^[0-9]{4}-")) << line;
    SetFormat(Format::kJson);
    line = FormatLine(c.level, "m");
    ASSERT_EQ(line.rfind(c.prefix, 0), 0u) << line;
    EXPECT_EQ(nlohmann::json::parse(line.substr(3))["msg"], "m");
  }
  SetJournalPrefix(false);
  SetFormat(Format::kText);
  EXPECT_EQ(FormatLine(kError, "m").rfind("<", 0), std::string::npos);
}

// The whole path: JOURNAL_STREAM naming the real standard error turns the
// prefix on, one write per line.
TEST(LogDeathTest, JournalStreamDetectedOnStandardError) {
  EXPECT_EXIT(
      {
        struct stat st;
        fstat(STDERR_FILENO, &st);
        setenv("JOURNAL_STREAM",
               (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
        UseJournalIfConnected();
        Error("to the journal");
        exit(0);
      },
      testing::ExitedWithCode(0), "^<3>[0-9]{4}-.*ERROR to the journal\n$");
}

}  // namespace
}  // namespace quillet::log
