// The object model against the store it works on: what it writes, MAPI
// reads, and the other way round.
#include "outlook.h"
#include "OutlookTestHelpers.h"

#include <gtest/gtest.h>

using namespace outlook_test;

namespace {

// Each test starts with a logged-on namespace in ns_ and reaches the object model through
// late-bound calls by member name. NewAppointment returns an item that is already saved, so it has
// an EntryID; properties a test sets afterwards need another Save before MAPI can see them.
class ObjectModelTest : public ApplicationTest {
 protected:
  void SetUp() override {
    ApplicationTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the logon would go on with a setup that had failed.
    if (HasFatalFailure()) return;
    ns_ = Call(app_, u"GetNamespace", {Var(u"MAPI")});
    Var none;
    Var showDialog;
    // The flag is passed as a 16-bit integer holding -1, the value of VARIANT_TRUE, and not as
    // VT_BOOL, so Logon has to take a number here.
    showDialog.v.vt = VT_I2;
    showDialog.v.iVal = -1;
    Call(ns_.Obj(), u"Logon", {Var(u"Work"), none, showDialog, none});
  }
  void TearDown() override {
    Call(ns_.Obj(), u"Logoff");
    // Emptied before the base TearDown, so the fixture no longer keeps the namespace while the
    // base cleans up.
    ns_ = Var();
    ApplicationTest::TearDown();
  }
  Var NewAppointment(const char16_t* subject, DATE start, DATE end) {
    Var item = Call(app_, u"CreateItem", {Var(1)});
    EXPECT_EQ(S_OK, Put(item.Obj(), u"Subject", Var(subject)));
    EXPECT_EQ(S_OK, Put(item.Obj(), u"Start", Var::Date(start)));
    EXPECT_EQ(S_OK, Put(item.Obj(), u"End", Var::Date(end)));
    Call(item.Obj(), u"Save");
    return item;
  }

  Var ns_;
};

TEST_F(ObjectModelTest, AppointmentWrittenByTheObjectModelIsTheMessageMapiSees) {
  // 9 is the default Calendar folder, where a new appointment is expected to land.
  Var folder = Call(ns_.Obj(), u"GetDefaultFolder", {Var(9)});
  Var item = NewAppointment(u"Planning", MakeDate(2024, 3, 5, 9, 30), MakeDate(2024, 3, 5, 11, 0));
  ASSERT_EQ(S_OK, Put(item.Obj(), u"Location", Var(u"Room 4")));
  ASSERT_EQ(S_OK, Put(item.Obj(), u"BusyStatus", Var(3)));
  // The helper saved the item before Location and BusyStatus were set, so a second Save is needed
  // for the MAPI checks below.
  Call(item.Obj(), u"Save");
  std::u16string id = Get(item.Obj(), u"EntryID").Text();
  ASSERT_FALSE(id.empty());
  // Duration was never set; it follows from the times, 09:30 to 11:00 being 90 minutes.
  EXPECT_EQ(90, Get(item.Obj(), u"Duration").Long());

  MapiView view;
  IMessage* msg = view.Open(id);
  ASSERT_NE(nullptr, msg);
  LPSPropValue v = One(msg, PR_SUBJECT_W);
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(u"Planning", std::u16string((const char16_t*)v->Value.lpszW));
  // Each property returned by One is a MAPI allocation the test has to free, and v is reused, so
  // it is freed before the next read.
  MAPIFreeBuffer(v);
  v = One(msg, Named(msg, PSETID_Appointment, 0x820D, PT_SYSTIME));
  ASSERT_NE(nullptr, v);
  SYSTEMTIME st{};
  // This conversion applies no time zone, so expecting 9:30, the local start given above, relies
  // on local time and UTC being the same where the test runs.
  FileTimeToSystemTime(&v->Value.ft, &st);
  EXPECT_EQ(9, st.wHour);
  EXPECT_EQ(30, st.wMinute);
  MAPIFreeBuffer(v);
  v = One(msg, Named(msg, PSETID_Appointment, 0x8205, PT_LONG));
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(3, v->Value.l);
  MAPIFreeBuffer(v);
  // The parent is the default Calendar folder.
  v = One(msg, PROP_TAG(PT_BINARY, 0x0E09));
  ASSERT_NE(nullptr, v);
  // EntryID in the object model is the binary entry identifier as upper-case hex, so the bytes are
  // formatted the same way before comparing; three chars hold two digits and the terminator.
  std::string hex;
  for (ULONG k = 0; k < v->Value.bin.cb; ++k) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", v->Value.bin.lpb[k]);
    hex += b;
  }
  EXPECT_EQ(std::u16string(hex.begin(), hex.end()), Get(folder.Obj(), u"EntryID").Text());
  MAPIFreeBuffer(v);

  // A change made through MAPI is what the object model reads next.
  SPropValue s{};
  s.ulPropTag = PR_SUBJECT_W;
  s.Value.lpszW = (LPWSTR)u"Planning (moved)";
  ASSERT_EQ(S_OK, msg->SetProps(1, &s, nullptr));
  // SetProps alone changes only the open message; SaveChanges commits it, so the item fetched
  // afterwards can show the new subject.
  ASSERT_EQ(S_OK, msg->SaveChanges(0));
  msg->Release();
  Var again = Call(ns_.Obj(), u"GetItemFromID", {Var(id.c_str())});
  EXPECT_EQ(u"Planning (moved)", Get(again.Obj(), u"Subject").Text());
  // Location and End were not touched through MAPI and have to survive its partial update.
  EXPECT_EQ(u"Room 4", Get(again.Obj(), u"Location").Text());
  EXPECT_DOUBLE_EQ(MakeDate(2024, 3, 5, 11, 0), Get(again.Obj(), u"End").v.date);

  // Items lists it; Delete removes it from the folder.
  Var items = Get(folder.Obj(), u"Items");
  // The same Items object is asked again after the delete, so its Count has to follow the folder,
  // from 1 to 0, without being fetched anew.
  EXPECT_EQ(1, Get(items.Obj(), u"Count").Long());
  Call(again.Obj(), u"Delete");
  EXPECT_EQ(0, Get(items.Obj(), u"Count").Long());
  HRESULT hr = S_OK;
  Call(ns_.Obj(), u"GetItemFromID", {Var(id.c_str())}, &hr);
  EXPECT_EQ(DISP_E_EXCEPTION, hr);
}

// Goes below the helpers to the raw IDispatch results that a script engine would depend on: name
// lookup, invoke flags and error records.
TEST_F(ObjectModelTest, LateBindingShapes) {
  DISPID id = 0;
  LPOLESTR name = (LPOLESTR)u"NoSuchMember";
  EXPECT_EQ(DISP_E_UNKNOWNNAME, app_->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id));
  name = (LPOLESTR)u"vErSiOn";  // names in any letter case
  EXPECT_EQ(S_OK, app_->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id));
  // A property asked for as a method alone is not found; with the get flag it is.
  Var r;
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND, Invoke(app_, u"Name", DISPATCH_METHOD, {}, &r));
  EXPECT_EQ(S_OK, Invoke(app_, u"Name", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, &r));
  EXPECT_EQ(u"Outlook", r.Text());
  // An object-model error comes as an exception record.
  EXCEPINFO ex{};
  // 00FF is well-formed hex but identifies no item, so the failure comes from the lookup itself.
  // Invoke returns only the general DISP_E_EXCEPTION; the specific code is in scode.
  EXPECT_EQ(DISP_E_EXCEPTION, Invoke(ns_.Obj(), u"GetItemFromID", DISPATCH_METHOD, {Var(u"00FF")}, &r, false, &ex));
  EXPECT_NE(nullptr, ex.bstrDescription);
  EXPECT_NE(S_OK, ex.scode);
  // The strings in an exception record belong to the caller, so both are freed here.
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrSource);
  // MAPIOBJECT of the namespace is the session.
  Var session = Get(ns_.Obj(), u"MAPIOBJECT");
  ASSERT_EQ(VT_UNKNOWN, session.v.vt);
  IMAPISession* s = nullptr;
  // QueryInterface adds a reference of its own, released below, apart from the one held by the
  // session variable.
  EXPECT_EQ(S_OK, session.v.punkVal->QueryInterface(IID_IMAPISession, (void**)&s));
  if (s) s->Release();
}

TEST_F(ObjectModelTest, RecipientsAndUserProperties) {
  Var item = NewAppointment(u"Review", MakeDate(2024, 4, 2, 14), MakeDate(2024, 4, 2, 15));
  Var recips = Get(item.Obj(), u"Recipients");
  Var ann = Call(recips.Obj(), u"Add", {Var(u"ann@example.org")});
  // An SMTP address resolves by itself, while the plain name added next does not and keeps the
  // address type UNKNOWN.
  EXPECT_TRUE(Call(ann.Obj(), u"Resolve").Bool());
  // Both values are set on the recipient object and looked for later in the MAPI recipient row:
  // Type as PR_RECIPIENT_TYPE 2 and the response as 4 under tag 0x5FFF.
  ASSERT_EQ(S_OK, Put(ann.Obj(), u"Type", Var(2)));
  ASSERT_EQ(S_OK, Put(ann.Obj(), u"MeetingResponseStatus", Var(4)));
  Var bob = Call(recips.Obj(), u"Add", {Var(u"Bob Nobody")});
  EXPECT_FALSE(Call(bob.Obj(), u"Resolve").Bool());
  Var entry = Get(bob.Obj(), u"AddressEntry");
  EXPECT_EQ(u"UNKNOWN", Get(entry.Obj(), u"Type").Text());
  EXPECT_EQ(2, Get(recips.Obj(), u"Count").Long());

  Var props = Get(item.Obj(), u"UserProperties");
  // The blank at the end of the name is part of it and must survive every lookup. A missing
  // property gives an empty object here, not an error.
  EXPECT_EQ(nullptr, Call(props.Obj(), u"Item", {Var(u"RealReminderSet ")}).Obj());
  // Type 1 is text, so the number 600 assigned below has to be stored as the string 600.
  Var p = Call(props.Obj(), u"Add", {Var(u"RealReminderSet "), Var(1), Var::Bool(false)});
  ASSERT_NE(nullptr, p.Obj());
  ASSERT_EQ(S_OK, Put(p.Obj(), u"Value", Var(600)));
  Call(item.Obj(), u"Save");

  MapiView view;
  IMessage* msg = view.Open(Get(item.Obj(), u"EntryID").Text());
  ASSERT_NE(nullptr, msg);
  IMAPITable* table = nullptr;
  ASSERT_EQ(S_OK, msg->GetRecipientTable(MAPI_UNICODE, &table));
  // Rows come back with their columns in this order, which is why the loop can use fixed indexes 0
  // to 3.
  SizedSPropTagArray(4, cols) = {4, {PR_SMTP_ADDRESS_W, PR_RECIPIENT_TYPE, PROP_TAG(PT_LONG, 0x5FFF), PR_ADDRTYPE_W}};
  LPSRowSet rows = nullptr;
  ASSERT_EQ(S_OK, HrQueryAllRows(table, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows));
  table->Release();
  ASSERT_EQ(2u, rows->cRows);
  bool sawAnn = false;
  for (ULONG r = 0; r < rows->cRows; ++r) {
    const SPropValue* v = rows->aRow[r].lpProps;
    // A column without a value arrives with an error type in its tag, so the type is checked
    // before the string pointer is used. The unresolved recipient may have no SMTP address.
    if (PROP_TYPE(v[0].ulPropTag) == PT_UNICODE && std::u16string((const char16_t*)v[0].Value.lpszW) == u"ann@example.org") {
      sawAnn = true;
      EXPECT_EQ(2, v[1].Value.l);
      EXPECT_EQ(4, v[2].Value.l);
      EXPECT_EQ(u"SMTP", std::u16string((const char16_t*)v[3].Value.lpszW));
    }
  }
  EXPECT_TRUE(sawAnn);
  FreeProws(rows);
  // The user property is a named property with a string name; its value is text.
  GUID g = PS_PUBLIC_STRINGS;
  MAPINAMEID n{};
  n.lpguid = &g;
  n.ulKind = MNID_STRING;
  n.Kind.lpwstrName = (LPWSTR)u"RealReminderSet ";
  LPMAPINAMEID names[1] = {&n};
  LPSPropTagArray tags = nullptr;
  // Flags of 0 ask for existing names only, so S_OK shows that saving the item created the name.
  // The returned tag carries no type, hence CHANGE_PROP_TYPE in the next step.
  ASSERT_EQ(S_OK, msg->GetIDsFromNames(1, names, 0, &tags));
  LPSPropValue v = One(msg, CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_UNICODE));
  MAPIFreeBuffer(tags);
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(u"600", std::u16string((const char16_t*)v->Value.lpszW));
  MAPIFreeBuffer(v);
  msg->Release();

  Call(p.Obj(), u"Delete");
  EXPECT_EQ(nullptr, Call(props.Obj(), u"Item", {Var(u"RealReminderSet ")}).Obj());
  // Positions start at 1, so this removes the first recipient and leaves one.
  Call(recips.Obj(), u"Remove", {Var(1)});
  EXPECT_EQ(1, Get(recips.Obj(), u"Count").Long());
}

// Follows one series through its life: set up, one occurrence changed and another deleted, read
// back through a new item, inspected through MAPI and finally cleared.
TEST_F(ObjectModelTest, RecurringSeriesWithChangedAndDeletedOccurrences) {
  // Tuesdays and Thursdays every two weeks, ten occurrences, from Tue 2024-01-02 09:00.
  Var item = NewAppointment(u"Standup", MakeDate(2024, 1, 2, 9), MakeDate(2024, 1, 2, 9, 30));
  Var pattern = Call(item.Obj(), u"GetRecurrencePattern");
  ASSERT_EQ(S_OK, Put(pattern.Obj(), u"RecurrenceType", Var(1)));
  // The mask has one bit per weekday from Sunday as 1, so Tuesday is 4 and Thursday 16; together
  // they read back as 20 below.
  ASSERT_EQ(S_OK, Put(pattern.Obj(), u"DayOfWeekMask", Var(4 | 16)));
  ASSERT_EQ(S_OK, Put(pattern.Obj(), u"Interval", Var(2)));
  ASSERT_EQ(S_OK, Put(pattern.Obj(), u"Occurrences", Var(10)));
  Call(item.Obj(), u"Save");
  std::u16string id = Get(item.Obj(), u"EntryID").Text();
  // Ten occurrences: weeks 0, 2, 4, 6, 8, two a week; the last on Thu 2024-02-29.
  EXPECT_DOUBLE_EQ(MakeDate(2024, 2, 29), Get(pattern.Obj(), u"PatternEndDate").v.date);

  // Move Thu 2024-01-04 to 10:00, delete Tue 2024-01-16.
  Var occ = Call(pattern.Obj(), u"GetOccurrence", {Var::Date(MakeDate(2024, 1, 4, 9))});
  ASSERT_NE(nullptr, occ.Obj());
  ASSERT_EQ(S_OK, Put(occ.Obj(), u"Start", Var::Date(MakeDate(2024, 1, 4, 10))));
  ASSERT_EQ(S_OK, Put(occ.Obj(), u"Subject", Var(u"Standup (late)")));
  Call(occ.Obj(), u"Save");
  Var gone = Call(pattern.Obj(), u"GetOccurrence", {Var::Date(MakeDate(2024, 1, 16, 9))});
  Call(gone.Obj(), u"Delete");
  // Not an occurrence: a Wednesday, a wrong time, a deleted one.
  for (DATE d : {MakeDate(2024, 1, 3, 9), MakeDate(2024, 1, 9, 8), MakeDate(2024, 1, 16, 9), MakeDate(2024, 1, 9, 9)}) {
    HRESULT hr = S_OK;
    Call(pattern.Obj(), u"GetOccurrence", {Var::Date(d)}, &hr);
    EXPECT_EQ(DISP_E_EXCEPTION, hr) << d;  // Tue 2024-01-09 lies in an off week
  }

  // A fresh look at the stored item.
  Var again = Call(ns_.Obj(), u"GetItemFromID", {Var(id.c_str())});
  EXPECT_TRUE(Get(again.Obj(), u"IsRecurring").Bool());
  Var p2 = Call(again.Obj(), u"GetRecurrencePattern");
  EXPECT_EQ(1, Get(p2.Obj(), u"RecurrenceType").Long());
  EXPECT_EQ(20, Get(p2.Obj(), u"DayOfWeekMask").Long());
  EXPECT_EQ(2, Get(p2.Obj(), u"Interval").Long());
  EXPECT_EQ(10, Get(p2.Obj(), u"Occurrences").Long());
  EXPECT_FALSE(Get(p2.Obj(), u"NoEndDate").Bool());
  EXPECT_EQ(30, Get(p2.Obj(), u"Duration").Long());
  // A time without a date is expressed on day zero of the DATE type, 1899-12-30, so 09:00 is the
  // fraction 0.375.
  EXPECT_DOUBLE_EQ(MakeDate(1899, 12, 30, 9), Get(p2.Obj(), u"StartTime").v.date);
  Var exceptions = Get(p2.Obj(), u"Exceptions");
  // Changed and deleted occurrences share one collection. The checks expect them by original date:
  // the 4th at position 1, the 16th at position 2.
  ASSERT_EQ(2, Get(exceptions.Obj(), u"Count").Long());
  Var first = Call(exceptions.Obj(), u"Item", {Var(1)});
  EXPECT_FALSE(Get(first.Obj(), u"Deleted").Bool());
  // OriginalDate keeps the 09:00 the rule produced, while the item's own Start is the moved 10:00.
  EXPECT_DOUBLE_EQ(MakeDate(2024, 1, 4, 9), Get(first.Obj(), u"OriginalDate").v.date);
  Var changed = Get(first.Obj(), u"AppointmentItem");
  EXPECT_EQ(u"Standup (late)", Get(changed.Obj(), u"Subject").Text());
  EXPECT_DOUBLE_EQ(MakeDate(2024, 1, 4, 10), Get(changed.Obj(), u"Start").v.date);
  // A changed occurrence has no identifier of its own; it reports that of the series.
  EXPECT_EQ(id, Get(changed.Obj(), u"EntryID").Text());
  Var second = Call(exceptions.Obj(), u"Item", {Var(2)});
  EXPECT_TRUE(Get(second.Obj(), u"Deleted").Bool());
  EXPECT_DOUBLE_EQ(MakeDate(2024, 1, 16, 9), Get(second.Obj(), u"OriginalDate").v.date);
  HRESULT hr = S_OK;
  Var r;
  // A deleted occurrence has no item to hand out, so reading it must raise an error and not return
  // an empty object.
  EXPECT_EQ(DISP_E_EXCEPTION, Invoke(second.Obj(), u"AppointmentItem", DISPATCH_PROPERTYGET, {}, &r));
  // The changed occurrence is found by its new start.
  Var byNewStart = Call(p2.Obj(), u"GetOccurrence", {Var::Date(MakeDate(2024, 1, 4, 10))}, &hr);
  EXPECT_EQ(S_OK, hr);

  // MAPI sees the series: the recurrence blob ends after a count (end type at offset 26 for a
  // weekly rule) and the changed occurrence is an embedded message in a hidden attachment.
  MapiView view;
  IMessage* msg = view.Open(id);
  ASSERT_NE(nullptr, msg);
  LPSPropValue blob = One(msg, Named(msg, PSETID_Appointment, 0x8216, PT_BINARY));
  ASSERT_NE(nullptr, blob);
  ASSERT_GE(blob->Value.bin.cb, 50u);
  // Five 2-byte and three 4-byte fields take 22 bytes and the weekday mask 4 more, giving offset
  // 26. The end type 0x2022 is stored low byte first, so 0x22 precedes 0x20.
  EXPECT_EQ(0x22, blob->Value.bin.lpb[26]);
  EXPECT_EQ(0x20, blob->Value.bin.lpb[27]);
  MAPIFreeBuffer(blob);
  IMAPITable* atts = nullptr;
  ASSERT_EQ(S_OK, msg->GetAttachmentTable(0, &atts));
  ULONG n = 0;
  atts->GetRowCount(0, &n);
  // Only the changed occurrence needs an attachment; the deleted one is recorded in the blob
  // alone.
  EXPECT_EQ(1u, n);
  atts->Release();
  IAttach* att = nullptr;
  ASSERT_EQ(S_OK, msg->OpenAttach(0, nullptr, 0, &att));
  IUnknown* emb = nullptr;
  ASSERT_EQ(S_OK, att->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &emb));
  // The cast is valid because OpenProperty was asked for IID_IMessage, whatever the declared
  // pointer type.
  LPSPropValue subj = One((IMessage*)emb, PR_SUBJECT_W);
  ASSERT_NE(nullptr, subj);
  EXPECT_EQ(u"Standup (late)", std::u16string((const char16_t*)subj->Value.lpszW));
  MAPIFreeBuffer(subj);
  emb->Release();
  att->Release();
  msg->Release();

  // ClearRecurrencePattern makes it single again, exceptions gone.
  Call(again.Obj(), u"ClearRecurrencePattern");
  Call(again.Obj(), u"Save");
  EXPECT_FALSE(Get(again.Obj(), u"IsRecurring").Bool());
}

// A daily rule with two occurrences covers 6 and 7 May. The first Save has to succeed; only after
// both are deleted is Save expected to fail.
TEST_F(ObjectModelTest, SeriesWithEveryOccurrenceDeletedCannotBeSaved) {
  Var item = NewAppointment(u"Twice", MakeDate(2024, 5, 6, 8), MakeDate(2024, 5, 6, 9));
  Var pattern = Call(item.Obj(), u"GetRecurrencePattern");
  ASSERT_EQ(S_OK, Put(pattern.Obj(), u"RecurrenceType", Var(0)));
  ASSERT_EQ(S_OK, Put(pattern.Obj(), u"Occurrences", Var(2)));
  Call(item.Obj(), u"Save");
  Call(Call(pattern.Obj(), u"GetOccurrence", {Var::Date(MakeDate(2024, 5, 6, 8))}).Obj(), u"Delete");
  Call(Call(pattern.Obj(), u"GetOccurrence", {Var::Date(MakeDate(2024, 5, 7, 8))}).Obj(), u"Delete");
  HRESULT hr = S_OK;
  Call(item.Obj(), u"Save", {}, &hr);
  EXPECT_EQ(DISP_E_EXCEPTION, hr);
}

TEST_F(ObjectModelTest, MonthlyAndYearlyRulesFindTheirDays) {
  Var item = NewAppointment(u"Rules", MakeDate(2024, 1, 26, 12), MakeDate(2024, 1, 26, 13));
  Var pattern = Call(item.Obj(), u"GetRecurrencePattern");
  // A zero in mask, instance, dom or moy means the case leaves that property alone; yes and no are
  // a start the rule must produce and one it must not.
  struct Case { LONG type, mask, instance, dom, moy; DATE yes, no; };
  const Case cases[] = {
      {3, 32, 5, 0, 0, MakeDate(2024, 2, 23, 12), MakeDate(2024, 2, 16, 12)},   // last Friday of the month
      {2, 0, 0, 31, 0, MakeDate(2024, 2, 29, 12), MakeDate(2024, 2, 28, 12)},   // the 31st, or the month's last day
      {5, 0, 0, 3, 3, MakeDate(2025, 3, 3, 12), MakeDate(2025, 4, 3, 12)},      // every 3 March
      {6, 2, 1, 0, 9, MakeDate(2024, 9, 2, 12), MakeDate(2024, 9, 9, 12)},      // first Monday of September
  };
  // One item passes through all the cases, so values from an earlier case stay on the pattern
  // unless set again. The type is set first, since it decides which of the others apply.
  for (const auto& c : cases) {
    ASSERT_EQ(S_OK, Put(pattern.Obj(), u"RecurrenceType", Var(c.type)));
    if (c.mask) { EXPECT_EQ(S_OK, Put(pattern.Obj(), u"DayOfWeekMask", Var(c.mask))); }
    if (c.instance) { EXPECT_EQ(S_OK, Put(pattern.Obj(), u"Instance", Var(c.instance))); }
    if (c.dom) { EXPECT_EQ(S_OK, Put(pattern.Obj(), u"DayOfMonth", Var(c.dom))); }
    if (c.moy) { EXPECT_EQ(S_OK, Put(pattern.Obj(), u"MonthOfYear", Var(c.moy))); }
    // Without an end, the dates tested, such as March 2025, cannot be refused for lying past the
    // series' last day.
    ASSERT_EQ(S_OK, Put(pattern.Obj(), u"NoEndDate", Var::Bool(true)));
    Call(item.Obj(), u"Save");
    // The rule is checked on a newly fetched item, so it has to come through being stored and read
    // back, not just live in the pattern object that was edited.
    Var reread = Call(ns_.Obj(), u"GetItemFromID", {Get(item.Obj(), u"EntryID")});
    Var p = Call(reread.Obj(), u"GetRecurrencePattern");
    EXPECT_EQ(c.type, Get(p.Obj(), u"RecurrenceType").Long());
    HRESULT hr = S_OK;
    Call(p.Obj(), u"GetOccurrence", {Var::Date(c.yes)}, &hr);
    EXPECT_EQ(S_OK, hr) << "type " << c.type;
    Call(p.Obj(), u"GetOccurrence", {Var::Date(c.no)}, &hr);
    EXPECT_EQ(DISP_E_EXCEPTION, hr) << "type " << c.type;
  }
}

}  // namespace
