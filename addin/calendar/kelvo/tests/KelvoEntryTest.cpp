// The entry format both ways, the delta merge and the feed's events, on
// documents in memory; the write side against a scripted transport.
#include "HttpSender.h"
#include "Kelvo.h"
#include "KelvoConnection.h"
#include "KelvoXml.h"
#include "Streams.h"
#include "Recurrence.h"
#include "StringUtils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

using namespace calendar_tidelink_addin;
using calendar_tidelink_addin::kelvoxml::ParseDocument;
using calendar_tidelink_addin::kelvoxml::Select;
using calendar_tidelink_addin::kelvoxml::SelectAll;

namespace {

const char16_t kMe[] = u"ann@example.org";
// Namespace declarations for hand-written documents. Single quotes keep them easy to embed and
// also tell these texts apart from written ones, whose attributes use double quotes.
const std::string kNs =
    "xmlns='http://www.w3.org/2005/Atom' xmlns:kvd='http://schemas.kelvane.test/kvd/2005' "
    "xmlns:kelvo='http://schemas.kelvane.test/kelvo/2005'";
const std::string kKvd = "http://schemas.kelvane.test/kvd/2005";
const std::string kBase = "https://www.kelvane.test/calendar/feeds/default/private/full/";

// The service's part of an entry: id, stamp and edit link.
std::string ServicePart(const std::string& id, const std::string& updated = "2030-01-01T10:00:00.000Z") {
  // The edit link is the id with /1 added, so its last path segment is 1. The scripted tests
  // further down see an update as "PUT 1" for that reason.
  return "<id>" + kBase + id + "</id><updated>" + updated + "</updated><link rel='edit' href='" + kBase + id +
         "/1'/>";
}

// The UID is the id with @x added, and an exception entry therefore has a UID different from its
// series. The sequence is passed as text so that a test can give an invalid one.
std::string Entry(const std::string& id, const std::string& inner, const std::string& status = "confirmed",
                  const std::string& seq = "0", const std::string& ns = kNs) {
  return "<entry " + ns + ">" + ServicePart(id) + "<kelvo:uid value='" + id + "@x'/>" + inner +
         "<kvd:transparency value='" + kKvd + "#event.opaque'/><kvd:eventStatus value='" + kKvd + "#event." + status +
         "'/><kelvo:sequence value='" + seq + "'/></entry>";
}
const std::string kWhen = "<kvd:when startTime='2030-03-04T09:00:00.000Z' endTime='2030-03-04T10:00:00.000Z'/>";
// Here the line feed is already real, since there is no JSON around the text; the carriage return
// is again a character reference so that it survives parsing.
const std::string kRule =
    "<kvd:recurrence>DTSTART:20300301T080000Z&#13;\nDURATION:PT900S&#13;\nRRULE:FREQ=WEEKLY;BYDAY=MO</kvd:recurrence>";

// Returns the root element and hands the document back through doc. When the text does not parse,
// the failure is recorded and the node may be null, as a function with a result cannot use ASSERT.
ComRef<IXMLDOMNode> Root(const std::string& xml, ComRef<IXMLDOMDocument>& doc) {
  EXPECT_EQ(ParseDocument(FromUtf8(xml), doc), S_OK) << xml;
  ComRef<IXMLDOMElement> root;
  if (doc) doc->get_documentElement(root.Out());
  return ComRef<IXMLDOMNode>(root.Get());
}

// Takes the entry through the backend's own reader. The result is null when the entry lacks what
// an event cannot do without.
std::unique_ptr<Event> Read(Kelvo& kelvo, const std::string& xml) {
  ComRef<IXMLDOMDocument> doc;
  return kelvo.CreateEventFromEntry(Root(xml, doc).Get());
}

// xmllint's verdict on the text (well-formed, namespaces declared).
bool XmlLintAccepts(const std::u16string& text) {
  char path[] = "/tmp/kelvo-entry-XXXXXX";
  // mkstemp writes the final name into path, which is why that is an array and not a pointer to a
  // literal.
  int fd = mkstemp(path);
  std::string bytes = ToUtf8(text);
  // A short write counts as a failure, since xmllint would otherwise judge a cut-off text.
  bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  close(fd);
  // Zero means that xmllint ran and found no error. On a machine without the tool the shell
  // returns another value and the answer is false.
  ok = ok && std::system(("xmllint --noout '" + std::string(path) + "' 2>/dev/null").c_str()) == 0;
  unlink(path);
  return ok;
}

// What the service adds to an entry it stores.
std::string AsStored(const std::u16string& written, const std::string& id) {
  // Inserts the id, stamp and edit link right behind the first closing bracket, so the text must
  // begin with the entry's start tag and not with an XML declaration.
  std::string text = ToUtf8(written);
  size_t close = text.find('>');
  return text.substr(0, close + 1) + ServicePart(id) + text.substr(close + 1);
}

// An event with a value for most of what an entry can carry. The title needs escaping, the body
// has a CR LF line end, and the account is among the guests, without which the event would not be
// written.
std::unique_ptr<Event> SampleEvent() {
  auto e = std::make_unique<Event>();
  e->set_ical_uid(u"040000008200E00074C5B7101A82E008-lunch");
  e->set_title(u"Lunch & <talk>");
  e->set_location(u"Quay 3");
  e->set_body(u"Line one\r\nLine two");
  e->set_start(std::make_unique<DateTime>(6, 5, 2030, 11, 0, 0, 0));
  e->set_end(std::make_unique<DateTime>(6, 5, 2030, 12, 0, 0, 0));
  e->set_busy_status(kBusy);
  e->set_status(kTentative);
  e->set_reminder_set(true);
  e->set_reminder_seconds(900);
  e->set_sequence_num(4);
  e->AddGuest(kMe, u"Ann", kOrganizer, kAccepted);
  e->AddGuest(u"bob@example.org", u"Bob", kOptional, kDeclined);
  return e;
}

}  // namespace

// Writes a single event, a series and an all-day event, then adds what the service would add and
// reads them back. What a writer loses or a reader misunderstands shows up as a difference between
// the two events.
TEST(KelvoEntry, WrittenEntriesAreValidXmlAndReadBackAsTheSameEvent) {
  // No connection is needed, as turning events into entries and back sends no request.
  Kelvo kelvo(nullptr, kMe, u"default");
  auto single = SampleEvent();
  auto series = SampleEvent();
  series->set_start(nullptr);
  series->set_end(nullptr);
  series->set_is_recurring(true);
  series->set_recurrence(Recurrence::Parse(u"DTSTART:20300301T080000Z\r\nDURATION:PT900S\r\nRRULE:FREQ=WEEKLY;BYDAY=MO"));
  ASSERT_NE(series->recurrence(), nullptr);
  auto allDay = SampleEvent();
  allDay->set_all_day(true);
  // Dates without a time of day, 6 to 7 May, to go with the all-day flag.
  allDay->set_start(std::make_unique<DateTime>(6, 5, 2030));
  allDay->set_end(std::make_unique<DateTime>(7, 5, 2030));
  allDay->set_busy_status(kFree);
  allDay->set_reminder_set(false);
  // The reader reports an entry without a reminder as unset with -1 seconds, so the source must
  // say the same for the two to be equal.
  allDay->set_reminder_seconds(-1);
  allDay->guests().clear();

  for (Event* e : {single.get(), series.get(), allDay.get()}) {
    std::u16string text;
    // An empty id asks for a new entry, not for changes to one that was read before.
    ASSERT_EQ(kelvo.GetEventXml(e, u"", text, true, false), S_OK);
    EXPECT_TRUE(XmlLintAccepts(text)) << ToUtf8(text);
    auto back = Read(kelvo, AsStored(text, "e1"));
    ASSERT_NE(back, nullptr) << ToUtf8(text);
    EXPECT_FALSE(back->load_failed());
    EXPECT_TRUE(back->Equals(*e)) << ToUtf8(back->Dump()) << "\n" << ToUtf8(e->Dump());
    EXPECT_EQ(back->sequence_num(), 4);
    EXPECT_EQ(back->ical_uid(), e->ical_uid());
    Url edit;
    // Reading an entry also records its edit link under the event's id, and later writes depend on
    // that.
    EXPECT_TRUE(kelvo.GetEditUrl(back->id(), edit));
  }
  // A fresh entry holds its elements in the service's order.
  std::u16string text;
  ASSERT_EQ(kelvo.GetEventXml(single.get(), u"", text, true, false), S_OK);
  std::string s = ToUtf8(text);
  // Each tag's first position must lie behind that of the tag before. Starting from 0 works
  // because the text opens with the entry tag itself.
  size_t last = 0;
  for (const char* tag : {"<category", "<kelvo:sendEventNotifications", "<title", "<kvd:where", "<content",
                          "<kelvo:syncEvent", "<kelvo:uid", "<kvd:when", "<kvd:transparency", "<kvd:eventStatus",
                          "<kvd:who", "<kelvo:sequence"}) {
    size_t at = s.find(tag);
    ASSERT_NE(at, std::string::npos) << tag;
    EXPECT_GT(at, last) << tag;
    last = at;
  }
  // The 900 seconds of the sample go out as 900 / 60 = 15 minutes.
  EXPECT_NE(s.find("minutes=\"15\""), std::string::npos);
}

// Covers what the reader fills in, what it adds up, which damage it tolerates with a mark on the
// event and which makes it give up on the entry.
TEST(KelvoEntry, ReaderCases) {
  Kelvo kelvo(nullptr, kMe, u"default");
  const std::string org = "<kvd:who rel='" + kKvd + "#event.organizer' email='ann@example.org'/>";
  const std::string other = "<kvd:who rel='" + kKvd + "#event.attendee' email='BOB@Example.ORG'/>";
  // Organizer alone without status: no guests; with another: two, names filled.
  auto e = Read(kelvo, Entry("a", kWhen + org));
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->HasGuests());
  e = Read(kelvo, Entry("b", kWhen + org + other));
  ASSERT_EQ(e->guests().size(), 2u);
  const Attendee& bob = e->guests().at(u"bob@example.org");
  // Without a name in the entry the address stands in for it, in lower case as well.
  EXPECT_EQ(bob.name(), u"bob@example.org");
  EXPECT_EQ(bob.attendance_type(), kRequired);
  // An entry that says nothing about the answer leaves the guest as invited.
  EXPECT_EQ(e->guests().at(kMe).response_status(), kInvited);

  struct Case {
    std::string reminder;
    bool set;
    int seconds;
  } reminders[] = {{"hours='1'", true, 3600}, {"days='0'", false, -1}, {"minutes='10' days='1'", true, 87000}};
  // Units are added up: 10 minutes and 1 day make 600 + 86400 = 87000 seconds. A sum of zero
  // counts as no reminder, with -1 seconds.
  for (const Case& c : reminders) {
    auto r = Read(kelvo, Entry("r", "<kvd:when startTime='2030-03-04T09:00:00.000Z' endTime='2030-03-04T10:00:00.000Z'>"
                                        "<kvd:reminder method='alert' " + c.reminder + "/></kvd:when>"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->reminder_set(), c.set) << c.reminder;
    EXPECT_EQ(r->reminder_seconds(), c.seconds) << c.reminder;
  }
  // A part that cannot be read keeps the event but marks it.
  for (const std::string& broken :
       {Entry("m", "<kvd:when startTime='2030-03-04' endTime='2030-03-04T10:00:00.000Z'/>"),
        Entry("n", kWhen, "confirmed", "-2"), Entry("o", kWhen + "<kvd:who email='x@y'/>"),
        Entry("p", "<kvd:recurrence>RRULE:FREQ=SECONDLY</kvd:recurrence>")}) {
    // The four entries have a date mixed with a time, a negative sequence, a guest without a role
    // and a rule with an unsupported frequency. Callers get an event in these cases and have to
    // look at load_failed before relying on it.
    auto b = Read(kelvo, broken);
    ASSERT_NE(b, nullptr) << broken;
    EXPECT_TRUE(b->load_failed()) << broken;
  }
  // No id, edit link or stamp: no event at all.
  EXPECT_EQ(Read(kelvo, "<entry " + kNs + "><updated>2030-01-01T10:00:00.000Z</updated></entry>"), nullptr);
  // Here the id and the edit link are present, and the stamp that cannot be read is enough to
  // refuse the entry.
  EXPECT_EQ(Read(kelvo, "<entry " + kNs + "><id>" + kBase + "q</id><updated>x</updated><link rel='edit' href='" +
                            kBase + "q/1'/></entry>"),
            nullptr);
}

// An update edits the entry as it was last read, so an element unknown to the writers goes back
// unchanged instead of being lost on the service.
TEST(KelvoEntry, PatchingKeepsWhatTheWritersDoNotKnow) {
  Kelvo kelvo(nullptr, kMe, u"default");
  ComRef<IXMLDOMDocument> doc;
  auto node = Root(Entry("s", "<title>Old</title><kelvo:unknown value='keep'/>" + kWhen, "confirmed", "7"), doc);
  // Puts the node where a fetch would have left it; GetEventXml finds it by the id s.
  kelvo.entryNodes()[u"s"] = node;

  auto e = SampleEvent();
  // The part behind the bar is not for the service: the entry is written with series-uid alone.
  e->set_ical_uid(u"series-uid|20300304");
  // The entry already has 7. The higher number wins, so 3 is written as 7 here, and 9 further down
  // replaces it.
  e->set_sequence_num(3);
  std::u16string text;
  ASSERT_EQ(kelvo.GetEventXml(e.get(), u"s", text, false, false), S_OK);
  std::string s = ToUtf8(text);
  EXPECT_TRUE(XmlLintAccepts(text)) << s;
  EXPECT_LT(s.find("<title"), s.find("<kelvo:unknown")) << s;  // reused element stays in place
  EXPECT_NE(s.find("kelvo:sequence value=\"7\""), std::string::npos) << s;
  EXPECT_NE(s.find("kelvo:uid value=\"series-uid\""), std::string::npos) << s;
  EXPECT_NE(s.find(kBase + "s/1"), std::string::npos) << s;  // the edit link goes back as it came
  e->set_sequence_num(9);
  ASSERT_EQ(kelvo.GetEventXml(e.get(), u"s", text, false, false), S_OK);
  EXPECT_NE(ToUtf8(text).find("kelvo:sequence value=\"9\""), std::string::npos);

  // Single to recurring: the times go, the rule and the reminder sit under the entry.
  e->set_is_recurring(true);
  e->set_recurrence(Recurrence::Parse(u"DTSTART:20300301T080000Z\r\nDURATION:PT900S\r\nRRULE:FREQ=DAILY"));
  ASSERT_EQ(kelvo.GetEventXml(e.get(), u"s", text, false, false), S_OK);
  ComRef<IXMLDOMDocument> written;
  // Parsed again so that the paths below test where an element sits: they match direct children of
  // the entry.
  auto entry = Root(ToUtf8(text), written);
  ComRef<IXMLDOMNode> found;
  // S_FALSE says that the search worked and found nothing, unlike an error code.
  EXPECT_EQ(Select(entry.Get(), u"kvd:when", found), S_FALSE);
  EXPECT_EQ(Select(entry.Get(), u"kvd:recurrence", found), S_OK);
  EXPECT_EQ(Select(entry.Get(), u"kvd:reminder", found), S_OK);

  // Guests without the account: not written; no guests at all: written.
  e->guests().erase(kMe);
  EXPECT_EQ(kelvo.GetEventXml(e.get(), u"", text, true, false), kCalendarIgnored);
  e->guests().clear();
  EXPECT_EQ(kelvo.GetEventXml(e.get(), u"", text, true, false), S_OK);
}

// Merges a small delta into the same five entries for each case and compares the ids that remain,
// in order. An entry that comes again is taken out and added at the end, and what happens to a
// series decides the fate of its exceptions.
TEST(KelvoFeed, DeltaMergeReplacesDropsAndKeepsExceptionsByTheirSeries) {
  Kelvo kelvo(nullptr, kMe, u"default");
  auto feed = [](const std::string& stamp, const std::string& entries) {
    return "<feed " + kNs + "><updated>" + stamp + "</updated>" + entries + "</feed>";
  };
  std::string exception = "<kvd:originalEvent id='s' href='" + kBase + "s'><kvd:when startTime='2030-03-04T08:00:00.000Z'/></kvd:originalEvent>";
  // The id s2 begins like s but is another series. It must survive each case, so exceptions have
  // to be matched by the series they name and not by the start of an id.
  std::string base = feed("2030-01-01T00:00:00.000Z",
                          Entry("one", kWhen) + Entry("two", kWhen) + Entry("s", kRule, "confirmed", "2") +
                              Entry("s_20300304T080000Z", kWhen + exception) + Entry("s2", kRule));
  struct Case {
    std::string name, delta;
    std::vector<std::string> ids;  // last path segments of the merged feed, in order
  } cases[] = {
      {"empty delta", "", {"one", "two", "s", "s_20300304T080000Z", "s2"}},
      {"replaced single goes to the end", Entry("one", kWhen), {"two", "s", "s_20300304T080000Z", "s2", "one"}},
      {"cancelled single leaves", Entry("two", kWhen, "canceled"), {"one", "s", "s_20300304T080000Z", "s2"}},
      {"series rule changed drops its exceptions only", Entry("s", kRule, "confirmed", "5"),
       {"one", "two", "s2", "s"}},
      // A deleted series must not leave its moved occurrence to stand alone.
      {"series cancelled one step up drops them", Entry("s", kRule, "canceled", "3"), {"one", "two", "s2"}},
      {"series cancelled at the same sequence drops them", Entry("s", kRule, "canceled", "2"), {"one", "two", "s2"}},
      {"changed occurrence of a series cancelled later in the delta stays out",
       Entry("s_20300311T080000Z", kWhen + exception) + Entry("s", kRule, "canceled", "2"), {"one", "two", "s2"}},
      {"same sequence keeps them", Entry("s", kRule, "confirmed", "2"),
       {"one", "two", "s_20300304T080000Z", "s2", "s"}},
      {"orphan cancelled exception goes again",
       Entry("x_20300304T080000Z", kWhen + "<kvd:originalEvent id='x' href='" + kBase + "x'/>", "canceled"),
       {"one", "two", "s", "s_20300304T080000Z", "s2"}},
  };
  // The merge changes the base feed in place, so each case parses a new copy. For the series the
  // sequence is what tells cases apart: from 2 to 5 drops the exception, 2 again keeps it, and a
  // cancelled series drops it at either number.
  for (const Case& c : cases) {
    ComRef<IXMLDOMDocument> baseDoc, deltaDoc;
    auto baseFeed = Root(base, baseDoc);
    auto deltaFeed = Root(feed("2030-02-02T00:00:00.000Z", c.delta), deltaDoc);
    ASSERT_EQ(kelvo.ApplyDelta(baseFeed.Get(), deltaFeed.Get()), S_OK) << c.name;
    std::vector<ComRef<IXMLDOMNode>> entries;
    ASSERT_EQ(SelectAll(baseFeed.Get(), u"entry", entries), S_OK);
    std::vector<std::string> ids;
    for (auto& e : entries) {
      std::u16string id;
      SelectNodeText(e.Get(), u"id", id);
      ids.push_back(ToUtf8(Kelvo::GetLastPathSegment(id)));
    }
    EXPECT_EQ(ids, c.ids) << c.name;
    std::u16string stamp;
    EXPECT_EQ(SelectNodeText(baseFeed.Get(), u"updated", stamp), S_OK);
    // The merged feed takes over the delta's stamp even when the delta holds no entries.
    EXPECT_EQ(stamp, u"2030-02-02T00:00:00.000Z") << c.name;
    // The merged document saves and parses again.
    std::u16string xml;
    ASSERT_EQ(GetXmlWithoutEmptyNamespaces(baseFeed.Get(), xml), S_OK);
    EXPECT_TRUE(XmlLintAccepts(xml)) << c.name;
  }
}

// Six entries go in and two events come out: the series with two exceptions attached, and a moved
// occurrence whose series is not in the feed. The cancelled single event and the declined one are
// left out.
TEST(KelvoFeed, ProcessFeedAttachesExceptionsAndDropsWhatTheUserDeclined) {
  Kelvo kelvo(nullptr, kMe, u"default");
  std::string original = "<kvd:when startTime='2030-03-04T08:00:00.000Z'/>";
  std::string declined = "<kvd:who rel='" + kKvd + "#event.attendee' email='ann@example.org'><kvd:attendeeStatus value='" +
                         kKvd + "#event.declined'/></kvd:who>";
  std::string xml =
      "<feed " + kNs + "><updated>2030-01-01T00:00:00.000Z</updated>" + Entry("s", kRule) +
      Entry("s_20300304T080000Z", kWhen + "<kvd:originalEvent id='s' href='" + kBase + "s'>" + original +
                                      "</kvd:originalEvent>") +
      Entry("o_20300311T080000Z", kWhen + "<kvd:originalEvent id='o' href='" + kBase + "o'>" + original +
                                      "</kvd:originalEvent>") +
      Entry("gone", kWhen, "canceled") + Entry("no", kWhen + declined) +
      Entry("s_20300318T080000Z", kWhen + declined + "<kvd:originalEvent id='s' href='" + kBase + "s'>" + original +
                                      "</kvd:originalEvent>") +
      "</feed>";
  ComRef<IXMLDOMDocument> doc;
  auto feed = Root(xml, doc);
  EventMap events;
  std::u16string message;
  ASSERT_TRUE(kelvo.ProcessFeed(feed.Get(), events, message, nullptr));
  ASSERT_EQ(events.size(), 2u);
  Event* series = events.at(FromUtf8(kBase + "s")).get();
  // Exceptions live inside their series and are not found in the event map under their own ids.
  ASSERT_EQ(series->recurrence()->GetExceptions().size(), 2u);
  // A declined occurrence cannot just be left out, because the rule would bring it back; it
  // becomes a cancelled exception.
  EXPECT_EQ(series->recurrence()->GetExceptions()[1]->status(), kCancelled);  // declined by the user
  Event* orphan = events.at(FromUtf8(kBase + "o_20300311T080000Z")).get();
  EXPECT_EQ(orphan->ical_uid().substr(0, 12), u"o_20300311T0");
  // An occurrence standing alone gets its original date added to its UID behind a bar.
  // PatchingKeepsWhatTheWritersDoNotKnow shows that part being cut off again on writing.
  EXPECT_NE(orphan->ical_uid().find(u"@x|2030030"), std::u16string::npos) << ToUtf8(orphan->ical_uid());
  EXPECT_EQ(kelvo.entryNodes().size(), 4u);
  // The stamp of a series is its latest, exceptions included.
  auto stamp = kelvo.GetUpdated(series);
  ASSERT_NE(stamp, nullptr);
}

namespace {

// A connection whose transport answers from a script, in order; it records
// what was asked.
class ScriptedConnection : public KelvoConnection {
 public:
  struct Reply {
    int status;
    std::string body;
  };
  // The addresses only serve to build the URLs that are recorded, as both ways of sending a
  // request are overridden.
  explicit ScriptedConnection(std::vector<Reply> script)
      : KelvoConnection(nullptr, u"default", u"https://www.kelvane.test", u"https://www.kelvane.test", kMe, u"pw",
                        u"test"),
        script_(std::move(script)) {}
  std::vector<std::string> asked;

 protected:
  // Used for lookups. The answer's bytes stay in body_ until the next request replaces them.
  std::unique_ptr<StubStream> Get(Url url, DWORD& status, std::u16string&) override {
    asked.push_back("GET " + ToUtf8(Kelvo::GetLastPathSegment(UrlToString(url))));
    Next(status);
    return std::make_unique<ByteArrayReadStream>(body_.data(), ULONG(body_.size()));
  }
  // Returns true throughout, meaning that an answer arrived; refusals are expressed by the status
  // in the script.
  bool GetWithRedirect(Url url, const std::u16string& verb, bool, const std::u16string&, std::u16string& reply,
                       DWORD& status, std::u16string&) override {
    // Keeps the verb and the last path segment. An insert goes to the feed and reads "POST full",
    // an update goes to an edit link and reads "PUT 1".
    asked.push_back(ToUtf8(verb) + " " + ToUtf8(Kelvo::GetLastPathSegment(UrlToString(url))));
    Next(status);
    reply = FromUtf8(body_);
    return true;
  }

 private:
  void Next(DWORD& status) {
    // A request beyond the end of the script gets status 500 and no body, so it fails in an
    // orderly way and also shows up in asked.
    Reply r = next_ < script_.size() ? script_[next_++] : Reply{500, ""};
    status = DWORD(r.status);
    body_ = r.body;
  }
  std::vector<Reply> script_;
  size_t next_ = 0;
  std::string body_;
};

// The same rule as kRule once that is parsed, so a source with this text counts as unchanged.
const char16_t kRuleText[] = u"DTSTART:20300301T080000Z\r\nDURATION:PT900S\r\nRRULE:FREQ=WEEKLY;BYDAY=MO";

// An occurrence of the series s moved from 08:00 to 09:00. For day 4 its original time is that of
// the stored entry s_20300304T080000Z.
std::unique_ptr<Event> Moved(int day) {
  auto x = std::make_unique<Event>();
  x->set_title(u"Moved");
  x->set_ical_uid(u"s@x");
  x->set_original_date(std::make_unique<DateTime>(day, 3, 2030, 8, 0, 0, 0));
  x->set_start(std::make_unique<DateTime>(day, 3, 2030, 9, 0, 0, 0));
  x->set_end(std::make_unique<DateTime>(day, 3, 2030, 9, 15, 0, 0));
  x->set_status(kConfirmed);
  return x;
}

// Builds what the other calendar would offer. An empty rule gives a single event with times;
// otherwise the rule carries the times and withException adds the moved occurrence of 4 March.
std::unique_ptr<Event> Source(const std::u16string& uid, const std::u16string& rule, bool withException) {
  auto e = std::make_unique<Event>();
  e->set_ical_uid(uid);
  e->set_title(u"Source");
  e->set_status(kConfirmed);
  e->set_busy_status(kBusy);
  if (rule.empty()) {
    e->set_start(std::make_unique<DateTime>(6, 5, 2030, 11, 0, 0, 0));
    e->set_end(std::make_unique<DateTime>(6, 5, 2030, 12, 0, 0, 0));
    return e;
  }
  e->set_is_recurring(true);
  e->set_recurrence(Recurrence::Parse(rule));
  if (withException) e->recurrence()->AddException(Moved(4));
  return e;
}

}  // namespace

// The write side's answers to what the service sends back: an answer that
// does not parse or holds no entry is a failure (never "ignored"), and a
// series' exceptions are written again when its rule changed.
TEST(KelvoWrite, BadAnswersFailAndChangedSeriesRewriteTheirExceptions) {
  // The stored exception names the series s and the original time 08:00 on 4 March, the two things
  // by which the moved occurrence from Source is matched to it.
  const std::string exceptionEntry =
      Entry("s_20300304T080000Z", kWhen + "<kvd:originalEvent id='s' href='" + kBase +
                                      "s'><kvd:when startTime='2030-03-04T08:00:00.000Z'/></kvd:originalEvent>");
  const std::string feedXml = "<feed " + kNs + "><updated>2030-01-01T00:00:00.000Z</updated>" + Entry("one", kWhen) +
                              Entry("s", kRule) + exceptionEntry + "</feed>";
  // Differs from the stored rule in the weekday alone, Tuesday for Monday.
  const std::u16string changedRule = u"DTSTART:20300301T080000Z\r\nDURATION:PT900S\r\nRRULE:FREQ=WEEKLY;BYDAY=TU";
  enum Op { kImport, kUpdateOne, kUpdateSeries };
  struct Case {
    const char* name;
    Op op;
    std::u16string rule;  // of the source; empty: a single event
    bool withException;
    std::vector<ScriptedConnection::Reply> script;
    HRESULT expected;
    std::vector<std::string> asked;
  } cases[] = {
      {"insert answered with text that is no XML", kImport, u"", false, {{201, "not <xml"}}, E_FAIL, {"POST full"}},
      {"insert answered without an entry", kImport, u"", false, {{201, "<feed " + kNs + "/>"}}, E_FAIL, {"POST full"}},
      {"conflict whose entry does not parse", kImport, u"", false, {{409, ""}, {200, "<entry"}}, E_FAIL,
       {"POST full", "GET " + ToUtf8(KelvoConnection::EntryIdForUid(u"new@x", u""))}},
      {"update answered with broken XML", kUpdateOne, u"", false, {{200, "<<"}}, E_FAIL, {"PUT 1"}},
      {"placeholder answer without an entry", kUpdateSeries, kRuleText, false, {{200, "<feed " + kNs + "/>"}},
       E_FAIL, {"PUT 1"}},
      {"exception answer that does not parse", kUpdateSeries, kRuleText, true,
       {{200, Entry("s", kRule)}, {200, "x"}}, E_FAIL, {"PUT 1", "PUT 1"}},
      // The series is written but its exception is not: that is a failure.
      {"exception entry gone on the service", kUpdateSeries, kRuleText, true,
       {{200, Entry("s", kRule)}, {404, "Entry not found"}}, E_FAIL, {"PUT 1", "PUT 1"}},
      {"same rule updates the stored exception entry", kUpdateSeries, kRuleText, true,
       {{200, Entry("s", kRule)}, {200, exceptionEntry}}, S_OK, {"PUT 1", "PUT 1"}},
      // A changed rule: the service let go of the exception entries, so the
      // exception is posted anew.
      {"changed rule posts the exception again", kUpdateSeries, changedRule, true,
       {{200, Entry("s", kRule)}, {201, exceptionEntry}}, S_OK, {"PUT 1", "POST full"}},
  };
  // Each case gets its own connection and backend, so neither stored entries nor unused answers
  // carry over.
  for (const Case& c : cases) {
    // The backend takes the pointer; the test keeps a copy to read asked, which is valid while
    // kelvo exists.
    auto* connection = new ScriptedConnection(c.script);
    Kelvo kelvo(connection, kMe, u"default");
    ComRef<IXMLDOMDocument> doc;
    std::u16string message;
    // Loads the stored entries straight from the text. No request is made for that, so asked holds
    // nothing but what the write itself sends.
    ASSERT_TRUE(kelvo.ProcessFeed(Root(feedXml, doc).Get(), kelvo.events(), message, nullptr)) << c.name;
    std::u16string newId;
    std::unique_ptr<DateTime> stamp;
    // No case expects this value, so it cannot be mistaken for a result.
    HRESULT hr = E_UNEXPECTED;
    if (c.op == kImport) {
      // The UID is not in the loaded feed, so this is an insert; a conflict can come only from the
      // scripted 409.
      hr = kelvo.Import(Source(u"new@x", u"", false).get(), newId, stamp, message);
    } else {
      const std::u16string id = FromUtf8(kBase + (c.op == kUpdateOne ? "one" : "s"));
      hr = kelvo.Update(id, Source(c.op == kUpdateOne ? u"one@x" : u"s@x", c.rule, c.withException).get(), newId,
                        stamp, message);
    }
    EXPECT_EQ(hr, c.expected) << c.name;
    // Compares order and number of the requests, which also proves that nothing more is sent after
    // a bad answer: a failed placeholder step ends after its one PUT.
    EXPECT_EQ(connection->asked, c.asked) << c.name;
  }
}
