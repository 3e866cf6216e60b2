/*
 * Checks CalendarSynchronizer against two in-memory calendars and real files in a directory set up
 * for each test. The fixture's Run makes a new synchronizer each time, so what a later run knows
 * of earlier ones comes from the calendars and the files. Tests put events with chosen stamps on
 * either side, run in mode 1 (left is master), 2 (right is master) or 3 (both ways), and compare
 * six counts, the stores, the files and the log. Some tests of the file formats skip
 * LoadCalendars, since SyncCalendars reads the pairing file and the recovery log itself.
 */
#include "CalendarSynchronizer.h"
#include "Logger.h"
#include "MemoryCalendar.h"
#include "StringUtils.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

std::string Iso(const DateTime& d) { return ToUtf8(DateTime::ToIso8601(d)); }
std::string Iso(int stamp) { return Iso(*MemoryCalendar::Stamp(stamp)); }
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class SyncTest : public ::testing::Test {
 protected:
  // The previous logger is kept and put back in TearDown, so a test's logger does not outlive the
  // test.
  void SetUp() override {
    dir_ = testsupport::NewDir("sync");
    path_ = dir_ + "/pairs.txt";
    previous_ = SetLogger(std::make_unique<Logger>(Logger::VERBOSE, FromUtf8(dir_), u"sync.log"));
  }
  void TearDown() override { SetLogger(std::move(previous_)); }

  // Loads both calendars and runs once; returns the counts.
  std::vector<int> Run(int mode, bool trial, IProgressMonitor* monitor = nullptr, bool* completed = nullptr) {
    CalendarSynchronizer sync(left_, right_, mode, path_);
    std::u16string message;
    EXPECT_TRUE(sync.LoadCalendars(monitor, message));
    // SyncCalendars must fill all six; a slot it left alone would show as 9.
    int counts[6] = {9, 9, 9, 9, 9, 9};
    bool ok = sync.SyncCalendars(trial, monitor, counts);
    if (completed) *completed = ok;
    pairs_ = sync.pairs();
    skipped_ = sync.SkippedMessage();
    return std::vector<int>(counts, counts + 6);
  }
  // Covers the whole test so far, not just the last run.
  std::string Log() { return ReadFile(dir_ + "/sync.log"); }

  MemoryCalendar left_{u"Kelvo"}, right_{u"Outlook"};
  std::u16string skipped_;  // the last run's message about events left as they were
  std::string dir_, path_;
  std::map<std::u16string, SyncPairState> pairs_;
  std::unique_ptr<Logger> previous_;
};

// kRecord stands for a pair that is only remembered: no event is written and no count goes up.
enum Action { kNone, kUpdateRight, kUpdateLeft, kImportToRight, kImportToLeft, kDeleteLeft, kDeleteRight, kRecord };

// The order of the counts: import, update, delete on the left at 0 to 2, the same on the right at
// 3 to 5. kNone and kRecord give all zeros.
std::vector<int> CountsOf(Action a) {
  std::vector<int> c(6, 0);
  switch (a) {
    case kImportToLeft: c[0] = 1; break;
    case kUpdateLeft: c[1] = 1; break;
    case kDeleteLeft: c[2] = 1; break;
    case kImportToRight: c[3] = 1; break;
    case kUpdateRight: c[4] = 1; break;
    case kDeleteRight: c[5] = 1; break;
    default: break;
  }
  return c;
}

// The decision table: for every mode, which of the two events exist, whether
// the pair is remembered, which side changed since, which stamp is later and
// whether the two events are alike. The trial run counts the decision and
// changes nothing; the real run then does it.
TEST_F(SyncTest, DecisionTable) {
  struct Case {
    const char* what;
    int mode;
    bool hasLeft, hasRight, saved;
    // In the rows, 100 against a remembered 50 is a change and 100 against 100 is none. Missing
    // events and unremembered pairs carry 0, which never reaches a calendar or the pairing file.
    int leftStamp, rightStamp;          // current stamps
    int savedLeft, savedRight;          // remembered stamps
    bool alike;                         // the events are equal by Event::Equals
    // The two differ for alike pairs: the trial loads no event and counts an update, while the
    // real run just remembers the pair.
    Action trial, real;
  } cases[] = {
      {"m1 left changed", 1, true, true, true, 100, 100, 50, 100, false, kUpdateRight, kUpdateRight},
      {"m1 right changed", 1, true, true, true, 100, 100, 100, 50, false, kUpdateRight, kUpdateRight},
      {"m2 left changed", 2, true, true, true, 100, 100, 50, 100, false, kUpdateLeft, kUpdateLeft},
      {"m3 left changed", 3, true, true, true, 100, 100, 50, 100, false, kUpdateRight, kUpdateRight},
      {"m3 right changed", 3, true, true, true, 100, 100, 100, 50, false, kUpdateLeft, kUpdateLeft},
      {"m3 both changed, right later", 3, true, true, true, 100, 200, 50, 50, false, kUpdateLeft, kUpdateLeft},
      {"m3 both changed, left later", 3, true, true, true, 200, 100, 50, 50, false, kUpdateRight, kUpdateRight},
      {"m3 both changed, equal stamps", 3, true, true, true, 100, 100, 50, 50, false, kUpdateRight, kUpdateRight},
      {"m3 not saved, right later", 3, true, true, false, 100, 200, 0, 0, false, kUpdateLeft, kUpdateLeft},
      {"m3 not saved, alike", 3, true, true, false, 100, 200, 0, 0, true, kUpdateLeft, kRecord},
      {"m1 not saved, alike", 1, true, true, false, 100, 200, 0, 0, true, kUpdateRight, kRecord},
      {"m1 unchanged", 1, true, true, true, 100, 100, 100, 100, false, kNone, kNone},
      {"m3 unchanged", 3, true, true, true, 100, 100, 100, 100, false, kNone, kNone},
      {"m1 only left, saved", 1, true, false, true, 100, 0, 100, 100, false, kImportToRight, kImportToRight},
      {"m1 only left, new", 1, true, false, false, 100, 0, 0, 0, false, kImportToRight, kImportToRight},
      {"m2 only left, saved", 2, true, false, true, 100, 0, 100, 100, false, kDeleteLeft, kDeleteLeft},
      {"m2 only left, new", 2, true, false, false, 100, 0, 0, 0, false, kNone, kNone},
      {"m3 only left, saved", 3, true, false, true, 100, 0, 100, 100, false, kDeleteLeft, kDeleteLeft},
      {"m3 only left, new", 3, true, false, false, 100, 0, 0, 0, false, kImportToRight, kImportToRight},
      {"m1 only right, saved", 1, false, true, true, 0, 100, 100, 100, false, kDeleteRight, kDeleteRight},
      {"m1 only right, new", 1, false, true, false, 0, 100, 0, 0, false, kNone, kNone},
      {"m2 only right, saved", 2, false, true, true, 0, 100, 100, 100, false, kImportToLeft, kImportToLeft},
      {"m2 only right, new", 2, false, true, false, 0, 100, 0, 0, false, kImportToLeft, kImportToLeft},
      {"m3 only right, saved", 3, false, true, true, 0, 100, 100, 100, false, kDeleteRight, kDeleteRight},
      {"m3 only right, new", 3, false, true, false, 0, 100, 0, 0, false, kImportToLeft, kImportToLeft},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    left_.store().clear();
    right_.store().clear();
    left_.writes_ = right_.writes_ = 0;
    left_.loads_ = right_.loads_ = 0;
    std::remove(path_.c_str());
    if (c.hasLeft) left_.Put(u"L1", u"uid-1", u"Left title", c.leftStamp);
    if (c.hasRight) right_.Put(u"R1", u"uid-1", c.alike ? u"Left title" : u"Right title", c.rightStamp);
    // Unsaved rows must get no line for uid-1, which is what makes the pair new.
    std::string pairing = c.saved ? "uid-1 " + Iso(c.savedLeft) + " " + Iso(c.savedRight) + "\r\n" : "";
    pairing += "gone-uid " + Iso(1) + " " + Iso(2) + "\r\n";  // both events gone: stays remembered
    WriteFile(path_, pairing);

    EXPECT_EQ(Run(c.mode, true), CountsOf(c.trial));
    EXPECT_EQ(left_.writes_ + right_.writes_, 0);
    // A trial must decide without loading events one by one.
    EXPECT_EQ(left_.loads_ + right_.loads_, 0);
    EXPECT_EQ(ReadFile(path_), pairing);
    EXPECT_FALSE(Exists(path_ + ".LOG"));

    EXPECT_EQ(Run(c.mode, false), c.real == kRecord ? CountsOf(kNone) : CountsOf(c.real));
    EXPECT_FALSE(Exists(path_ + ".LOG"));
    EXPECT_EQ(pairs_.count(u"gone-uid"), 1u);
    const MemoryCalendar::Event* l = left_.StoredByUid(u"uid-1");
    const MemoryCalendar::Event* r = right_.StoredByUid(u"uid-1");
    std::string expectedLine;
    switch (c.real) {
      case kUpdateRight:
        EXPECT_EQ(r->title(), u"Left title");
        // The updated side gets a new stamp from the write, read back here from the store; the
        // other side keeps its own. Were the old stamp remembered, the next run would take the
        // update for a change by the user.
        expectedLine = "uid-1 " + Iso(c.leftStamp) + " " + Iso(*r->updated());
        break;
      case kUpdateLeft:
        EXPECT_EQ(l->title(), u"Right title");
        expectedLine = "uid-1 " + Iso(*l->updated()) + " " + Iso(c.rightStamp);
        break;
      case kImportToRight:
        // Stops the test before the next line would use a null event; the update rows start with
        // both events, so they have no such check.
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->title(), u"Left title");
        expectedLine = "uid-1 " + Iso(c.leftStamp) + " " + Iso(*r->updated());
        break;
      case kImportToLeft:
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->title(), u"Right title");
        expectedLine = "uid-1 " + Iso(*l->updated()) + " " + Iso(c.rightStamp);
        break;
      case kDeleteLeft:
        EXPECT_EQ(l, nullptr);
        EXPECT_EQ(pairs_.count(u"uid-1"), 0u);
        break;
      case kDeleteRight:
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(pairs_.count(u"uid-1"), 0u);
        break;
      case kRecord:
        EXPECT_EQ(left_.writes_ + right_.writes_, 0);
        expectedLine = "uid-1 " + Iso(c.leftStamp) + " " + Iso(c.rightStamp);
        break;
      case kNone:
        EXPECT_EQ(left_.writes_ + right_.writes_, 0);
        // An unchanged pair keeps its line; a new one that the mode ignores gets none, so
        // expectedLine stays empty and uid-1 must not appear.
        if (c.saved) expectedLine = "uid-1 " + Iso(c.savedLeft) + " " + Iso(c.savedRight);
        break;
    }
    std::string file = ReadFile(path_);
    if (!expectedLine.empty())
      EXPECT_NE(file.find(expectedLine + "\r\n"), std::string::npos) << file;
    else
      EXPECT_EQ(file.find("uid-1"), std::string::npos) << file;

    // Once in step, the next run has nothing to do.
    EXPECT_EQ(Run(c.mode, false), CountsOf(kNone));
    // Stable contents also show that the stamps remembered above are the ones the calendars now
    // hold.
    EXPECT_EQ(ReadFile(path_), file);
  }
}

TEST_F(SyncTest, PairingFileAndRecoveryLogLineForms) {
  // Three outcomes in one run: mode 3 deletes L1, whose partner is gone, updates R2, since only
  // the left stamp moved from 100 to 200, and imports L3.
  left_.Put(u"L1", u"uid deleted", u"a", 100);   // remembered, its right event gone
  left_.Put(u"L2", u"uid-2", u"b", 200);         // changed since
  right_.Put(u"R2", u"uid-2", u"c", 100);
  left_.Put(u"L3", u"uid-3", u"new", 300);       // new on the left
  WriteFile(path_, "uid deleted " + Iso(100) + " " + Iso(100) + "\r\nuid-2 " + Iso(100) + " " + Iso(100) + "\r\n");
  // A folder in place of the pairing file makes its replacement fail: the
  // changes must stay in the recovery log.
  std::string saved = ReadFile(path_);
  std::remove(path_.c_str());
  mkdir(path_.c_str(), 0700);
  // A plain remove deletes an empty folder; the file inside prevents that.
  WriteFile(path_ + "/keep", "x");
  {
    CalendarSynchronizer sync(left_, right_, 3, path_);
    std::u16string message;
    ASSERT_TRUE(sync.LoadCalendars(nullptr, message));
    // The folder reads as an empty pairing file: start from the remembered pairs.
    WriteFile(path_ + ".LOG", "UPDATE " + saved.substr(0, saved.find("\r\n")) + "\r\nUPDATE " +
                                  saved.substr(saved.find("\r\n") + 2));
    int counts[6];
    ASSERT_TRUE(sync.SyncCalendars(false, nullptr, counts));
    EXPECT_EQ(std::vector<int>(counts, counts + 6), (std::vector<int>{0, 0, 1, 1, 1, 0}));
    pairs_ = sync.pairs();
  }
  EXPECT_NE(Log().find("SEVERE: Unable to write the pairing file"), std::string::npos);
  std::string log = ReadFile(path_ + ".LOG");
  const std::string stamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z";
  std::regex update("UPDATE [^\r\n]+ " + stamp + " " + stamp);
  // Splitting at the line feed leaves a carriage return on each line, which is why it is expected
  // below and cut off before the regex.
  std::vector<std::string> lines = SplitString(log, std::string("\n"));
  ASSERT_GE(lines.size(), 5u) << log;
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  // The run's own lines, after the two left from "before": delete, update, import.
  EXPECT_EQ(lines[2], "DELETE uid deleted\r");
  EXPECT_TRUE(std::regex_match(lines[3].substr(0, lines[3].size() - 1), update)) << lines[3];
  EXPECT_EQ(lines[3].substr(0, 13), "UPDATE uid-2 ");
  EXPECT_EQ(lines[4].substr(0, 13), "UPDATE uid-3 ");

  // The next run merges the log into the pairing file, then drops the log.
  std::remove((path_ + "/keep").c_str());
  rmdir(path_.c_str());
  CalendarSynchronizer next(left_, right_, 3, path_);
  int counts[6];
  // A trial run is enough: the merge of the log is not held back by the trial flag, and it needs
  // no loaded calendars.
  next.SyncCalendars(true, nullptr, counts);
  EXPECT_FALSE(Exists(path_ + ".LOG"));
  EXPECT_EQ(next.pairs().size(), pairs_.size());
  for (const auto& [uid, state] : pairs_) {
    ASSERT_EQ(next.pairs().count(uid), 1u);
    EXPECT_EQ(Iso(next.pairs().at(uid).left), Iso(state.left));
    EXPECT_EQ(Iso(next.pairs().at(uid).right), Iso(state.right));
  }
  std::string file = ReadFile(path_);
  std::regex line("[^\r\n]+ " + stamp + " " + stamp + "\r\n");
  // The split took the line feed off; it is put back so that the regex checks the full CRLF
  // ending.
  for (const std::string& l : SplitString(file, std::string("\n"))) EXPECT_TRUE(std::regex_match(l + "\n", line)) << l;
  // A surviving "uid deleted" would sort before uid-2, so this also shows that its DELETE line was
  // applied.
  EXPECT_EQ(file.substr(0, 6), "uid-2 ");  // key order
}

TEST_F(SyncTest, PairingLinesAreReadFromTheRight) {
  std::u16string uid;
  SyncPairState state;
  // Each stamp is 24 characters, so the two with their separator take 49. The UID needs one more
  // separator and at least one character, which makes 51 the shortest valid line. The underscore
  // shows that separators need not be spaces.
  const std::string stamps = Iso(1) + "_" + Iso(2);
  EXPECT_TRUE(CalendarSynchronizer::ParseSyncDataLine("x_" + stamps, uid, state));  // 51 characters
  EXPECT_EQ(uid, u"x");
  EXPECT_EQ(Iso(state.right), Iso(2));
  EXPECT_FALSE(CalendarSynchronizer::ParseSyncDataLine("_" + stamps, uid, state));  // 50
  // The UID may hold spaces, because the stamps are cut off from the end.
  EXPECT_TRUE(CalendarSynchronizer::ParseSyncDataLine("a b c " + Iso(1) + " " + Iso(2), uid, state));
  EXPECT_EQ(uid, u"a b c");
  // The right length is not enough; month 13 makes the stamp fail.
  EXPECT_FALSE(CalendarSynchronizer::ParseSyncDataLine("uid " + Iso(1) + " 2020-13-01T00:00:00.000Z", uid, state));

  // u1 is remembered here and deleted by the log, so the log must be applied after the file. The
  // line "short" is under 51 characters and is dropped.
  WriteFile(path_, "u1 " + Iso(1) + " " + Iso(1) + "\r\nshort\r\nu1 " + Iso(3) + " " + Iso(4) + "\n");
  // The command word is matched by case, but the character after it is not checked: UPDATEXu3
  // counts for u3, while the lowercase update is dropped. A DELETE with no UID or an unknown one
  // does nothing.
  WriteFile(path_ + ".LOG", "UPDATE u2 " + Iso(5) + " " + Iso(6) + "\r\nDELETE u1\r\nDELETE\r\nUPDATEXu3 " + Iso(7) +
                                " " + Iso(8) + "\r\nupdate u4 " + Iso(7) + " " + Iso(8) + "\r\nDELETE nothing\r\n");
  CalendarSynchronizer sync(left_, right_, 3, path_);
  int counts[6];
  sync.SyncCalendars(true, nullptr, counts);
  ASSERT_EQ(sync.pairs().size(), 2u);
  EXPECT_EQ(Iso(sync.pairs().at(u"u2").right), Iso(6));
  EXPECT_EQ(Iso(sync.pairs().at(u"u3").left), Iso(7));
  EXPECT_FALSE(Exists(path_ + ".LOG"));
}

// A UID with a line end or NUL would cut its line in both files; an empty
// one could never be read back. Such events are left alone.
TEST_F(SyncTest, UnstorableUidsAreSkipped) {
  left_.Put(u"L1", u"bad\nuid", u"a", 1);
  left_.Put(u"L2", u"bad\ruid", u"a", 1);
  // The length is given because the embedded NUL would otherwise end the string after "bad".
  left_.Put(u"L3", std::u16string(u"bad\0uid", 7), u"a", 1);
  right_.Put(u"R4", u"", u"a", 1);
  left_.Put(u"L5", u"good \u00e9", u"a", 1);
  // Only L5 is imported; with R4, which stays, the right store then holds two.
  EXPECT_EQ(Run(3, false), (std::vector<int>{0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(right_.store().size(), 2u);
  EXPECT_EQ(ReadFile(path_).substr(0, 8), "good \xc3\xa9 ");
  EXPECT_EQ(pairs_.size(), 1u);
  EXPECT_EQ(pairs_.begin()->first, u"good \u00e9");
  std::string log = Log();
  size_t skipped = 0;
  // ++pos steps past the hit just found, or find would return it again for ever.
  for (size_t pos = 0; (pos = log.find("SEVERE: Skipping event sync since its iCal UID", pos)) != std::string::npos; ++pos)
    ++skipped;
  EXPECT_EQ(skipped, 4u);
  // The next run reads the UTF-8 key back and finds the pair in step.
  EXPECT_EQ(Run(3, false), (std::vector<int>{0, 0, 0, 0, 0, 0}));
}

TEST_F(SyncTest, DuplicateUidsAndUnmatchedOrder) {
  right_.Put(u"R1", u"dup", u"first", 1);
  right_.Put(u"R2", u"dup", u"second", 1);
  left_.Put(u"L1", u"twice", u"one", 1);
  left_.Put(u"L2", u"twice", u"two", 1);
  right_.Put(u"R3", u"twice", u"r", 1);
  right_.Put(u"R0", u"b-uid", u"x", 1);
  right_.Put(u"R9", u"a-uid", u"x", 1);
  Run(2, false);  // right master: left takes the right's events
  // The second event with the same UID takes the place of the first, so R1 is not synced and must
  // not show up in the log.
  EXPECT_EQ(left_.StoredByUid(u"dup")->title(), u"second");
  std::string log = Log();
  EXPECT_EQ(log.find("Syncing unmatched event:R1"), std::string::npos);
  // R9 was added after R0 and has the higher id, so neither of those orders could produce this
  // result.
  EXPECT_LT(log.find("Syncing unmatched event:R9"), log.find("Syncing unmatched event:R0"));  // by UID
  // L1 pairs with R3 and is updated, which remembers the UID; L2 then counts
  // as a remembered left event whose partner is gone, and the right master deletes it.
  EXPECT_EQ(left_.store().at(u"L1")->title(), u"r");
  EXPECT_EQ(left_.store().count(u"L2"), 0u);
  EXPECT_NE(log.find("Mutating: Kelvo deleted twice"), std::string::npos);
}

TEST_F(SyncTest, BackendResultsAndLoadFailures) {
  left_.Put(u"L1", u"u1", u"a", 1);
  right_.importResult_ = 1;  // ignored
  // An ignored import is counted, since counts follow the decision, but the pair is not
  // remembered, so the next run tries it again. It is no failure, so the message stays empty.
  EXPECT_EQ(Run(3, false), (std::vector<int>{0, 0, 0, 1, 0, 0}));
  EXPECT_TRUE(pairs_.empty());
  EXPECT_NE(Log().find("Mutating: Outlook ignored u1"), std::string::npos);
  EXPECT_EQ(u"", skipped_);
  right_.importResult_ = E_FAIL;
  Run(3, false);
  EXPECT_NE(Log().find("Mutating: Outlook unable to import u1"), std::string::npos);
  EXPECT_TRUE(pairs_.empty());
  // A failed write is never a silent success: the run's message names the event.
  EXPECT_NE(skipped_.find(u"1 event(s) were left as they are"), std::u16string::npos) << ToUtf8(skipped_);
  EXPECT_NE(skipped_.find(u"it could not be written to Outlook"), std::u16string::npos) << ToUtf8(skipped_);

  right_.importResult_ = 0;
  Run(3, false);
  ASSERT_EQ(pairs_.size(), 1u);
  // The right event is deleted by the user; the backend ignores the delete: the pair stays.
  right_.store().clear();
  left_.deleteResult_ = 1;
  // Deletion of L1 is decided, as its remembered partner is gone, and counted although the backend
  // ignores it. Keeping the pair matters: without it the next run would see L1 as new and import
  // it to the right again.
  EXPECT_EQ(Run(3, false), (std::vector<int>{0, 0, 1, 0, 0, 0}));
  EXPECT_NE(Log().find("Mutating: Kelvo unable to delete u1"), std::string::npos);
  EXPECT_EQ(pairs_.size(), 1u);
  left_.deleteResult_ = 0;

  // A load failure during the pair stops the copy but not the count.
  left_.Put(u"L2", u"u2", u"b", 1);
  // The load fails after the decision for the pair, so the import of L2 counts while nothing is
  // written. The other 1 in the counts is the deletion of L1, now accepted.
  left_.failLoad_.insert(u"L2");
  int writes = right_.writes_;
  EXPECT_EQ(Run(3, false), (std::vector<int>{0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(right_.writes_, writes);
  EXPECT_NE(skipped_.find(u"it could not be read from Kelvo"), std::u16string::npos) << ToUtf8(skipped_);
  EXPECT_EQ(left_.store().count(u"L1"), 0u);  // the deletion of L1 was made
  // An event marked failed before the pair is handled is skipped outright.
  left_.failLoad_.clear();
  // Here the flag is set before the run, so no decision is made and no count goes up; the problem
  // text still reaches the run's message.
  left_.store().at(u"L2")->set_load_failed(true);
  left_.store().at(u"L2")->set_load_problem(u"its repeat rule cannot be held");
  EXPECT_EQ(Run(3, false), (std::vector<int>{0, 0, 0, 0, 0, 0}));
  EXPECT_NE(Log().find("SEVERE: Skipping event sync since load failed for lhs"), std::string::npos);
  EXPECT_NE(skipped_.find(u"its repeat rule cannot be held"), std::u16string::npos) << ToUtf8(skipped_);
}

// Only the cancel flag does anything; progress reports are dropped.
struct CancelOnRequest : IProgressMonitor {
  bool canceled = false;
  void BeginTask(const std::u16string&, int) override {}
  void Done() override {}
  void InternalWorked(double) override {}
  bool IsCanceled() override { return canceled; }
  void SetCanceled(bool v) override { canceled = v; }
  void SetTaskName(const std::u16string&) override {}
  void SubTask(const std::u16string&) override {}
  void Worked(int) override {}
};

struct CancellingCalendar : MemoryCalendar {
  using MemoryCalendar::MemoryCalendar;
  IProgressMonitor* monitor = nullptr;
  bool LoadEvent(Event* e) override {
    // Cancels from within the load of L1, in the middle of the first pair, and then loads the
    // event as usual. With no monitor set it acts as a plain MemoryCalendar.
    if (e->id() == u"L1" && monitor) monitor->SetCanceled(true);
    return MemoryCalendar::LoadEvent(e);
  }
};

TEST_F(SyncTest, CancellationHandlesOneMorePairThenSaves) {
  CancellingCalendar left(u"Kelvo");
  CancelOnRequest monitor;
  left.monitor = &monitor;
  for (const char16_t* id : {u"L1", u"L2", u"L3"}) left.Put(id, std::u16string(u"uid-") + id, u"t", 1);
  right_.Put(u"R9", u"only-right", u"t", 1);
  CalendarSynchronizer sync(left, right_, 3, path_);
  std::u16string message;
  ASSERT_TRUE(sync.LoadCalendars(&monitor, message));
  int counts[6];
  EXPECT_FALSE(sync.SyncCalendars(false, &monitor, counts));
  // L1 and L2 are imported: the request comes while the pair of L1 is under way, and one more pair
  // is still handled. L3 and the right-only event are not reached.
  EXPECT_EQ(std::vector<int>(counts, counts + 6), (std::vector<int>{0, 0, 0, 2, 0, 0}));
  std::string file = ReadFile(path_);
  EXPECT_NE(file.find("uid-L1 "), std::string::npos);
  EXPECT_NE(file.find("uid-L2 "), std::string::npos);
  EXPECT_EQ(file.find("uid-L3 "), std::string::npos);
  // The pairs handled are in the pairing file, so the cancelled run has no need of its recovery
  // log.
  EXPECT_FALSE(Exists(path_ + ".LOG"));
}

TEST_F(SyncTest, LoadCalendarsReportsTheFailingSide) {
  std::u16string message;
  left_.failFetch_ = true;
  CalendarSynchronizer a(left_, right_, 3, path_);
  EXPECT_FALSE(a.LoadCalendars(nullptr, message));
  EXPECT_EQ(message, u"fetch failed");
  EXPECT_NE(Log().find("SEVERE: Unable to get events from Kelvo"), std::string::npos);
  left_.failFetch_ = false;
  right_.failFetch_ = true;
  EXPECT_FALSE(a.LoadCalendars(nullptr, message));
  EXPECT_NE(Log().find("SEVERE: Unable to get events from Outlook"), std::string::npos);
  // Cancelled while the left side loads: the right is not fetched and nothing is reported.
  right_.failFetch_ = false;
  left_.cancelDuringFetch_ = true;
  right_.store().clear();
  right_.Put(u"R1", u"x", u"t", 1);
  // Emptied so that any event found after the call would prove a fetch.
  right_.events().clear();
  CancelOnRequest monitor;
  std::string before = Log();
  EXPECT_FALSE(a.LoadCalendars(&monitor, message));
  EXPECT_TRUE(right_.events().empty());
  // Cancelling is not an error, so the log must not grow.
  EXPECT_EQ(Log(), before);
}

}  // namespace
