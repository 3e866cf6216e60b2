/*
 * Runs a real logger on a file in a new directory and compares the bytes written. Messages go
 * through the global logger, which the fixture swaps in before each test and swaps back
 * afterwards, while the level tests build loggers of their own. The file is read while its logger
 * is still alive, so an entry has to be on disk by the time the logging call returns.
 */
#include "Logger.h"
#include "StringUtils.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::NewDir("logs");
    // SetLogger hands back the logger it replaces; it is kept so that TearDown can reinstall it
    // for whatever runs next.
    previous_ = SetLogger(std::make_unique<Logger>(Logger::INFO, FromUtf8(dir_), u"run.log"));
  }
  void TearDown() override { SetLogger(std::move(previous_)); }
  std::string Output() { return ReadFile(dir_ + "/run.log"); }

  std::string dir_;
  std::unique_ptr<Logger> previous_;
};

TEST_F(LoggerTest, EntriesCarryIndentationSeverePrefixAndCrLf) {
  GetLogger()->LoadLevel();  // no level file: stays INFO
  EXPECT_EQ(GetLogger()->level(), Logger::INFO);
  {
    // A block writes its closing line when it goes out of scope. Inner is destroyed first, so the
    // two end in the reverse order of their start, each two spaces further out.
    Logger::Block outer(Logger::INFO, u"Outer");
    Logger::Block inner(Logger::INFO, u"Inner");
    LogMessage(Logger::SEVERE, u"Error writing to DOM");
    LogMessage(Logger::VERBOSE, u"not written");
  }
  {
    Logger::Block block(Logger::INFO, u"B");
    // The line feed inside the message becomes CR LF, and the second line gets the block's
    // indentation but not the prefix.
    LogMessage(Logger::SEVERE, u"first\nsecond");
  }
  LogMessage(Logger::INFO, u"gr\u00fc\u00df");
  EXPECT_EQ(Output(),
            "Outer {\r\n"
            "  Inner {\r\n"
            "    SEVERE: Error writing to DOM\r\n"
            "  } //Inner\r\n"
            "} //Outer\r\n"
            "B {\r\n"
            "  SEVERE: first\r\n"
            "  second\r\n"
            "} //B\r\n"
            "gr\xc3\xbc\xc3\x9f\r\n");
}

TEST_F(LoggerTest, BlockBelowLevelWritesNothingAndDoesNotIndent) {
  {
    // The block is below the logger's INFO level, so it writes neither brace and adds no depth for
    // the message inside.
    Logger::Block block(u"SyncCalendars");  // VERBOSE by default
    LogMessage(Logger::INFO, u"inside");
  }
  EXPECT_EQ(Output(), "inside\r\n");
}

TEST_F(LoggerTest, LevelFileIsReadExactly) {
  struct Case {
    const char* dotLevel;  // null: no ".level"
    const char* levelTxt;  // null: no "level.txt"
    int start;
    int expected;
  } cases[] = {
      {"PROGRESS\r\n", "SEVERE\n", Logger::INFO, Logger::PROGRESS},
      {nullptr, "SEVERE\n", Logger::INFO, Logger::SEVERE},
      {"progress\n", nullptr, Logger::INFO, Logger::INFO},
      {"PROGRESS \n", nullptr, Logger::VERBOSE, Logger::VERBOSE},
      {"NONE", nullptr, Logger::INFO, Logger::NONE},
      {"", nullptr, Logger::SEVERE, Logger::SEVERE},
      {nullptr, nullptr, Logger::PROGRESS, Logger::PROGRESS},
  };
  for (const Case& c : cases) {
    // Every case gets a directory of its own, so a level file from an earlier case cannot be
    // picked up.
    std::string dir = testsupport::NewDir("level");
    if (c.dotLevel) WriteFile(dir + "/.level", c.dotLevel);
    if (c.levelTxt) WriteFile(dir + "/level.txt", c.levelTxt);
    Logger logger(c.start, FromUtf8(dir), u"l.log");
    logger.LoadLevel();
    // ".level" wins over "level.txt". Line ends are dropped, but a lower-case name or a trailing
    // space is not recognised, and then the starting level stays, as it does for an empty or
    // absent file.
    EXPECT_EQ(logger.level(), c.expected) << (c.dotLevel ? c.dotLevel : "-");
  }
  // At VERBOSE the line read is logged, even when it is not a level name.
  std::string dir = testsupport::NewDir("level");
  WriteFile(dir + "/.level", "PROGRESS \n");
  Logger logger(Logger::VERBOSE, FromUtf8(dir), u"l.log");
  logger.LoadLevel();
  EXPECT_EQ(ReadFile(dir + "/l.log"), "PROGRESS \r\n");
}

// The sync thread and the host's callbacks log at the same time: every
// entry stays one whole line and the indentation of each thread's blocks
// comes back to where it was.
TEST_F(LoggerTest, TwoThreadsKeepLinesWhole) {
  auto work = [](char16_t tag) {
    for (int i = 0; i < 300; ++i) {
      Logger::Block block(Logger::INFO, std::u16string(1, tag));
      LogMessage(Logger::INFO, std::u16string(40, tag));
    }
  };
  std::thread a(work, u'a'), b(work, u'b');
  a.join();
  b.join();
  std::string out = Output();
  size_t lines = 0, pos = 0;
  while ((pos = out.find("\r\n", pos)) != std::string::npos) {
    ++lines;
    pos += 2;
  }
  // Each pass writes three lines, the opening, the message and the closing, so two threads with
  // 300 passes make 1800.
  EXPECT_EQ(lines, 2u * 300 * 3);
  for (const std::string& line : SplitString(out, std::string("\r\n"))) {
    // The indentation is cut off first; what must be whole is the text after it.
    std::string body = line.substr(line.find_first_not_of(' '));
    bool ok = body == "a {" || body == "b {" || body == "} //a" || body == "} //b" || body == std::string(40, 'a') ||
              body == std::string(40, 'b');
    ASSERT_TRUE(ok) << line;
  }
  LogMessage(Logger::INFO, u"end");
  EXPECT_EQ(Output().substr(Output().size() - 5), "end\r\n");
}

}  // namespace
