// The hosted calendar against the stand-in service run as a real process:
// full and delta fetch through the feed cache, writes with conflicts and
// exception entries, and a synchronisation with a calendar in memory.
#include "CalendarSynchronizer.h"
#include "Kelvo.h"
#include "KelvoFeedCache.h"
#include "Logger.h"
#include "MemoryCalendar.h"
#include "Recurrence.h"
#include "StandInService.h"
#include "StringUtils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

using namespace calendar_tidelink_addin;

namespace {

// Both the connection and the backend get this address, so it is the account whose place in a
// guest list decides whether an event is written. An event without guests passes that check too.
const char16_t kEmail[] = u"ann@example.org";
// A JSON array of two entries, one single event and one weekly series. The doubled backslash
// leaves \n for the JSON reader to turn into a line feed, and the character reference 13 keeps the
// carriage return, which an XML parser would otherwise fold away with the line feed. The rule
// therefore arrives with CR LF line ends, the form the tests compare against.
const char kSeed[] =
    "[{\"xml\": \"<entry xmlns='http://www.w3.org/2005/Atom' xmlns:kvd='http://schemas.kelvane.test/kvd/2005' "
    "xmlns:kelvo='http://schemas.kelvane.test/kelvo/2005'><title type='text'>Dentist</title>"
    "<kelvo:uid value='dentist1@kelvane-calendar.test'/><kvd:when startTime='2030-03-04T09:00:00.000Z' "
    "endTime='2030-03-04T09:30:00.000Z'><kvd:reminder method='alert' minutes='15'/></kvd:when>"
    "<kvd:transparency value='http://schemas.kelvane.test/kvd/2005#event.opaque'/>"
    "<kvd:eventStatus value='http://schemas.kelvane.test/kvd/2005#event.confirmed'/><kelvo:sequence value='0'/>"
    "</entry>\"},"
    " {\"xml\": \"<entry xmlns='http://www.w3.org/2005/Atom' xmlns:kvd='http://schemas.kelvane.test/kvd/2005' "
    "xmlns:kelvo='http://schemas.kelvane.test/kelvo/2005'><title type='text'>Team stand-up</title>"
    "<kelvo:uid value='standup7@kelvane-calendar.test'/><kvd:recurrence>DTSTART:20300301T080000Z&#13;\\n"
    "DURATION:PT900S&#13;\\nRRULE:FREQ=WEEKLY;BYDAY=MO</kvd:recurrence>"
    "<kvd:transparency value='http://schemas.kelvane.test/kvd/2005#event.opaque'/>"
    "<kvd:eventStatus value='http://schemas.kelvane.test/kvd/2005#event.confirmed'/><kelvo:sequence value='2'/>"
    "</entry>\"}]";

// A file that cannot be opened gives an empty string and no error. A check that some text is
// absent would pass on it, so pair such a check with one that needs content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts overlapping matches, because the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Builds a one-hour event on 6 May 2030, 11:00 to 12:00; DateTime takes the day before the month.
// It has no guests, so a write is not ignored for want of the account's address.
std::unique_ptr<Event> NewEvent(const std::u16string& uid, const std::u16string& title) {
  auto e = std::make_unique<Event>();
  // The source's own id differs from the one the service hands out, which lets a test see that
  // Import leaves it alone.
  e->set_id(u"source-" + uid);
  e->set_ical_uid(uid);
  e->set_title(title);
  e->set_start(std::make_unique<DateTime>(6, 5, 2030, 11, 0, 0, 0));
  e->set_end(std::make_unique<DateTime>(6, 5, 2030, 12, 0, 0, 0));
  e->set_busy_status(kBusy);
  e->set_status(kConfirmed);
  return e;
}

// Builds one changed occurrence of the series weekly-1. The original date at 08:00 has to match an
// occurrence of the rule, so day must be a Monday in March 2030 such as 4, 11 or 18; the new time
// is 09:00 to 09:15, one hour later. With kCancelled the occurrence is left out of the series
// instead.
std::unique_ptr<Event> Exception(int day, const std::u16string& title, int status = kConfirmed) {
  auto x = std::make_unique<Event>();
  x->set_title(title);
  x->set_ical_uid(u"weekly-1");
  x->set_original_date(std::make_unique<DateTime>(day, 3, 2030, 8, 0, 0, 0));
  x->set_start(std::make_unique<DateTime>(day, 3, 2030, 9, 0, 0, 0));
  x->set_end(std::make_unique<DateTime>(day, 3, 2030, 9, 15, 0, 0));
  x->set_busy_status(kBusy);
  x->set_status(status);
  return x;
}

// Runs a seeded service of its own for each test, since gtest builds a new fixture object every
// time. A test opens several backends in turn, and they share the service and one data folder but
// no objects. What a later backend knows has therefore come through the service or through what an
// earlier one left behind.
class KelvoCalendarTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, though TearDown still runs. The log goes
  // into the service's home folder, where Log() looks for it.
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    session_ = InternetOpenW(u"tidewell-test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(session_, nullptr);
    SetLogger(std::make_unique<Logger>(Logger::VERBOSE, FromUtf8(service_.home()), u"kelvo.log"));
  }
  // Runs after the test body has returned, so backends held in its local variables are already
  // destroyed when the session handle they work with is closed.
  void TearDown() override {
    SetLogger(nullptr);
    InternetCloseHandle(session_);
  }
  // A fresh backend, as each synchronisation run makes one.
  std::unique_ptr<Kelvo> Open() {
    // The raw pointer is handed to the backend and is not deleted here.
    auto* connection = new KelvoConnection(session_, u"default", StandInService::Server(), StandInService::Server(),
                                           kEmail, u"correct horse battery", u"Kelvane-Tarvel-0.9.4.1 Test-1.0");
    auto kelvo = std::make_unique<Kelvo>(connection, kEmail, u"default");
    // The same folder for every backend of a test: this is how a second one comes upon the cache
    // of the first.
    kelvo->set_data_folder(service_.home());
    return kelvo;
  }
  // Uses EXPECT because ASSERT needs a function returning void. A failed fetch is recorded and the
  // test goes on with whatever the backend holds.
  std::unique_ptr<Kelvo> Fetched() {
    auto kelvo = Open();
    std::u16string message;
    EXPECT_TRUE(kelvo->FetchEvents(nullptr, message, nullptr)) << ToUtf8(message);
    return kelvo;
  }
  // The event map is keyed by the service's id, so a UID needs a walk through it. The result is
  // null when nothing matches; otherwise the event still belongs to the backend and must not be
  // used after that is gone.
  static Event* ByUid(Kelvo& k, const std::u16string& uid) {
    for (auto& [id, e] : k.events())
      if (e->ical_uid() == uid) return e.get();
    return nullptr;
  }
  // Holds the lines of all backends opened so far in the test, not just those of the latest one.
  std::string Log() { return ReadFile(service_.home() + "/kelvo.log"); }

  StandInService service_{kSeed};
  HINTERNET session_ = nullptr;
};

// Three backends in a row: the first fetches everything and fills the cache, the next two pick up
// one update, one insert and one delete made in between.
TEST_F(KelvoCalendarTest, FullFetchThenDeltaFetchThroughTheFeedCache) {
  auto first = Fetched();
  ASSERT_EQ(first->events().size(), 2u);
  Event* dentist = ByUid(*first, u"dentist1@kelvane-calendar.test");
  ASSERT_NE(dentist, nullptr);
  // The seed asks for 15 minutes, and the event counts in seconds: 15 * 60 = 900.
  EXPECT_EQ(dentist->reminder_seconds(), 900);
  EXPECT_TRUE(ByUid(*first, u"standup7@kelvane-calendar.test")->is_recurring());
  struct stat st;
  ASSERT_EQ(stat(first->GetCachePath().c_str(), &st), 0);
  // The mask takes the bits of group and others, so mode 0600 passes and 0644 would leave 0044.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_NE(ReadLastFullFetchTime(), nullptr);
  EXPECT_EQ(ReadFile(first->GetCachePath()).find("Dentist"), std::string::npos) << "the cache is protected";

  // A change on the service, then the next run asks only for what changed.
  auto changed = NewEvent(u"", u"Dentist moved");
  // The replacement takes over the stored UID, by which the entry is looked up again after the
  // second fetch.
  changed->set_ical_uid(dentist->ical_uid());
  std::u16string newId, message;
  std::unique_ptr<DateTime> stamp;
  ASSERT_EQ(first->Update(dentist->id(), changed.get(), newId, stamp, message), S_OK);
  // The temporary event lives until the end of this statement, long enough for the call.
  ASSERT_EQ(first->Import(NewEvent(u"lunch-1", u"Lunch").get(), newId, stamp, message), S_OK);

  auto second = Fetched();
  std::string log = Log();
  EXPECT_NE(log.find("Base time: "), std::string::npos);
  // (Seed entries stamped in the same second as the first fetch may come again.)
  EXPECT_NE(log.find("Delta feed contains "), std::string::npos);
  // Two seeded entries and the lunch. The renamed dentist entry has to replace its cached copy; if
  // the merge added it instead, there would be four.
  ASSERT_EQ(second->events().size(), 3u);
  EXPECT_EQ(ByUid(*second, u"dentist1@kelvane-calendar.test")->title(), u"Dentist moved");
  EXPECT_NE(ByUid(*second, u"lunch-1"), nullptr);
  EXPECT_EQ(log.find("correct horse"), std::string::npos);
  // Holds when the parameter is not in the log at all or shows up at least once in masked form.
  // SessionIdNeverReachesTheLog in the connection tests looks for the actual value.
  EXPECT_EQ(log.find("kvsessionid=") == std::string::npos || log.find("kvsessionid=...") != std::string::npos, true);

  // A delete reaches the next delta too.
  ASSERT_EQ(second->Delete(ByUid(*second, u"lunch-1")->id(), message), S_OK);
  auto third = Fetched();
  EXPECT_EQ(third->events().size(), 2u);
  EXPECT_EQ(ByUid(*third, u"lunch-1"), nullptr);
}

// Follows one UID through insert, delete and insert again, then a series through import, an update
// with fewer exceptions and its deletion. New backends read the results back, so what is compared
// has made the trip through the service.
TEST_F(KelvoCalendarTest, ImportConflictAndSeriesWithExceptions) {
  auto kelvo = Fetched();
  std::u16string id, message;
  std::unique_ptr<DateTime> stamp;
  auto lunch = NewEvent(u"lunch-2", u"Lunch");
  ASSERT_EQ(kelvo->Import(lunch.get(), id, stamp, message), S_OK);
  ASSERT_NE(stamp, nullptr);
  EXPECT_EQ(lunch->id(), u"source-lunch-2") << "the source keeps its id";
  // Deletes by the id that Import returned; the source event still carries its own.
  ASSERT_EQ(kelvo->Delete(id, message), S_OK);

  // The UID exists as a deleted entry: the insert answers 409 and becomes an
  // update of that entry, one sequence number above the service's.
  std::u16string again;
  lunch->set_title(u"Lunch again");
  ASSERT_EQ(kelvo->Import(lunch.get(), again, stamp, message), S_OK);
  // The same id shows that the deleted entry was revived and no second one made for the UID.
  EXPECT_EQ(again, id);
  // Import writes the number it used back into the source event: the service's 0 plus 1.
  EXPECT_EQ(lunch->sequence_num(), 1);
  std::string data = service_.ReadDataFile();
  EXPECT_NE(data.find("Lunch again"), std::string::npos);
  EXPECT_NE(Log().find("KelvoConnection::AddEntry -> status_code = 409"), std::string::npos);

  // A series with three exceptions: one entry for the series, one for each exception.
  auto series = NewEvent(u"weekly-1", u"Weekly");
  // A series has no times of its own here. The rule carries them: 08:00 from DTSTART and 900
  // seconds, so each occurrence ends at 08:15.
  series->set_start(nullptr);
  series->set_end(nullptr);
  series->set_is_recurring(true);
  series->set_recurrence(Recurrence::Parse(u"DTSTART:20300301T080000Z\r\nDURATION:PT900S\r\nRRULE:FREQ=WEEKLY;BYDAY=MO"));
  series->recurrence()->AddException(Exception(4, u"Moved"));
  series->recurrence()->AddException(Exception(11, u"Moved too"));
  series->recurrence()->AddException(Exception(18, u"", kCancelled));
  std::u16string seriesId;
  ASSERT_EQ(kelvo->Import(series.get(), seriesId, stamp, message), S_OK);
  data = service_.ReadDataFile();
  // The text begins with the opening bracket, so closing tags do not count. Two moved occurrences
  // and the cancelled one make three, and the series entry itself adds none.
  EXPECT_EQ(CountOf(data, "<kvd:originalEvent"), 3);

  auto next = Fetched();
  Event* read = ByUid(*next, u"weekly-1");
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->recurrence()->GetExceptions().size(), 3u);
  auto latest = next->GetUpdated(read);
  ASSERT_NE(latest, nullptr);
  // The stamp of a series takes in its exceptions, so it may equal the series entry's own stamp or
  // be later, but not earlier.
  EXPECT_FALSE(*latest < *read->updated());

  // Dropping one exception clears the service's first (placeholder rule),
  // then writes the series and the two that remain as new entries.
  auto fewer = NewEvent(u"weekly-1", u"Weekly");
  fewer->set_start(nullptr);
  fewer->set_end(nullptr);
  fewer->set_is_recurring(true);
  fewer->set_recurrence(Recurrence::Parse(u"DTSTART:20300301T080000Z\r\nDURATION:PT900S\r\nRRULE:FREQ=WEEKLY;BYDAY=MO"));
  // Compared with the import, 4 March has a new title, 11 March is missing and 18 March stays
  // cancelled. The rule is the same, so the missing exception alone calls for the clearing step.
  fewer->recurrence()->AddException(Exception(4, u"Moved again"));
  fewer->recurrence()->AddException(Exception(18, u"", kCancelled));
  std::u16string sameId;
  ASSERT_EQ(next->Update(read->id(), fewer.get(), sameId, stamp, message), S_OK);
  EXPECT_EQ(sameId, read->id());
  // The rules this test builds start in 2030, so a start in 2020 in the log can come from the
  // placeholder alone.
  EXPECT_NE(Log().find("DTSTART:20200101T000000"), std::string::npos) << "placeholder rule sent";
  auto last = Fetched();
  read = ByUid(*last, u"weekly-1");
  ASSERT_NE(read, nullptr);
  // The placeholder must not outlast the update: the real rule has to be back on the service.
  EXPECT_EQ(read->recurrence()->text(), u"DTSTART:20300301T080000Z\r\nDURATION:PT900S\r\nRRULE:FREQ=WEEKLY;BYDAY=MO");
  std::vector<std::u16string> titles;
  // Cancelled occurrences are skipped, which leaves one title. "Moved too" in the list would mean
  // the dropped exception survived, and "Moved" that the old text did.
  for (Event* x : read->recurrence()->GetExceptions())
    if (x->status() != kCancelled) titles.push_back(x->title());
  EXPECT_EQ(titles, std::vector<std::u16string>{u"Moved again"});

  // Deleting the series deletes its exception entries first.
  ASSERT_EQ(last->Delete(read->id(), message), S_OK);
  auto gone = Fetched();
  EXPECT_EQ(ByUid(*gone, u"weekly-1"), nullptr);
}

// The count in the rule changes while the exceptions stay the same, so their loss on the service
// would show only after a new fetch.
TEST_F(KelvoCalendarTest, ChangedPatternKeepsItsExceptionsOnTheService) {
  auto kelvo = Fetched();
  // Makes a new event at each call, so the import and the update do not share one that the first
  // write may have changed.
  auto series = [](const std::u16string& count) {
    auto e = NewEvent(u"weekly-1", u"Weekly");
    e->set_start(nullptr);
    e->set_end(nullptr);
    e->set_is_recurring(true);
    // The exceptions on 4 and 18 March are the first and third Monday, well inside both six and
    // eight occurrences.
    e->set_recurrence(Recurrence::Parse(u"DTSTART:20300301T080000Z\r\nDURATION:PT900S\r\nRRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=" +
                                        count));
    e->recurrence()->AddException(Exception(4, u"Moved"));
    e->recurrence()->AddException(Exception(18, u"", kCancelled));
    return e;
  };
  std::u16string id, message;
  std::unique_ptr<DateTime> stamp;
  ASSERT_EQ(kelvo->Import(series(u"6").get(), id, stamp, message), S_OK);

  // Six occurrences become eight: the service lets go of the exception
  // entries, the update writes them again.
  auto next = Fetched();
  Event* stored = ByUid(*next, u"weekly-1");
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(next->Update(stored->id(), series(u"8").get(), id, stamp, message), S_OK);

  auto after = Fetched();
  stored = ByUid(*after, u"weekly-1");
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored->recurrence()->text().find(u"COUNT=8"), std::u16string::npos);
  // Keyed by the day of the original date, so the order in which the service returns the
  // exceptions does not matter.
  std::map<int, std::pair<int, std::u16string>> byDay;
  for (Event* x : stored->recurrence()->GetExceptions()) byDay[x->original_date()->day()] = {x->status(), x->title()};
  ASSERT_EQ(byDay.size(), 2u);
  EXPECT_EQ(byDay[4], std::make_pair(int(kConfirmed), std::u16string(u"Moved")));
  // Only the status counts for a cancelled occurrence; its title is not compared.
  EXPECT_EQ(byDay[18].first, int(kCancelled));
}

// The service is up and has entries to give, so it is the cache that makes this fetch fail.
TEST_F(KelvoCalendarTest, FeedCacheThatCannotBeWrittenFailsTheFetch) {
  auto kelvo = Open();
  // A folder where the cache file belongs: the file cannot replace it.
  ASSERT_EQ(mkdir(kelvo->GetCachePath().c_str(), 0700), 0);
  // A file inside keeps the folder from being removed as an empty one to make way for the cache.
  ASSERT_TRUE(std::ofstream(kelvo->GetCachePath() + "/keep").good());
  std::u16string message;
  EXPECT_FALSE(kelvo->FetchEvents(nullptr, message, nullptr));
  // A failed fetch must not leave events behind that a caller could take for a complete calendar.
  EXPECT_TRUE(kelvo->events().empty());
}

// Ignoring an event is an answer of its own: the write returns kCalendarIgnored and sends no
// change, whereas a service that cannot be reached makes the call fail.
TEST_F(KelvoCalendarTest, NotAGuestIsIgnoredAndAnUnreachableServiceFails) {
  auto kelvo = Fetched();
  auto invite = NewEvent(u"party-1", u"Party");
  // The guest list names Bob alone and not the account's own address, which is what makes the
  // backend ignore the event.
  invite->AddGuest(u"bob@example.org", u"Bob", kOrganizer, kAccepted);
  std::u16string id, message;
  std::unique_ptr<DateTime> stamp;
  std::string before = service_.ReadDataFile();
  EXPECT_EQ(kelvo->Import(invite.get(), id, stamp, message), kCalendarIgnored);
  // Comparing the whole data file also catches an entry stored and then removed under a new stamp.
  EXPECT_EQ(service_.ReadDataFile(), before);

  service_.Stop();
  auto offline = Open();
  EXPECT_FALSE(offline->FetchEvents(nullptr, message, nullptr));
  EXPECT_EQ(message, u"Please connect to the internet to use Tidewell.");
  // This backend had already loaded its events, so having data in memory does not let a write
  // succeed offline.
  EXPECT_NE(kelvo->Import(NewEvent(u"x-1", u"X").get(), id, stamp, message), S_OK);
}

// Runs three synchronisations over the same pairs file: a trial, the real one and one that should
// find nothing left to do.
TEST_F(KelvoCalendarTest, BothWaysSyncWithACalendarInMemoryAfterATrialThatChangesNothing) {
  MemoryCalendar outlook(u"Outlook");
  outlook.Put(u"o1", u"outlook-meeting-1", u"Planning", 10);
  std::string pairs = service_.home() + "/pairs.txt";

  auto kelvo = Open();
  std::string before = service_.ReadDataFile();
  {
    // The trial holds a reference to the backend, so it lives in its own block and is gone before
    // kelvo is replaced below.
    CalendarSynchronizer trial(*kelvo, outlook, CalendarSynchronizer::kBothWays, pairs);
    std::u16string message;
    ASSERT_TRUE(trial.LoadCalendars(nullptr, message)) << ToUtf8(message);
    int counts[6] = {0};
    ASSERT_TRUE(trial.SyncCalendars(true, nullptr, counts));
    // Left is the first calendar passed in, the service, and right the one in memory. Planning
    // goes left, the two seeded entries go right.
    EXPECT_EQ(counts[CalendarSynchronizer::kLeftImports], 1);
    EXPECT_EQ(counts[CalendarSynchronizer::kRightImports], 2);
  }
  EXPECT_EQ(service_.ReadDataFile(), before);
  EXPECT_EQ(outlook.store().size(), 1u);
  EXPECT_EQ(outlook.writes_, 0);

  // The same counts as in the trial are expected again, which would not come out if the trial had
  // recorded pairs.
  kelvo = Open();
  CalendarSynchronizer sync(*kelvo, outlook, CalendarSynchronizer::kBothWays, pairs);
  std::u16string message;
  ASSERT_TRUE(sync.LoadCalendars(nullptr, message)) << ToUtf8(message);
  int counts[6] = {0};
  ASSERT_TRUE(sync.SyncCalendars(false, nullptr, counts));
  EXPECT_EQ(counts[CalendarSynchronizer::kLeftImports], 1);
  EXPECT_EQ(counts[CalendarSynchronizer::kRightImports], 2);
  EXPECT_NE(service_.ReadDataFile().find("Planning"), std::string::npos);
  ASSERT_NE(outlook.StoredByUid(u"dentist1@kelvane-calendar.test"), nullptr);
  EXPECT_EQ(outlook.StoredByUid(u"dentist1@kelvane-calendar.test")->title(), u"Dentist");
  // One pair for each event now on both sides: Planning, the dentist and the stand-up.
  EXPECT_EQ(sync.pairs().size(), 3u);

  // In step now: the next run has nothing to do.
  auto again = Open();
  CalendarSynchronizer idle(*again, outlook, CalendarSynchronizer::kBothWays, pairs);
  ASSERT_TRUE(idle.LoadCalendars(nullptr, message));
  int none[6] = {0};
  ASSERT_TRUE(idle.SyncCalendars(false, nullptr, none));
  // Compares all six counters at once, so an unexpected update or delete fails the test as well as
  // an import.
  EXPECT_EQ(std::vector<int>(none, none + 6), std::vector<int>(6, 0));
}

}  // namespace
