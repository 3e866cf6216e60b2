/*
 * Runs the log file class against real files in a temporary folder, and the repeated-failure
 * filter against a log that records in memory. The fixture points XDG_DATA_HOME at a fresh folder
 * and fixes the clock before a test creates its log, since the constructor already picks the
 * folder, the dated file name and the sequence number. Tests then move the clock or resize files
 * to force a new file, and read the result back from disk. TearDown undoes the clock and the data
 * folder setting and deletes the files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "CLogFile.h"
#include "VmExceptionCommon.h"
#include "VmExceptionText.h"
#include "RecordingLog.h"
#include "VmRepeatedFailureLog.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Builds a time point from calendar fields read as UTC. The C structure counts years from 1900 and
// months from 0, so 2024 and 1 become 124 and 0. timegm ignores the local time zone, which mktime
// would apply.
system_clock::time_point Utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return system_clock::from_time_t(timegm(&tm));
}

// Reads in binary mode so the CR LF pairs reach the caller unchanged. A file that cannot be opened
// gives an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits at CR LF only, so a lone line feed stays inside its line and shows up in a comparison.
// "a\r\n\r\nb" gives "a", "" and "b"; a terminator at the very end adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    // A last line without a terminator runs to the end of the text; pos then passes the size and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// A set makes the comparison independent of the order in which the system lists the folder.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Each test gets its own application-data folder, UTC and a fixed clock.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vmbase_log_XXXXXX";
    m_root = mkdtemp(tmpl);
    const char* old = getenv("XDG_DATA_HOME");
    // Copied before setenv below, which may invalidate the pointer from getenv. The flag beside it
    // tells a variable that was unset from one that was empty, so TearDown can restore either
    // state.
    m_savedXdg = old ? old : "";
    m_hadXdg = old != nullptr;
    setenv("XDG_DATA_HOME", m_root.c_str(), 1);
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ value for local time conversions.
    tzset();
    Platform::SetClock(Utc(2024, 1, 2, 14, 5, 9));
    // Only the path is set here. The folder does not exist until a log or MakeFile creates it.
    m_logs = m_root / "Velmora" / "Pairwell" / "Logs";
  }
  void TearDown() override {
    Platform::ResetClock();
    if (m_hadXdg)
      setenv("XDG_DATA_HOME", m_savedXdg.c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    fs::remove_all(m_root);
  }

  // The start of a log line at the fixed clock time. It holds the id of the calling thread, so it
  // matches only lines logged from the test's own thread and before the clock is moved.
  std::string Prefix() const { return "24.01.02 14:05:09  " + std::to_string(GetCurrentThreadId()) + " "; }

  void MakeFile(const std::string& name, size_t size = 0) {
    fs::create_directories(m_logs);
    std::ofstream out(m_logs / name, std::ios::binary);
    out << std::string(size, 'x');
  }

  fs::path m_root, m_logs;
  std::string m_savedXdg;
  bool m_hadXdg = false;
};

}  // namespace

TEST_F(LogFileTest, FirstRunWritesHeaderAndBanner) {
  {
    // The inner block destroys the log before its file is read.
    CLogFile log;
    EXPECT_EQ(log.GetFilePath(), (m_logs / "2024.01.02_00001.txt").string());
  }
  std::vector<std::string> lines = Lines(ReadAll(m_logs / "2024.01.02_00001.txt"));
  std::string dashes77(77, '-'), dashes81(81, '-');
  // The title block is written bare, while the session banner goes through the normal line format
  // and carries time, thread and level.
  std::vector<std::string> expected = {dashes77,
                                       "Velmora Pairwell " VMBASE_TEST_VERSION " log file",
                                       dashes77,
                                       "",
                                       Prefix() + "Info: ",
                                       Prefix() + "Info: ",
                                       Prefix() + "Info: ",
                                       Prefix() + "Info: " + dashes81,
                                       Prefix() + "Info:   New synchronization session ",
                                       Prefix() + "Info: " + dashes81,
                                       Prefix() + "Info: "};
  EXPECT_EQ(lines, expected);
}

TEST_F(LogFileTest, RunsContinueTodaysFileUntilTwoMiBThenStartTheNext) {
  { CLogFile first; }
  uintmax_t afterFirst = fs::file_size(m_logs / "2024.01.02_00001.txt");
  { CLogFile second; }
  // Appended: one header, two banners.
  EXPECT_GT(fs::file_size(m_logs / "2024.01.02_00001.txt"), afterFirst);
  EXPECT_EQ(Names(m_logs), (std::set<std::string>{"2024.01.02_00001.txt"}));

  // Grows the file to exactly 2 MiB (2097152 bytes) without writing log lines. That size already
  // counts as full, so the next run takes sequence 2.
  fs::resize_file(m_logs / "2024.01.02_00001.txt", 0x200000);
  {
    CLogFile third;
    EXPECT_EQ(third.GetFilePath(), (m_logs / "2024.01.02_00002.txt").string());
  }
  // A new day starts at sequence 1 again.
  Platform::SetClock(Utc(2024, 1, 3, 0, 0, 1));
  {
    CLogFile fourth;
    EXPECT_EQ(fourth.GetFilePath(), (m_logs / "2024.01.03_00001.txt").string());
  }
  EXPECT_EQ(Names(m_logs).size(), 3u);
}

TEST_F(LogFileTest, KeepsTenFilesAndLeavesForeignNamesAlone) {
  // Twelve old files plus the one for today make 13. Ten may stay, so December 1 to 3 go and
  // December 4 to 12 remain beside the new file.
  for (int day = 1; day <= 12; ++day) MakeFile(FormatStr("2023.12.%02d_00001.txt", day));
  // None of these counts as a log file. The one from 1970 would be the first to go if age were
  // judged by the name alone.
  for (const char* foreign : {"notes.txt", "1970.05.05_00001.txt", "2091.01.01_00001.txt", "2023.13.40_00001.txt"})
    MakeFile(foreign);
  { CLogFile log; }
  std::set<std::string> names = Names(m_logs);
  for (int day = 1; day <= 3; ++day) EXPECT_FALSE(names.count(FormatStr("2023.12.%02d_00001.txt", day))) << day;
  for (int day = 4; day <= 12; ++day) EXPECT_TRUE(names.count(FormatStr("2023.12.%02d_00001.txt", day))) << day;
  EXPECT_TRUE(names.count("2024.01.02_00001.txt"));
  for (const char* foreign : {"notes.txt", "1970.05.05_00001.txt", "2091.01.01_00001.txt", "2023.13.40_00001.txt"})
    EXPECT_TRUE(names.count(foreign)) << foreign;
}

TEST_F(LogFileTest, RollOverByDateAndBySize) {
  CLogFile log;
  EXPECT_FALSE(log.RollOver());  // same day, small file
  Platform::SetClock(Utc(2024, 1, 3, 8, 0, 0));
  EXPECT_TRUE(log.RollOver());
  EXPECT_EQ(log.GetFilePath(), (m_logs / "2024.01.03_00001.txt").string());
  EXPECT_TRUE(log.LogInfo(std::string("after")));
  std::string text = ReadAll(m_logs / "2024.01.03_00001.txt");
  // Searching backwards from position 0 can only match at the very start, so this asks whether the
  // new file begins with its header.
  EXPECT_EQ(text.rfind(std::string(77, '-'), 0), 0u);
  EXPECT_NE(text.find("Info: after\r\n"), std::string::npos);

  // The file grows from outside while the log has it open, and RollOver still notices. The date
  // has not changed, so only the sequence number moves on.
  fs::resize_file(m_logs / "2024.01.03_00001.txt", 0x200001);
  EXPECT_TRUE(log.RollOver());
  EXPECT_EQ(log.GetFilePath(), (m_logs / "2024.01.03_00002.txt").string());
}

TEST_F(LogFileTest, LineFormsAndExceptions) {
  CLogFile log;
  std::string path = log.GetFilePath();
  // Remembers where the header and banner end, so that only the lines written below are compared.
  size_t start = ReadAll(path).size();
  EXPECT_TRUE(log.LogInfo(std::string("a\nb")));
  EXPECT_TRUE(log.LogException(Error::VmExceptionCommon(0x62, "Error binding listening socket.", nullptr, 0)));
  // The empty line in the middle is dropped, giving two entries and not three.
  EXPECT_TRUE(log.LogInfoLines("a\r\n\r\nb"));
  EXPECT_TRUE(log.LogError(std::string("bad")));
  EXPECT_TRUE(log.LogInfoFormat("%s=%d", "n", 5));
  EXPECT_TRUE(log.LogException(Error::VmExceptionText("no file", nullptr, 0)));
  // The extra text goes between the message and the throw site. An exception without a file, as in
  // the call before, gets no module part at all.
  EXPECT_TRUE(log.LogException(Error::VmExceptionText("failed", "src\\x.cpp", "CX::Go", 42), "while going"));
  std::vector<std::string> lines = Lines(ReadAll(path).substr(start));
  // The system's wording for 0x62 is taken from an exception with an empty message, so the test
  // does not depend on it. The double line break before the message has become one blank.
  std::vector<std::string> expected = {
      Prefix() + "Info: a b",
      Prefix() + "Error: " + Error::VmExceptionCommon(0x62, "", nullptr, 0).GetText() +
          " Error binding listening socket. ",
      Prefix() + "Info: a",
      Prefix() + "Info: b",
      Prefix() + "Error: bad",
      Prefix() + "Info: n=5",
      Prefix() + "Error: no file ",
      Prefix() + "Error: failed while going module: x.cpp, line: 42, func: CX::Go",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(LogFileTest, ALogThatCannotOpenAnswersFalse) {
  // A folder where today's first file would be.
  fs::create_directories(m_logs / "2024.01.02_00001.txt");
  // The constructor must not throw when the file cannot be opened; the failure shows in IsOpen and
  // in the result of each call.
  CLogFile log;
  EXPECT_FALSE(log.IsOpen());
  EXPECT_FALSE(log.LogInfo(std::string("lost")));
  EXPECT_FALSE(log.LogError(std::string("lost")));
  EXPECT_FALSE(log.LogInfoFormat("%d", 1));
}

TEST_F(LogFileTest, ThreadsWriteWholeLines) {
  CLogFile log;
  // Real time from here on, which is why the check below looks for the tag and ignores the time
  // before it.
  Platform::ResetClock();
  const int kLines = 300;
  auto writer = [&](char c) {
    for (int i = 0; i < kLines; ++i) log.LogInfo(std::string(200, c));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  int whole = 0;
  for (const std::string& line : Lines(ReadAll(log.GetFilePath()))) {
    size_t tag = line.find("Info: ");
    // Header lines carry no tag and are passed over.
    if (tag == std::string::npos) continue;
    std::string text = line.substr(tag + 6);
    // A line that mixes both letters or is cut short matches neither string and ends up in the
    // other branch, which accepts only the banner's own lines.
    if (text == std::string(200, 'a') || text == std::string(200, 'b'))
      ++whole;
    else
      EXPECT_TRUE(text.empty() || text.find_first_not_of('-') == std::string::npos ||
                  text == "  New synchronization session ")
          << text;
  }
  // Counts the lines as well, 600 in all, since a lost line would leave no broken text behind.
  EXPECT_EQ(whole, 2 * kLines);
}

TEST_F(LogFileTest, SingletonAccessorReturnsOneLog) {
  CLogFile& a = Patterns::CMeyersSingletonT<CLogFile>::Instance();
  CLogFile& b = Patterns::CMeyersSingletonT<CLogFile>::Instance();
  // Compares addresses, because two separate logs could otherwise look alike.
  EXPECT_EQ(&a, &b);
  EXPECT_TRUE(a.IsOpen());
  EXPECT_TRUE(a.LogInfo(std::string("via the accessor")));
}

// A text of several lines becomes one line whose parts stay apart.
TEST_F(LogFileTest, LineBreaksBetweenPartsBecomeOneBlank) {
  CLogFile log;
  // A run of line breaks, together with the blanks next to it, shrinks to one blank, and to
  // nothing at either end of the text.
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"Address already in use (0x62)\n\nError binding listening socket.",
       "Address already in use (0x62) Error binding listening socket."},
      {"a\r\nb", "a b"},
      {"a \nb", "a b"},
      {"a\n b", "a b"},
      {"\r\nlead and trail\n", "lead and trail"},
      {"\n\n", ""},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.line, log.SanitizeText(c.text)) << c.text;
}

// A partner that stays away fails every retry: the log holds the first
// failure and, when the state changes, how often it repeated.
TEST(RepeatedFailureLog, WritesOnceForEachChangeOfStateWithACount) {
  Testing::CRecordingLog log;
  Error::VmRepeatedFailureLog repeats;
  EXPECT_FALSE(repeats.IsFailing());
  repeats.Success(&log);  // nothing to end
  EXPECT_TRUE(repeats.Failure(&log, "refused"));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(repeats.Failure(&log, "refused"));
  EXPECT_TRUE(repeats.IsFailing());
  // The first failure is not a repeat: five equal failures in a row count as 4.
  EXPECT_EQ(4, repeats.GetRepeats());
  EXPECT_TRUE(repeats.Failure(&log, "timed out"));  // another failure
  repeats.Success(&log);                            // once: no count
  EXPECT_FALSE(repeats.IsFailing());
  EXPECT_TRUE(repeats.Failure(&log, "refused"));
  EXPECT_FALSE(repeats.Failure(&log, "refused"));
  repeats.Success(&log);
  repeats.Success(&log);
  // A different failure or a success first writes the count for the old one, so "refused (repeated
  // 4 times)" comes before "timed out". A failure that happened once gets no count line, and a
  // second Success adds nothing.
  EXPECT_EQ((std::vector<std::string>{"refused", "refused (repeated 4 times)", "timed out", "refused",
                                      "refused (repeated 1 time)"}),
            log.Errors());
  EXPECT_TRUE(log.Infos().empty());
  // Without a log it only counts.
  EXPECT_TRUE(repeats.Failure(nullptr, "x"));
  EXPECT_FALSE(repeats.Failure(nullptr, "x"));
  EXPECT_EQ(1, repeats.GetRepeats());
}
