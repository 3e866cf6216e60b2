// The Outlook backend over the object model and the MAPI layer, in a
// temporary HOME with one profile.
#include "OutlookCalendar.h"
#include "OutlookTestHelpers.h"
#include "Recurrence.h"
#include "outlook.h"

#include <gtest/gtest.h>

using namespace calendar_tidelink_addin;
using namespace outlook_test;

namespace {

class OutlookCalendarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    profile_ = std::make_unique<TempProfile>();
    ASSERT_EQ(S_OK, Platform::Outlook::CreateApplication(&app_));
    UserInfo user;
    user.email = u"me@example.org";
    outlook_ = std::make_unique<Outlook>(app_, user);
    std::u16string folder;
    ASSERT_EQ(S_OK, outlook_->Logon(u"Work", folder));
    EXPECT_FALSE(folder.empty());
  }
  void TearDown() override {
    outlook_->Logoff();
    outlook_.reset();
    app_->Release();
    profile_.reset();
  }
  std::unique_ptr<Event> Single() {
    auto e = std::make_unique<Event>();
    e->set_ical_uid(u"abc-123@example.org");
    e->set_title(u"Budget review");
    e->set_location(u"Room 7");
    e->set_body(u"Numbers");
    e->set_start(std::make_unique<DateTime>(5, 3, 2031, 9, 0, 0, 0));
    e->set_end(std::make_unique<DateTime>(5, 3, 2031, 10, 0, 0, 0));
    e->set_status(kConfirmed);
    e->set_busy_status(kBusy);
    e->set_reminder_set(true);
    e->set_reminder_seconds(600);
    e->set_sequence_num(3);
    e->AddGuest(u"me@example.org", u"Me", kOrganizer, kAccepted);
    e->AddGuest(u"ann@example.org", u"Ann", kRequired, kDeclined);
    return e;
  }
  Event* Find(const std::u16string& uid) {
    for (auto& [id, e] : outlook_->events())
      if (e->ical_uid() == uid) return e.get();
    return nullptr;
  }

  std::unique_ptr<TempProfile> profile_;
  IDispatch* app_ = nullptr;
  std::unique_ptr<Outlook> outlook_;
};

TEST_F(OutlookCalendarTest, ImportedEventLoadsBackWithGuestsUidAndSequence) {
  auto event = Single();
  std::u16string id, message;
  std::unique_ptr<DateTime> updated;
  ASSERT_EQ(S_OK, outlook_->Import(event.get(), id, updated, message));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(updated);

  ASSERT_TRUE(outlook_->FetchEvents(nullptr, message, GetNullProgressMonitor()));
  ASSERT_EQ(1u, outlook_->events().size());
  Event* loaded = Find(u"abc-123@example.org");
  ASSERT_NE(nullptr, loaded);
  EXPECT_EQ(id, loaded->id());
  ASSERT_TRUE(outlook_->LoadEvent(loaded));
  EXPECT_EQ(u"Budget review", loaded->title());
  EXPECT_EQ(u"Room 7", loaded->location());
  EXPECT_EQ(u"Numbers", loaded->body());
  ASSERT_TRUE(loaded->start());
  EXPECT_EQ(*event->start(), *loaded->start());
  EXPECT_EQ(*event->end(), *loaded->end());
  EXPECT_EQ(kConfirmed, loaded->status());
  EXPECT_EQ(kBusy, loaded->busy_status());
  EXPECT_TRUE(loaded->reminder_set());
  EXPECT_EQ(600, loaded->reminder_seconds());
  EXPECT_EQ(3, loaded->sequence_num());
  EXPECT_FALSE(loaded->is_recurring());
  EXPECT_TRUE(loaded->IsOrganizer(u"me@example.org"));
  ASSERT_TRUE(loaded->HasGuest(u"ann@example.org"));
  EXPECT_EQ(kRequired, loaded->guests().at(u"ann@example.org").attendance_type());
  EXPECT_EQ(kDeclined, loaded->guests().at(u"ann@example.org").response_status());
  EXPECT_EQ(u"Ann", loaded->guests().at(u"ann@example.org").name());

  // MAPI sees the same item: the Global Object ID wraps the UID.
  MapiView view;
  IMessage* msg = view.Open(id);
  ASSERT_NE(nullptr, msg);
  LPSPropValue goid = One(msg, Named(msg, PSETID_Meeting, 0x0003, PT_BINARY));
  ASSERT_NE(nullptr, goid);
  EXPECT_EQ(u"abc-123@example.org", GlobalObjectIdToUid(goid->Value.bin.lpb, goid->Value.bin.cb));
  EXPECT_EQ(52u + 19u + 1u, goid->Value.bin.cb);
  MAPIFreeBuffer(goid);
  LPSPropValue sender = One(msg, PR_SENDER_EMAIL_ADDRESS_W);
  ASSERT_NE(nullptr, sender);
  EXPECT_EQ(u"me@example.org", std::u16string((const char16_t*)sender->Value.lpszW));
  MAPIFreeBuffer(sender);
  msg->Release();

  // Update, then delete.
  event->set_title(u"Budget review (final)");
  std::u16string same;
  ASSERT_EQ(S_OK, outlook_->Update(id, event.get(), same, updated, message));
  EXPECT_EQ(id, same);
  std::u16string none;
  ASSERT_EQ(S_OK, outlook_->Delete(id, none));
  IDispatch* gone = nullptr;
  EXPECT_NE(S_OK, outlook_->GetItemFromID(id, &gone));
  EXPECT_EQ(nullptr, gone);
}

TEST_F(OutlookCalendarTest, RecurringEventWithCancelledOccurrenceRoundTrips) {
  auto event = std::make_unique<Event>();
  event->set_ical_uid(u"series-1@example.org");
  event->set_title(u"Weekly");
  event->set_start(std::make_unique<DateTime>(7, 1, 2031, 8, 0, 0, 0));
  event->set_end(std::make_unique<DateTime>(7, 1, 2031, 9, 0, 0, 0));
  event->set_status(kConfirmed);
  event->set_busy_status(kBusy);
  event->set_is_recurring(true);
  auto rule = std::make_unique<Recurrence>();
  rule->set_start_date(std::make_unique<DateTime>(7, 1, 2031, 8, 0, 0, 0));
  rule->set_duration(3600);
  rule->set_frequency(Recurrence::kWeekly);
  rule->set_day_of_week_mask(Recurrence::kTuesday);
  rule->set_count(5);
  rule->set_time_zone(u"Europe/Berlin");
  auto cancelled = std::make_unique<Event>();
  cancelled->set_status(kCancelled);
  cancelled->set_original_date(std::make_unique<DateTime>(14, 1, 2031, 8, 0, 0, 0));
  rule->AddException(std::move(cancelled));
  event->set_recurrence(std::move(rule));
  std::u16string id, message;
  std::unique_ptr<DateTime> updated;
  ASSERT_EQ(S_OK, outlook_->Import(event.get(), id, updated, message));
  ASSERT_TRUE(outlook_->FetchEvents(nullptr, message, GetNullProgressMonitor()));
  Event* loaded = Find(u"series-1@example.org");
  ASSERT_NE(nullptr, loaded);
  ASSERT_TRUE(outlook_->LoadEvent(loaded));
  ASSERT_TRUE(loaded->is_recurring());
  Recurrence* r = loaded->recurrence();
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(Recurrence::kWeekly, r->frequency());
  EXPECT_EQ(Recurrence::kTuesday, r->day_of_week_mask());
  EXPECT_EQ(5, r->count());
  EXPECT_EQ(u"Europe/Berlin", r->time_zone());
  ASSERT_TRUE(r->start_date());
  EXPECT_EQ(DateTime(7, 1, 2031, 8, 0, 0, 0), *r->start_date());
  EXPECT_EQ(3600, r->duration());
  auto exceptions = r->GetExceptions();
  ASSERT_EQ(1u, exceptions.size());
  EXPECT_EQ(kCancelled, exceptions[0]->status());
  ASSERT_TRUE(exceptions[0]->original_date());
  EXPECT_EQ(DateTime(14, 1, 2031, 8, 0, 0, 0), *exceptions[0]->original_date());
  EXPECT_EQ(u"series-1@example.org", exceptions[0]->ical_uid());
}

TEST_F(OutlookCalendarTest, ItemWithoutGlobalObjectIdGetsAGeneratedUidThatStays) {
  Var ns = Call(app_, u"GetNamespace", {Var(u"MAPI")});
  Var item = Call(app_, u"CreateItem", {Var(1)});
  ASSERT_EQ(S_OK, Put(item.Obj(), u"Subject", Var(u"Made in Outlook")));
  ASSERT_EQ(S_OK, Put(item.Obj(), u"Start", Var::Date(MakeDate(2030, 1, 1, 8))));
  Call(item.Obj(), u"Save");
  std::u16string message;
  ASSERT_TRUE(outlook_->FetchEvents(nullptr, message, GetNullProgressMonitor()));
  ASSERT_EQ(1u, outlook_->events().size());
  std::u16string uid = outlook_->events().begin()->second->ical_uid();
  ASSERT_EQ(112u, uid.size());
  EXPECT_EQ(u"040000008200E00074C5B7101A82E0080000000000000000", uid.substr(0, 48));
  EXPECT_EQ(uid.substr(48, 32), uid.substr(80, 32));
  ASSERT_TRUE(outlook_->FetchEvents(nullptr, message, GetNullProgressMonitor()));
  EXPECT_EQ(uid, outlook_->events().begin()->second->ical_uid());
}

TEST(GlobalObjectId, WrapperFormsAndOutlookIds) {
  Event e;
  e.set_ical_uid(u"abc|20091231");
  LPSPropValue v = nullptr;
  ASSERT_EQ(S_OK, UidToGlobalObjectId(&e, &v));
  ASSERT_EQ(56u, v->Value.bin.cb);
  EXPECT_EQ(0x07, v->Value.bin.lpb[16]);
  EXPECT_EQ(0xD9, v->Value.bin.lpb[17]);
  EXPECT_EQ(0x0C, v->Value.bin.lpb[18]);
  EXPECT_EQ(0x1F, v->Value.bin.lpb[19]);
  EXPECT_EQ(0x10, v->Value.bin.lpb[36]);
  EXPECT_EQ(u"abc|20091231", GlobalObjectIdToUid(v->Value.bin.lpb, v->Value.bin.cb));
  MAPIFreeBuffer(v);
  std::u16string meeting = u"040000008200E00074C5B7101A82E008000000001122334455667788000000000000000010000000"
                           u"0102030405060708090A0B0C0D0E0F10";
  e.set_ical_uid(meeting);
  ASSERT_EQ(S_OK, UidToGlobalObjectId(&e, &v));
  ASSERT_EQ(56u, v->Value.bin.cb);
  EXPECT_EQ(meeting, GlobalObjectIdToUid(v->Value.bin.lpb, v->Value.bin.cb));
  MAPIFreeBuffer(v);
}

TEST(Conversions, ReminderSnapping) {
  struct { int in, out; } cases[] = {{-1, -1}, {0, 300}, {420, 600}, {600, 600}, {1814400, 604800}, {2700, 2700}};
  for (auto c : cases) EXPECT_EQ(c.out, SnapReminderSeconds(c.in)) << c.in;
}

}  // namespace
