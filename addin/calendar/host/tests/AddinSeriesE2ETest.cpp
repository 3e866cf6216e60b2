// A meeting series through the whole add-in as a user meets it: made in the
// mail client (its object model, in this process) with a moved and a
// cancelled occurrence and two attendees, synchronised by the loaded library
// in the host stand-in against the calendar service stand-in, its pattern
// changed in the client, then the series deleted on the service. After each
// run both sides are read back (the client's items, the service's entries)
// and compared field by field.
#include "Kelvo.h"
#include "KelvoConnection.h"
#include "MapiPropHelpers.h"
#include "OutlookCalendar.h"
#include "OutlookTestHelpers.h"
#include "Recurrence.h"
#include "ShellRun.h"
#include "StandInService.h"
#include "StringUtils.h"
#include "outlook.h"
#include "wininet.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace calendar_tidelink_addin;

namespace {

const char16_t kUser[] = u"ann@example.org";


std::string Text(const DateTime* d) { return d ? ToUtf8(DateTime::ToIso8601(*d)) : std::string("(none)"); }

// What the comparison looks at, in one line per field.
std::map<std::string, std::string> Fields(const Event& e) {
  std::map<std::string, std::string> f;
  f["title"] = ToUtf8(e.title());
  f["status"] = std::to_string(e.status());
  if (!e.is_recurring()) {
    f["start"] = Text(e.start());
    f["end"] = Text(e.end());
  }
  for (const auto& [key, guest] : e.guests())
    f["guest " + ToUtf8(guest.email())] =
        "type " + std::to_string(guest.attendance_type()) + " response " + std::to_string(guest.response_status());
  if (const Recurrence* r = e.recurrence()) {
    f["rule"] = ToUtf8(Recurrence::ToICal(*r));
    f["zone"] = ToUtf8(r->time_zone());
    f["rule start"] = Text(r->start_date());
    f["duration"] = std::to_string(r->duration());
    for (Event* x : r->GetExceptions()) {
      const std::string at = "exception " + Text(x->original_date());
      f[at + " status"] = std::to_string(x->status());
      if (x->status() != kCancelled) {
        f[at + " title"] = ToUtf8(x->title());
        f[at + " start"] = Text(x->start());
        f[at + " end"] = Text(x->end());
      }
    }
  }
  return f;
}

// Every field that differs, as "field: client | service".
std::string Differences(const Event& client, const Event& service) {
  auto a = Fields(client), b = Fields(service);
  std::string out;
  for (auto& [k, v] : a)
    if (!b.count(k) || b[k] != v) out += k + ": " + v + " | " + (b.count(k) ? b[k] : "(missing)") + "\n";
  for (auto& [k, v] : b)
    if (!a.count(k)) out += k + ": (missing) | " + v + "\n";
  return out;
}

// The mail client in this process, on the profile the add-in uses; closed
// again before the add-in runs.
class Client {
 public:
  Client() {
    EXPECT_EQ(S_OK, MAPIInitialize(nullptr));
    EXPECT_EQ(S_OK, Platform::Outlook::CreateApplication(&app_));
    UserInfo user;
    user.email = kUser;
    calendar_ = std::make_unique<Outlook>(app_, user);
    std::u16string folder;
    EXPECT_EQ(S_OK, calendar_->Logon(u"Default", folder));
  }
  ~Client() {
    calendar_->Logoff();
    calendar_.reset();
    app_->Release();
    MAPIUninitialize();
  }
  IDispatch* app() const { return app_; }
  outlook_test::Var Item(const std::u16string& id) {
    outlook_test::Var ns = outlook_test::Call(app_, u"GetNamespace", {outlook_test::Var(u"MAPI")});
    return outlook_test::Call(ns.Obj(), u"GetItemFromID", {outlook_test::Var(id.c_str())});
  }
  // Every appointment of the calendar, fully loaded.
  std::vector<Event*> Load() {
    std::u16string message;
    EXPECT_TRUE(calendar_->FetchEvents(nullptr, message, GetNullProgressMonitor())) << ToUtf8(message);
    std::vector<Event*> all;
    for (auto& [id, e] : calendar_->events()) {
      EXPECT_TRUE(calendar_->LoadEvent(e.get())) << ToUtf8(id);
      all.push_back(e.get());
    }
    return all;
  }

 private:
  IDispatch* app_ = nullptr;
  std::unique_ptr<Outlook> calendar_;
};

class AddinSeriesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start()) << "calendar service stand-in did not start";
    home_ = service_.home();
    setenv("PAIRWELL_MACHINE_HIVE", (home_ + "/machine.reg").c_str(), 1);
    setenv("TIDEWELL_OBJECT_NAME_SUFFIX", (".series" + std::to_string(getpid())).c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    // The user, the client and the add-in live in Berlin.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    ASSERT_EQ(Shell(editor_ + " create-profile Default").status, 0);
    ASSERT_EQ(Shell(editor_ + " create-store Default Personal").status, 0);
    const std::string data = home_ + "/.local/state/Kelvane/Tidewell/data_files";
    std::filesystem::create_directories(data);
    std::ofstream(data + "/settings.txt") << "[General]\nEMAIL=ann@example.org\nPASSWORD=correct horse battery\n"
                                             "PROFILE=Default\n";
    ShellResult reg = Shell(host_ + " register " + TIDEWELL_LIBRARY);
    ASSERT_EQ(reg.status, 0) << reg.out;
    session_ = InternetOpenW(u"series-e2e", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  }
  void TearDown() override {
    InternetCloseHandle(session_);
    Shell(host_ + " unregister " + TIDEWELL_LIBRARY);
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // One manual run of the add-in, as the tray program starts it.
  void Sync(const char* step) {
    ShellResult run = Shell(host_ + " run --sync manual --timeout 120");
    ASSERT_EQ(run.status, 0) << step << "\n" << run.out;
    ASSERT_NE(run.out.find("SYNC_DONE"), std::string::npos) << step << "\n" << run.out;
    ASSERT_NE(run.out.find("MESSAGE: \n"), std::string::npos) << step << " reported a problem\n" << run.out;
  }

  // The service's events as the add-in reads them (a cache of its own).
  std::unique_ptr<Kelvo> Service() {
    auto* connection = new KelvoConnection(session_, u"default", StandInService::Server(), StandInService::Server(),
                                           kUser, u"correct horse battery", u"Kelvane-Tarvel-0.9.4.1 e2e");
    auto kelvo = std::make_unique<Kelvo>(connection, kUser, u"default");
    std::filesystem::create_directories(home_ + "/reader");
    kelvo->set_data_folder(home_ + "/reader");
    std::filesystem::remove(kelvo->GetCachePath());
    std::u16string message;
    EXPECT_TRUE(kelvo->FetchEvents(nullptr, message, nullptr)) << ToUtf8(message);
    return kelvo;
  }

  // The add-in's log lines of its last runs, for a failure's message.
  std::string AddinLog() const {
    std::string text;
    for (auto& entry : std::filesystem::directory_iterator(home_ + "/.local/state/Kelvane/Tidewell/logs")) {
      std::ifstream in(entry.path());
      std::stringstream s;
      s << in.rdbuf();
      text += s.str();
    }
    return text.size() > 20000 ? text.substr(text.size() - 20000) : text;
  }

  static Event* Titled(const std::vector<Event*>& events, const std::u16string& title) {
    for (Event* e : events)
      if (e->title() == title) return e;
    return nullptr;
  }

  // Both sides hold the one series, equal field by field; the rule and the
  // exceptions are as expected.
  void CompareSides(const char* step, int count) {
    Client client;
    std::vector<Event*> local = client.Load();
    ASSERT_EQ(1u, local.size()) << step;
    Event* mine = local[0];
    ASSERT_FALSE(mine->load_failed()) << step;
    auto hosted = Service();
    ASSERT_EQ(1u, hosted->events().size()) << step;
    Event* theirs = hosted->events().begin()->second.get();
    EXPECT_EQ(mine->ical_uid(), theirs->ical_uid()) << step;
    EXPECT_EQ("", Differences(*mine, *theirs)) << step;

    // What both should say.
    const Recurrence* rule = theirs->recurrence();
    ASSERT_NE(nullptr, rule) << step;
    EXPECT_EQ(u"Europe/Berlin", rule->time_zone()) << step;
    EXPECT_EQ(DateTime(7, 1, 2030, 8, 0, 0, 0), *rule->start_date()) << step;
    EXPECT_EQ(3600, rule->duration()) << step;
    EXPECT_EQ(Recurrence::kWeekly, rule->frequency()) << step;
    EXPECT_EQ(Recurrence::kMonday, rule->day_of_week_mask()) << step;
    EXPECT_EQ(count, rule->count()) << step;
    std::map<std::string, Event*> exceptions;
    for (Event* x : rule->GetExceptions()) exceptions[Text(x->original_date())] = x;
    ASSERT_EQ(2u, exceptions.size()) << step;
    Event* moved = exceptions["2030-01-14T08:00:00.000Z"];
    Event* cancelled = exceptions["2030-01-28T08:00:00.000Z"];
    ASSERT_TRUE(moved && cancelled) << step;
    EXPECT_EQ(kCancelled, cancelled->status()) << step;
    EXPECT_EQ(u"Team review (moved)", moved->title()) << step;
    EXPECT_EQ("2030-01-15T10:00:00.000Z", Text(moved->start())) << step;
    EXPECT_EQ("2030-01-15T11:00:00.000Z", Text(moved->end())) << step;
    std::map<std::u16string, std::pair<int, int>> guests;
    for (const auto& [key, g] : theirs->guests()) guests[g.email()] = {g.attendance_type(), g.response_status()};
    std::map<std::u16string, std::pair<int, int>> expected = {{u"ann@example.org", {kOrganizer, kAccepted}},
                                                              {u"bob@example.org", {kRequired, kAccepted}},
                                                              {u"carol@example.org", {kOptional, kDeclined}}};
    EXPECT_EQ(expected, guests) << step;
  }

  StandInService service_{"[]"};
  std::string home_;
  const std::string editor_ = STOREEDITOR;
  const std::string host_ = ADDINHOST;
  HINTERNET session_ = nullptr;
};

}  // namespace

TEST_F(AddinSeriesE2E, SeriesWithExceptionsAndAttendeesSurvivesChangesBothWays) {
  using namespace outlook_test;
  std::u16string seriesId;
  {
    // Mondays 09:00-10:00 from 2030-01-07, six times; the second moved to
    // Tuesday 11:00, the fourth cancelled; Bob required and accepted, Carol
    // optional and declined.
    Client client;
    Var item = Call(client.app(), u"CreateItem", {Var(1)});
    ASSERT_EQ(S_OK, Put(item.Obj(), u"Subject", Var(u"Team review")));
    ASSERT_EQ(S_OK, Put(item.Obj(), u"Start", Var::Date(MakeDate(2030, 1, 7, 9))));
    ASSERT_EQ(S_OK, Put(item.Obj(), u"End", Var::Date(MakeDate(2030, 1, 7, 10))));
    ASSERT_EQ(S_OK, Put(item.Obj(), u"MeetingStatus", Var(1)));
    Var recipients = Get(item.Obj(), u"Recipients");
    const struct {
      const char16_t* address;
      LONG type, response;
    } attendees[] = {{u"bob@example.org", 1, 3}, {u"carol@example.org", 2, 4}};
    for (const auto& a : attendees) {
      Var r = Call(recipients.Obj(), u"Add", {Var(a.address)});
      Call(r.Obj(), u"Resolve");
      ASSERT_EQ(S_OK, Put(r.Obj(), u"Type", Var(a.type)));
      ASSERT_EQ(S_OK, Put(r.Obj(), u"MeetingResponseStatus", Var(a.response)));
    }
    Var pattern = Call(item.Obj(), u"GetRecurrencePattern");
    ASSERT_EQ(S_OK, Put(pattern.Obj(), u"RecurrenceType", Var(1)));
    ASSERT_EQ(S_OK, Put(pattern.Obj(), u"DayOfWeekMask", Var(2)));
    ASSERT_EQ(S_OK, Put(pattern.Obj(), u"Occurrences", Var(6)));
    Call(item.Obj(), u"Save");
    // The client names the user as the organizer of a meeting it sends.
    std::u16string me = kUser, name = u"Ann";
    SPropValue sender[2] = {};
    sender[0].ulPropTag = PR_SENDER_EMAIL_ADDRESS_W;
    sender[0].Value.lpszW = (LPWSTR)me.c_str();
    sender[1].ulPropTag = PR_SENDER_NAME_W;
    sender[1].Value.lpszW = (LPWSTR)name.c_str();
    for (SPropValue& v : sender) ASSERT_EQ(S_OK, SetMapiProperty(item.Obj(), &v));
    Var moved = Call(pattern.Obj(), u"GetOccurrence", {Var::Date(MakeDate(2030, 1, 14, 9))});
    ASSERT_NE(nullptr, moved.Obj());
    ASSERT_EQ(S_OK, Put(moved.Obj(), u"Start", Var::Date(MakeDate(2030, 1, 15, 11))));
    ASSERT_EQ(S_OK, Put(moved.Obj(), u"End", Var::Date(MakeDate(2030, 1, 15, 12))));
    ASSERT_EQ(S_OK, Put(moved.Obj(), u"Subject", Var(u"Team review (moved)")));
    Call(moved.Obj(), u"Save");
    Var gone = Call(pattern.Obj(), u"GetOccurrence", {Var::Date(MakeDate(2030, 1, 28, 9))});
    ASSERT_NE(nullptr, gone.Obj());
    Call(gone.Obj(), u"Delete");
    seriesId = Get(item.Obj(), u"EntryID").Text();
  }

  Sync("first run");
  CompareSides("after the first run", 6);
  // The service holds the moved occurrence at the time the user gave it.
  std::string data = service_.ReadDataFile();
  EXPECT_NE(data.find("startTime=\\\"2030-01-15T10:00:00.000Z\\\""), std::string::npos) << data;

  {
    // Six occurrences become eight in the client. The client's change stamp
    // (LastModificationTime) counts whole seconds, so an edit in the second
    // of the series' last save could not be told from it: the user edits at
    // least a second later, as a person does.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Client client;
    Var item = client.Item(seriesId);
    Var pattern = Call(item.Obj(), u"GetRecurrencePattern");
    ASSERT_EQ(S_OK, Put(pattern.Obj(), u"Occurrences", Var(8)));
    Call(item.Obj(), u"Save");
  }
  Sync("run after the pattern changed");
  CompareSides("after the pattern changed", 8);
  // Another run has nothing to do.
  data = service_.ReadDataFile();
  Sync("idle run");
  EXPECT_EQ(data, service_.ReadDataFile());
  CompareSides("after an idle run", 8);

  {
    // The series is deleted on the service: its entry only, as the service's
    // own pages do; the occurrences' entries stay behind there.
    auto hosted = Service();
    ASSERT_EQ(1u, hosted->events().size());
    Url edit;
    ASSERT_TRUE(hosted->GetEditUrl(hosted->events().begin()->first, edit));
    std::u16string message;
    ASSERT_TRUE(hosted->connection()->DeleteEntry(edit, message));
  }
  Sync("run after the series was deleted on the service");
  {
    Client client;
    std::vector<Event*> local = client.Load();
    std::string left;
    for (Event* e : local) left += ToUtf8(e->title()) + " (" + ToUtf8(e->ical_uid()) + ")\n";
    EXPECT_TRUE(local.empty()) << "left in the client:\n" << left << AddinLog();
  }
  // Nothing came back to the service either, and another run keeps it so.
  data = service_.ReadDataFile();
  Sync("idle run after the delete");
  EXPECT_EQ(data, service_.ReadDataFile());
  Client client;
  EXPECT_TRUE(client.Load().empty());
}

namespace {

// One service entry with a recurrence text (lines joined by "\n").
std::string RuleEntry(const std::string& title, const std::string& uid, const std::string& rule) {
  std::string text;
  for (char c : rule) text += c == '\n' ? std::string("&#13;\\n") : std::string(1, c);
  return "{\"xml\": \"<entry xmlns='http://www.w3.org/2005/Atom' xmlns:kvd='http://schemas.kelvane.test/kvd/2005' "
         "xmlns:kelvo='http://schemas.kelvane.test/kelvo/2005'><category "
         "scheme='http://schemas.kelvane.test/kvd/2005#kind' term='http://schemas.kelvane.test/kvd/2005#event'/>"
         "<title type='text'>" + title + "</title><kelvo:uid value='" + uid + "'/><kvd:recurrence>" + text +
         "</kvd:recurrence><kvd:transparency value='http://schemas.kelvane.test/kvd/2005#event.opaque'/>"
         "<kvd:eventStatus value='http://schemas.kelvane.test/kvd/2005#event.confirmed'/>"
         "<kelvo:sequence value='0'/></entry>\"}";
}

// What both sides must agree on for a series: the instants and the rule's
// dates (the RRULE line; the start line names its zone in each side's words).
std::map<std::string, std::string> SeriesFields(const Event& e) {
  std::map<std::string, std::string> f;
  f["title"] = ToUtf8(e.title());
  if (const Recurrence* r = e.recurrence()) {
    std::string text = ToUtf8(Recurrence::ToICal(*r));
    f["rrule"] = text.substr(text.find("RRULE:"));
    f["start"] = Text(r->start_date());
    f["until"] = Text(r->until_date());
    f["duration"] = std::to_string(r->duration());
    f["count"] = std::to_string(r->count());
  }
  return f;
}

class AddinRuleRoundTripE2E : public AddinSeriesE2E {
 protected:
  // One run; its output (the result message included).
  std::string RunSync(const char* step) {
    ShellResult run = Shell(host_ + " run --sync manual --timeout 120");
    EXPECT_EQ(run.status, 0) << step << "\n" << run.out;
    EXPECT_NE(run.out.find("SYNC_DONE"), std::string::npos) << step << "\n" << run.out;
    return run.out;
  }
  // Both sides, by title.
  void Sides(std::map<std::u16string, std::map<std::string, std::string>>& client,
             std::map<std::u16string, std::map<std::string, std::string>>& service) {
    Client c;
    for (Event* e : c.Load()) {
      EXPECT_FALSE(e->load_failed()) << ToUtf8(e->title());
      client[e->title()] = SeriesFields(*e);
    }
    auto hosted = Service();
    for (auto& [id, e] : hosted->events()) service[e->title()] = SeriesFields(*e);
  }
};

}  // namespace

TEST_F(AddinRuleRoundTripE2E, SeriesCrossWithTheirDatesOrStayAsTheyAre) {
  using namespace outlook_test;
  service_.Stop();
  // The service's series, written into its data file before it starts.
  {
    std::string seed = "[" +
        RuleEntry("Every other year", "biennial@example.org",
                  "DTSTART;TZID=Europe/Berlin:20300310T090000\nDURATION:PT3600S\nRRULE:FREQ=YEARLY;INTERVAL=2") +
        "," +
        RuleEntry("In UTC", "utc@example.org", "DTSTART:20300301T080000Z\nDURATION:PT900S\nRRULE:FREQ=WEEKLY;BYDAY=MO") +
        "," +
        RuleEntry("In Kolkata", "kolkata@example.org",
                  "DTSTART;TZID=Asia/Kolkata:20300304T093000\nDURATION:PT1800S\n"
                  "RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=MO,TH") +
        "," +
        RuleEntry("Three fourth days", "numbered@example.org",
                  "DTSTART;TZID=Europe/Berlin:20300325T100000\nDURATION:PT3600S\n"
                  "RRULE:FREQ=MONTHLY;BYDAY=4MO,4TU,4TH") +
        "]";
    // The stand-in's first data file, as it writes one, with these entries.
    std::ofstream(service_.dataFile())
        << "{\"accounts\": [{\"email\": \"ann@example.org\", \"password\": \"correct horse battery\"}],"
           " \"calendars\": {\"ann@example.org\": " << seed << "}}";
  }
  ASSERT_TRUE(service_.Start());
  {
    // A yearly series on 29 February made in the client: the client puts it
    // on the 28th in other years.
    Client client;
    Var item = Call(client.app(), u"CreateItem", {Var(1)});
    ASSERT_EQ(S_OK, Put(item.Obj(), u"Subject", Var(u"Leap day")));
    ASSERT_EQ(S_OK, Put(item.Obj(), u"Start", Var::Date(MakeDate(2028, 2, 29, 9))));
    ASSERT_EQ(S_OK, Put(item.Obj(), u"End", Var::Date(MakeDate(2028, 2, 29, 10))));
    Var pattern = Call(item.Obj(), u"GetRecurrencePattern");
    ASSERT_EQ(S_OK, Put(pattern.Obj(), u"RecurrenceType", Var(5)));
    ASSERT_EQ(S_OK, Put(pattern.Obj(), u"Occurrences", Var(6)));
    Call(item.Obj(), u"Save");
  }
  const std::string before = service_.ReadDataFile();

  std::string afterFirst;
  for (const char* step : {"first run", "second run"}) {
    std::string out = RunSync(step);
    // The second run, with nothing changed, writes nothing to the service.
    if (afterFirst.empty())
      afterFirst = service_.ReadDataFile();
    else
      EXPECT_EQ(afterFirst, service_.ReadDataFile()) << step;
    // The refused series is named in the run's message.
    EXPECT_NE(out.find("Three fourth days"), std::string::npos) << step << "\n" << out;
    std::map<std::u16string, std::map<std::string, std::string>> client, service;
    Sides(client, service);
    EXPECT_EQ(0u, client.count(u"Three fourth days")) << step;
    ASSERT_EQ(1u, service.count(u"Three fourth days")) << step;
    for (const char16_t* title : {u"Every other year", u"In UTC", u"In Kolkata", u"Leap day"}) {
      ASSERT_EQ(1u, client.count(title)) << step << " " << ToUtf8(title) << "\n" << AddinLog();
      ASSERT_EQ(1u, service.count(title)) << step << " " << ToUtf8(title);
      EXPECT_EQ(client[title], service[title]) << step << " " << ToUtf8(title);
    }
    EXPECT_EQ("RRULE:FREQ=YEARLY;INTERVAL=2;BYMONTHDAY=10;BYMONTH=3", client[u"Every other year"]["rrule"]) << step;
    EXPECT_EQ("2030-03-10T08:00:00.000Z", client[u"Every other year"]["start"]) << step;
    EXPECT_EQ("2030-03-01T08:00:00.000Z", client[u"In UTC"]["start"]) << step;
    EXPECT_EQ("2030-03-04T04:00:00.000Z", client[u"In Kolkata"]["start"]) << step;
    EXPECT_EQ("RRULE:FREQ=YEARLY;COUNT=6;BYMONTHDAY=28,29;BYSETPOS=-1;BYMONTH=2", client[u"Leap day"]["rrule"])
        << step;
  }
  // The service's own words for its rules are kept.
  std::string after = service_.ReadDataFile();
  for (const char* rule : {"FREQ=YEARLY;INTERVAL=2", "DTSTART:20300301T080000Z", "FREQ=MONTHLY;BYDAY=4MO,4TU,4TH",
                           "DTSTART;TZID=Asia/Kolkata:20300304T093000"})
    EXPECT_NE(after.find(rule), std::string::npos) << rule << "\n" << after;
  EXPECT_NE(before, after);  // the leap-day series was uploaded
  // A third run with no change writes nothing.
  RunSync("third run");
  EXPECT_EQ(after, service_.ReadDataFile());
}
