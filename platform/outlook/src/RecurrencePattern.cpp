// The series side of an appointment: its pattern, the RecurrencePattern,
// Exceptions and Exception objects, occurrences and their store form (an
// embedded message in a hidden attachment of the series' message).
#include "Objects.h"
#include "timezoneapi.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Platform::Outlook {

namespace {
// NewOccurrence stamps this message class on the embedded message; the series' own class is not
// among the properties it copies.
const char16_t kExceptionClass[] = u"IPM.OLE.CLASS.{00061055-0000-0000-C000-000000000046}";
}

// Returns a pointer into the item's cached state, so edits made through it are seen by later
// callers but reach the store only through WritePattern. An occurrence has no pattern of its own
// and gives null.
RecurrenceState* AppointmentObj::Pattern() {
  if (master_) return nullptr;
  if (!patternLoaded_) {
    // Set before reading, so a missing or undecodable pattern is not read again on each call; the
    // item then counts as single.
    patternLoaded_ = true;
    if (ReadBool(msg_, Tag(Lid::kRecurring, PT_BOOLEAN)).value_or(false)) {
      auto blob = ReadBinary(msg_, Tag(Lid::kRecur, PT_BINARY));
      RecurrenceState st;
      // Decoding goes into a local first, so a failed decode leaves no half-filled pattern behind.
      if (blob && st.Decode(*blob)) pattern_ = st;
    }
  }
  return pattern_ ? &*pattern_ : nullptr;
}

RecurrenceState* AppointmentObj::MakePattern() {
  DATE s = StartDate();
  // Without a start there is no day to build the rule on, and the item stays as it was.
  if (s == kNoDate) return nullptr;
  RecurrenceState st;
  st.type = kRecursWeekly;
  st.startDay = DayOf(s);
  st.startMinute = MinuteOf(s);
  DATE e = EndDate();
  // Rounded to whole minutes, since differences of DATE values are inexact: 09:00 to 10:30 gives
  // 90. An end at or before the start gives 0.
  st.duration = e > s ? LONG(std::lround((e - s) * 1440.0)) : 0;
  int y, m, d, w;
  DayParts(st.startDay, y, m, d, w);
  // One bit for each weekday, with Sunday as bit 0: a Wednesday start has w = 3 and mask 8.
  st.dayOfWeekMask = 1 << w;
  st.dayOfMonth = d;
  st.monthOfYear = m;
  st.endType = kEndNever;
  st.endDay = st.startDay;
  pattern_ = st;
  // Keeps Pattern() from reading the store later and replacing this new state.
  patternLoaded_ = true;
  WriteBool(msg_, Tag(Lid::kRecurring, PT_BOOLEAN), true);
  return &*pattern_;
}

// Sets the properties on the message but does not save it; the caller follows with SaveChanges. It
// looks at the cached state only, so a pattern that was never loaded or made writes nothing.
HRESULT AppointmentObj::WritePattern() {
  if (!pattern_) return S_OK;
  HRESULT hr = WriteBinary(msg_, Tag(Lid::kRecur, PT_BINARY), pattern_->Encode());
  if (SUCCEEDED(hr)) hr = WriteBool(msg_, Tag(Lid::kRecurring, PT_BOOLEAN), true);
  if (SUCCEEDED(hr)) hr = WriteSeriesTimeZone();
  return hr;
}

// A series keeps the zone its times are meant in: the machine's zone when
// the pattern was made here. A zone already set (by whoever wrote the series
// through MAPI) stays.
HRESULT AppointmentObj::WriteSeriesTimeZone() {
  ULONG structTag = Tag(Lid::kTimeZoneStruct, PT_BINARY);
  ULONG descTag = Tag(Lid::kTimeZoneDesc, PT_UNICODE);
  if (!structTag || !descTag) return MAPI_E_CALL_FAILED;
  auto current = ReadBinary(msg_, structTag);
  // The existing zone stays only when both halves are there, a 48-byte record and a description;
  // otherwise both are written anew so that they match.
  if (current && current->size() == 48 && ReadText(msg_, descTag)) return S_OK;
  TIME_ZONE_INFORMATION tz;
  if (GetTimeZoneInformation(&tz) == TIME_ZONE_ID_INVALID) return MAPI_E_CALL_FAILED;
  // Filled with zeros, because the words at offsets 12 and 30 are never written below and must
  // stay zero.
  std::string record(48, '\0');
  auto putLong = [&](size_t at, LONG v) { std::memcpy(&record[at], &v, 4); };
  auto putTime = [&](size_t at, const SYSTEMTIME& st) {
    // The eight words are laid out in this order by hand, which gives the 16 bytes copied below.
    const WORD parts[8] = {st.wYear, st.wMonth, st.wDayOfWeek, st.wDay, st.wHour, st.wMinute, st.wSecond,
                           st.wMilliseconds};
    std::memcpy(&record[at], parts, 16);
  };
  // Bias, standard and daylight biases, then each change date after a
  // zero year word.
  putLong(0, tz.Bias);
  putLong(4, tz.StandardBias);
  putLong(8, tz.DaylightBias);
  // The three biases take bytes 0 to 11 and the zero word 12 to 13, so this date fills 14 to 29.
  // After the second zero word the daylight date fills 32 to 47, the end of the record.
  putTime(14, tz.StandardDate);
  putTime(32, tz.DaylightDate);
  std::u16string name(tz.StandardName);
  HRESULT hr = WriteBinary(msg_, structTag, record);
  // The description must not be empty, so a zone without a name is written as UTC.
  if (SUCCEEDED(hr)) hr = WriteText(msg_, descTag, name.empty() ? u"UTC" : name);
  return hr;
}

// Finds the changed occurrences by scanning the attachment table for rows that carry an original
// start time, and returns them sorted by original day. The attachment numbers are what
// OpenException needs, and they hold only as long as those attachments are not deleted.
std::vector<AppointmentObj::StoredException> AppointmentObj::StoredExceptions(HRESULT* result) {
  std::vector<StoredException> out;
  if (result) *result = S_OK;
  LPMAPITABLE table = nullptr;
  HRESULT hr = msg_->GetAttachmentTable(0, &table);
  if (FAILED(hr)) {
    if (result) *result = hr;
    return out;
  }
  // Rows come back with their columns in this order, which the indexes 0 and 1 below rely on.
  SizedSPropTagArray(2, cols) = {2, {PR_ATTACH_NUM, kPrExceptionReplaceTime}};
  LPSRowSet rows = nullptr;
  hr = HrQueryAllRows(table, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows);
  table->Release();
  if (FAILED(hr) && result) *result = hr;
  if (FAILED(hr) || !rows) return out;
  for (ULONG r = 0; r < rows->cRows; ++r) {
    const SRow& row = rows->aRow[r];
    // An ordinary attachment has no original start time, so its second column is not PT_SYSTIME
    // and the row is skipped.
    if (row.cValues < 2 || PROP_TYPE(row.lpProps[1].ulPropTag) != PT_SYSTIME) continue;
    // The store keeps UTC while the pattern counts local days, so the time is converted before its
    // day is taken.
    DATE orig = UtcToLocalDate(row.lpProps[1].Value.ft);
    out.push_back({ULONG(row.lpProps[0].Value.l), DayOf(orig), orig});
  }
  FreeProws(rows);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.origDay < b.origDay; });
  return out;
}

// Deletes the attachments first and clears the day sets only when all are gone. Neither the
// pattern nor the message is saved here.
HRESULT AppointmentObj::RemoveAllExceptions() {
  HRESULT read = S_OK;
  auto stored = StoredExceptions(&read);
  // An unreadable table must not pass for an empty one: the sets would be cleared while the
  // attachments remained.
  if (FAILED(read)) return read;
  for (const auto& e : stored) {
    HRESULT hr = msg_->DeleteAttach(e.attachNum, 0, nullptr, 0);
    // Attachments deleted before the failure stay deleted on the message, and the day sets are
    // left as they are.
    if (FAILED(hr)) return hr;
  }
  if (pattern_) {
    pattern_->deletedDays.clear();
    pattern_->modifiedDays.clear();
  }
  return S_OK;
}

// Opens both layers of a stored exception, the attachment and the message embedded in it, and
// wraps them in an occurrence of this series. The caller owns the returned object; on failure *out
// stays null.
HRESULT AppointmentObj::OpenException(const StoredException& e, AppointmentObj** out) {
  *out = nullptr;
  IAttach* attach = nullptr;
  HRESULT hr = msg_->OpenAttach(e.attachNum, nullptr, MAPI_MODIFY, &attach);
  if (FAILED(hr)) return hr;
  IUnknown* unk = nullptr;
  // The embedded message is the attachment's data object, opened for change so that the occurrence
  // can be edited and saved again.
  hr = attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_MODIFY, &unk);
  if (FAILED(hr)) {
    attach->Release();
    return hr;
  }
  *out = new AppointmentObj(ns_, this, e.origDay, attach, static_cast<IMessage*>(unk), true);
  return S_OK;
}

// Creates a hidden-to-be attachment with an embedded message and fills it from the series, for a
// day that has no stored exception yet. Nothing is saved here: the occurrence becomes part of the
// series only when CommitOccurrence runs. It does not check that the day fits the rule or was not
// deleted; GetOccurrence does that first.
HRESULT AppointmentObj::NewOccurrence(LONG day, AppointmentObj** out) {
  *out = nullptr;
  RecurrenceState* p = Pattern();
  if (!p) return E_FAIL;
  ULONG num = 0;
  IAttach* attach = nullptr;
  HRESULT hr = msg_->CreateAttach(nullptr, 0, &num, &attach);
  if (FAILED(hr)) return hr;
  IUnknown* unk = nullptr;
  hr = attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY, &unk);
  if (FAILED(hr)) {
    attach->Release();
    return hr;
  }
  IMessage* emb = static_cast<IMessage*>(unk);
  // The occurrence starts as a copy of its series.
  std::vector<ULONG> tags = {PR_SUBJECT_W,
                             PR_BODY_W,
                             kPrSensitivity,
                             Tag(Lid::kLocation, PT_UNICODE),
                             Tag(Lid::kBusyStatus, PT_LONG),
                             Tag(Lid::kSubType, PT_BOOLEAN),
                             Tag(Lid::kStateFlags, PT_LONG),
                             Tag(Lid::kResponseStatus, PT_LONG),
                             Tag(Lid::kSequence, PT_LONG),
                             Tag(Lid::kReminderSet, PT_BOOLEAN, true),
                             Tag(Lid::kReminderDelta, PT_LONG, true)};
  // A property tag array is a count followed by the tags, all ULONG, so a plain vector can stand
  // in for it: the 11 tags above make 12 elements, with 11 in the first.
  std::vector<ULONG> tagArray(tags.size() + 1);
  tagArray[0] = ULONG(tags.size());
  std::copy(tags.begin(), tags.end(), tagArray.begin() + 1);
  // The copy is the occurrence: a part that cannot be copied fails it.
  ULONG count = 0;
  LPSPropValue vals = nullptr;
  hr = msg_->GetProps((LPSPropTagArray)tagArray.data(), MAPI_UNICODE, &count, &vals);
  if (SUCCEEDED(hr) && vals) {
    // Properties that the series lacks come back as PT_ERROR entries and are left out. The kept
    // entries still point into vals, which is why vals is freed only after SetProps.
    std::vector<SPropValue> keep;
    for (ULONG k = 0; k < count; ++k)
      if (PROP_TYPE(vals[k].ulPropTag) != PT_ERROR) keep.push_back(vals[k]);
    if (!keep.empty()) hr = emb->SetProps(ULONG(keep.size()), keep.data(), nullptr);
  }
  if (vals) MAPIFreeBuffer(vals);
  LPMAPITABLE table = nullptr;
  // Recipients live in a table of their own, so copying the properties does not bring them along.
  if (SUCCEEDED(hr)) hr = msg_->GetRecipientTable(MAPI_UNICODE, &table);
  if (SUCCEEDED(hr)) {
    SizedSPropTagArray(9, cols) = {9,
                                   {PR_DISPLAY_NAME_W, PR_ADDRTYPE_W, PR_EMAIL_ADDRESS_W, PR_SMTP_ADDRESS_W,
                                    PR_RECIPIENT_TYPE, PR_ENTRYID, kPrRecipientFlags, kPrRecipientTrackStatus,
                                    PR_DISPLAY_TYPE}};
    LPSRowSet rows = nullptr;
    hr = HrQueryAllRows(table, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows);
    // A row set and an address list have the same memory layout, so the rows read can be passed on
    // as the list of recipients to add.
    if (SUCCEEDED(hr) && rows && rows->cRows) hr = emb->ModifyRecipients(MODRECIP_ADD, (LPADRLIST)rows);
    if (rows) FreeProws(rows);
    table->Release();
  }
  if (SUCCEEDED(hr)) hr = WriteText(emb, PR_MESSAGE_CLASS_W, kExceptionClass);
  // The embedded message is a single item; with the flag on it would look like a series itself.
  // The tag is mapped through emb, the object it is used on.
  if (SUCCEEDED(hr)) hr = WriteBool(emb, NamedTag(emb, PSETID_Appointment, Lid::kRecurring, PT_BOOLEAN), false);
  if (FAILED(hr)) {
    emb->Release();
    attach->Release();
    return hr;
  }
  // From here the attachment and message references belong to occ, so the failure path below
  // releases occ alone.
  auto* occ = new AppointmentObj(ns_, this, day, attach, emb, false);
  // The end may lie past midnight: a start at minute 1380 with a duration of 120 gives minute
  // 1500, which MakeDate turns into 01:00 on the next day.
  hr = occ->SetStartEnd(MakeDate(day, p->startMinute), MakeDate(day, p->startMinute + p->duration));
  if (FAILED(hr)) {
    occ->Release();
    return hr;
  }
  *out = occ;
  return S_OK;
}

// Saves from the inside out: the embedded message, then its attachment, then the series' message
// with the updated pattern. Each layer becomes permanent only when the one around it is saved, so
// the order matters. An item without a master, or whose master is no longer recurring, gives
// MAPI_E_OBJECT_DELETED.
HRESULT AppointmentObj::CommitOccurrence() {
  RecurrenceState* p = master_ ? master_->Pattern() : nullptr;
  if (!p) return MAPI_E_OBJECT_DELETED;
  FILETIME orig{};
  // The exception is tied to the slot it replaces, the original day at the series' start time, and
  // not to the time it was moved to.
  if (!LocalDateToUtc(MakeDate(origDay_, p->startMinute), orig)) return DISP_E_OVERFLOW;
  // Each write counts: an exception without its times would not be found
  // in its series again.
  HRESULT hr = WriteTime(msg_, Tag(Lid::kExceptionReplaceTime, PT_SYSTIME), orig);
  // The current start and end are optional: when one is missing, the properties derived from it
  // are skipped and the save goes on.
  auto st = ReadTime(msg_, Tag(Lid::kStartWhole, PT_SYSTIME));
  auto et = ReadTime(msg_, Tag(Lid::kEndWhole, PT_SYSTIME));
  if (SUCCEEDED(hr) && st) hr = WriteTime(msg_, Tag(Lid::kCommonStart, PT_SYSTIME, true), *st);
  if (SUCCEEDED(hr) && et) hr = WriteTime(msg_, Tag(Lid::kCommonEnd, PT_SYSTIME, true), *et);
  if (SUCCEEDED(hr)) hr = msg_->SaveChanges(KEEP_OPEN_READWRITE);
  if (FAILED(hr)) return hr;
  hr = WriteLong(attach_, kPrAttachMethod, ATTACH_EMBEDDED_MSG);
  if (SUCCEEDED(hr)) hr = WriteBool(attach_, kPrAttachmentHidden, true);
  // StoredExceptions recognises an exception by this attachment property, so the same time is
  // written here as on the message.
  if (SUCCEEDED(hr)) hr = WriteTime(attach_, kPrExceptionReplaceTime, orig);
  if (SUCCEEDED(hr) && st) hr = WriteTime(attach_, kPrExceptionStartTime, *st);
  if (SUCCEEDED(hr) && et) hr = WriteTime(attach_, kPrExceptionEndTime, *et);
  if (SUCCEEDED(hr)) hr = WriteText(attach_, PR_DISPLAY_NAME_W, ReadText(msg_, PR_SUBJECT_W).value_or(u""));
  if (SUCCEEDED(hr)) hr = attach_->SaveChanges(KEEP_OPEN_READWRITE);
  if (FAILED(hr)) return hr;
  // A changed occurrence also counts as deleted on its original day, because the rule must no
  // longer produce it there. Entries tells the two cases apart by looking for a stored exception.
  p->deletedDays.insert(origDay_);
  // Rebuilt from all stored exceptions, since the day this one occupied before is not known here.
  // An occurrence of day 45000 moved first to 45001 and then to 45003 must leave only 45003 in the
  // set.
  p->modifiedDays.clear();
  HRESULT read = S_OK;
  auto stored = master_->StoredExceptions(&read);
  if (FAILED(read)) return read;
  for (const auto& e : stored) {
    AppointmentObj* other = nullptr;
    if (FAILED(hr = master_->OpenException(e, &other))) return hr;
    // The day it takes place now, while deletedDays holds the original day.
    p->modifiedDays.insert(DayOf(other->StartDate()));
    other->Release();
  }
  hr = master_->WritePattern();
  if (SUCCEEDED(hr)) hr = master_->msg_->SaveChanges(KEEP_OPEN_READWRITE);
  // The object counts as stored only once the series itself has been saved.
  if (SUCCEEDED(hr)) {
    stored_ = true;
    isNew_ = false;
  }
  return hr;
}

// ---------------------------------------------------------------- RecurrencePattern
PatternObj::PatternObj(AppointmentObj* item) : item_(item) { item_->AddRef(); }
// The reference taken in the constructor keeps the item, and with it the cached pattern that Call
// works on, alive as long as this object.
PatternObj::~PatternObj() { item_->Release(); }

// Call compares against these exact spellings, so a new member needs both an entry here and a
// branch there.
const std::vector<Member>& PatternObj::Members() const {
  static const std::vector<Member> m = {
      {u"RecurrenceType", kGet | kPut}, {u"Interval", kGet | kPut},   {u"DayOfWeekMask", kGet | kPut},
      {u"DayOfMonth", kGet | kPut},     {u"MonthOfYear", kGet | kPut}, {u"Instance", kGet | kPut},
      {u"PatternStartDate", kGet | kPut}, {u"PatternEndDate", kGet | kPut}, {u"StartTime", kGet | kPut},
      {u"EndTime", kGet | kPut},        {u"Duration", kGet | kPut},   {u"NoEndDate", kGet | kPut},
      {u"Occurrences", kGet | kPut},    {u"Exceptions", kGet},        {u"GetOccurrence", kMethod},
      {u"FirstDayOfWeek", kGet | kPut},
  };
  return m;
}

// Reads and changes the item's cached pattern; a put is not written to the store here. Successful
// puts run on to the end, where the end day is worked out again, while gets and methods return
// earlier.
HRESULT PatternObj::Call(const std::u16string& name, unsigned kind, const Args& args, VARIANT* result) {
  // Fetched anew on each call, because the item may have stopped being recurring while a client
  // still holds this object.
  RecurrenceState* p = item_->Pattern();
  if (!p) return Raise(E_FAIL, u"The item is no longer recurring.");
  const bool put = kind == kPut;
  if (name == u"Exceptions") {
    SetObject(result, new ExceptionsObj(item_));
    return S_OK;
  }
  if (name == u"GetOccurrence") {
    DATE when = 0;
    if (!args.Date(0, when)) return DISP_E_TYPEMISMATCH;
    HRESULT read = S_OK;
    // Changed occurrences are searched first and by their present start, since they may have moved
    // to a day or time that the rule does not produce.
    auto stored = item_->StoredExceptions(&read);
    if (FAILED(read)) return Raise(read, u"The occurrences could not be read.");
    for (const auto& e : stored) {
      AppointmentObj* occ = nullptr;
      if (FAILED(item_->OpenException(e, &occ))) continue;
      // DATE values are floating-point fractions of a day, so starts are taken as equal when they
      // differ by less than half a minute.
      if (std::fabs(occ->StartDate() - when) < 0.5 / 1440.0) {
        SetObject(result, occ);
        return S_OK;
      }
      occ->Release();
    }
    LONG day = DayOf(when);
    // The time must fit the unchanged rule exactly. deletedDays also holds the original days of
    // changed occurrences, so one that was moved cannot be opened a second time under its old
    // start.
    if (!p->IsOccurrenceDay(day) || p->deletedDays.count(day) || MinuteOf(when) != p->startMinute)
      return Raise(E_FAIL, u"No occurrence of this series starts at that time.");
    AppointmentObj* occ = nullptr;
    HRESULT hr = item_->NewOccurrence(day, &occ);
    if (FAILED(hr)) return Raise(hr, u"The occurrence could not be opened.");
    SetObject(result, occ);
    return S_OK;
  }
  if (name == u"PatternStartDate" || name == u"PatternEndDate" || name == u"StartTime" || name == u"EndTime") {
    if (!put) {
      DATE v = 0;
      // Dates are given at midnight and times on day 0. An end past midnight wraps around: 1380 +
      // 120 = 1500 gives minute 60, or 01:00. A series without end answers kNoDate.
      if (name == u"PatternStartDate") v = MakeDate(p->startDay, 0);
      else if (name == u"PatternEndDate") v = p->endType == kEndNever ? kNoDate : MakeDate(p->endDay, 0);
      else if (name == u"StartTime") v = MakeDate(0, p->startMinute);
      else v = MakeDate(0, (p->startMinute + p->duration) % 1440);
      SetDate(result, v);
      return S_OK;
    }
    DATE v = 0;
    if (!args.PutDate(v)) return DISP_E_TYPEMISMATCH;
    if (name == u"PatternStartDate") {
      p->startDay = DayOf(v);
    } else if (name == u"PatternEndDate") {
      // To move a series to an earlier period, set the start date first; otherwise the new end is
      // compared with the old start and refused.
      if (DayOf(v) < p->startDay) return Raise(E_INVALIDARG, u"The pattern cannot end before it starts.");
      p->endType = kEndByDate;
      p->endDay = DayOf(v);
    } else if (name == u"StartTime") {
      // The duration stays, so the end moves along: 09:00 to 10:00 with a new start of 10:00 ends
      // at 11:00.
      p->startMinute = MinuteOf(v);
    } else {
      // An end earlier than the start means the next day: start 1380 and end 60 give 60 + 1440 -
      // 1380 = 120 minutes. The result depends on the current start, so StartTime has to be set
      // before EndTime. An equal end gives 0, not a full day.
      LONG end = MinuteOf(v);
      p->duration = end >= p->startMinute ? end - p->startMinute : end + 1440 - p->startMinute;
    }
  } else if (name == u"NoEndDate") {
    if (!put) {
      SetBool(result, p->endType == kEndNever);
      return S_OK;
    }
    bool v = false;
    if (!args.PutBool(v)) return DISP_E_TYPEMISMATCH;
    // Turning the setting off matters only for an endless series, which then ends after 10
    // occurrences; an end already set is kept.
    if (v) p->endType = kEndNever;
    else if (p->endType == kEndNever) {
      p->endType = kEndAfterCount;
      p->occurrences = 10;
    }
  } else if (name == u"Occurrences") {
    if (!put) {
      // A series that does not end by count has its occurrences counted; a negative answer is
      // shown as 0.
      long n = p->endType == kEndAfterCount ? p->occurrences : p->CountOccurrences();
      SetLong(result, n < 0 ? 0 : LONG(n));
      return S_OK;
    }
    LONG v = 0;
    if (!args.PutLong(v)) return DISP_E_TYPEMISMATCH;
    if (v < 1 || v > 999) return Raise(E_INVALIDARG, u"The number of occurrences must lie between 1 and 999.");
    // Setting a count replaces an end date or an endless series.
    p->endType = kEndAfterCount;
    p->occurrences = v;
  } else {
    // The plain numeric members share one path: the name picks the field, a get returns it, and a
    // put stores the value only after the checks below, so a refused value changes nothing.
    LONG* field = nullptr;
    if (name == u"RecurrenceType") field = &p->type;
    else if (name == u"Interval") field = &p->interval;
    else if (name == u"DayOfWeekMask") field = &p->dayOfWeekMask;
    else if (name == u"DayOfMonth") field = &p->dayOfMonth;
    else if (name == u"MonthOfYear") field = &p->monthOfYear;
    else if (name == u"Instance") field = &p->instance;
    else if (name == u"Duration") field = &p->duration;
    else if (name == u"FirstDayOfWeek") field = &p->firstDayOfWeek;
    if (!field) return DISP_E_MEMBERNOTFOUND;
    if (!put) {
      SetLong(result, *field);
      return S_OK;
    }
    LONG v = 0;
    if (!args.PutLong(v)) return DISP_E_TYPEMISMATCH;
    if (name == u"RecurrenceType") {
      if (v != 0 && v != 1 && v != 2 && v != 3 && v != 5 && v != 6)
        return Raise(E_INVALIDARG, u"Unknown recurrence type.");
      int y, m, d, w;
      DayParts(p->startDay, y, m, d, w);
      // A new type resets the fields that depend on it from the start day, so the type has to be
      // set before Interval, Instance or the day fields. For a start on Wednesday the 15th, type 1
      // gives mask 8, while type 3 gives mask 0 and instance 1. Setting the same type again keeps
      // everything.
      if (v != p->type) {
        p->dayOfWeekMask = (v == 1) ? (1 << w) : 0;
        p->dayOfMonth = d;
        p->monthOfYear = m;
        p->instance = (v == 3 || v == 6) ? 1 : 0;
        p->interval = 1;
      }
    } else if (name == u"Interval" && v < 1) {
      return Raise(E_INVALIDARG, u"The interval must be at least 1.");
    } else if (name == u"MonthOfYear" && (v < 1 || v > 12)) {
      return Raise(E_INVALIDARG, u"The month must lie between 1 and 12.");
    } else if (name == u"DayOfMonth" && (v < 1 || v > 31)) {
      return Raise(E_INVALIDARG, u"The day of the month must lie between 1 and 31.");
    } else if (name == u"Instance" && (v < 1 || v > 5)) {
      return Raise(E_INVALIDARG, u"The instance must lie between 1 and 5.");
    } else if (name == u"Duration" && v < 0) {
      return Raise(E_INVALIDARG, u"The duration must not be negative.");
    } else if (name == u"FirstDayOfWeek" && (v < 0 || v > 6)) {
      return Raise(E_INVALIDARG, u"The first day of the week must lie between 0 (Sunday) and 6 (Saturday).");
    }
    *field = v;
  }
  // For a series that ends by count, the end day follows from the other fields, so it is worked
  // out again after every put that was accepted.
  if (p->endType == kEndAfterCount) p->ComputeEndFromCount();
  return S_OK;
}

// ---------------------------------------------------------------- Exceptions
ExceptionsObj::ExceptionsObj(AppointmentObj* item) : item_(item) { item_->AddRef(); }
ExceptionsObj::~ExceptionsObj() { item_->Release(); }

const std::vector<Member>& ExceptionsObj::Members() const {
  static const std::vector<Member> m = {{u"Count", kGet}, {u"Item", kMethod | kGet}};
  return m;
}

// Merges the stored exceptions with the days that were only deleted, ordered by original day. With
// deletedDays {100, 107} and a stored exception for 107, the result is 100 as deleted and 107 as
// changed.
std::vector<ExceptionsObj::Entry> ExceptionsObj::Entries() {
  std::vector<Entry> out;
  RecurrenceState* p = item_->Pattern();
  if (!p) return out;
  auto stored = item_->StoredExceptions();
  std::set<LONG> changed;
  for (const auto& s : stored) {
    changed.insert(s.origDay);
    out.push_back({s.origDay, s.origStart, false, s});
  }
  // The attachment number 0 in these entries is only a filler; ExceptionObj refuses to open an
  // entry marked as deleted.
  for (LONG day : p->deletedDays)
    if (!changed.count(day)) out.push_back({day, MakeDate(day, p->startMinute), true, {0, day, 0}});
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.origDay < b.origDay; });
  return out;
}

HRESULT ExceptionsObj::Call(const std::u16string& name, unsigned, const Args& args, VARIANT* result) {
  // Built anew for each call, so an index obtained earlier can mean another entry after the series
  // has changed.
  auto entries = Entries();
  if (name == u"Count") {
    SetLong(result, LONG(entries.size()));
    return S_OK;
  }
  LONG index = 0;
  if (!args.Long(0, index)) return DISP_E_PARAMNOTOPTIONAL;
  // Indexes start at 1, so 1 is the earliest original day.
  if (index < 1 || size_t(index) > entries.size()) return Raise(DISP_E_BADINDEX, u"Array index out of bounds.");
  const Entry& e = entries[size_t(index) - 1];
  SetObject(result, new ExceptionObj(item_, e.origDay, e.origStart, e.deleted, e.stored));
  return S_OK;
}

// Keeps a copy of the entry and does not follow later changes to the series.
ExceptionObj::ExceptionObj(AppointmentObj* item, LONG origDay, DATE origStart, bool deleted,
                           const AppointmentObj::StoredException& stored)
    : item_(item), origDay_(origDay), origStart_(origStart), deleted_(deleted), stored_(stored) {
  item_->AddRef();
}
ExceptionObj::~ExceptionObj() { item_->Release(); }

const std::vector<Member>& ExceptionObj::Members() const {
  static const std::vector<Member> m = {{u"Deleted", kGet}, {u"AppointmentItem", kGet}, {u"OriginalDate", kGet}};
  return m;
}

HRESULT ExceptionObj::Call(const std::u16string& name, unsigned, const Args&, VARIANT* result) {
  if (name == u"Deleted") {
    SetBool(result, deleted_);
  } else if (name == u"OriginalDate") {
    SetDate(result, origStart_);
  } else {
    // A deleted occurrence has no attachment behind it, so there is nothing to open.
    if (deleted_) return Raise(E_FAIL, u"The occurrence has been deleted.");
    AppointmentObj* occ = nullptr;
    HRESULT hr = item_->OpenException(stored_, &occ);
    if (FAILED(hr)) return Raise(hr, u"The occurrence could not be opened.");
    SetObject(result, occ);
  }
  return S_OK;
}

// ---------------------------------------------------------------- the exception's MAPI message
namespace {
// Passes MAPI calls on to the embedded message, except that saving goes through the occurrence.
// SaveChanges ignores its flags, as CommitOccurrence saves each layer with read and write access
// kept open.
class ExceptionMessage : public IMessage {
 public:
  ExceptionMessage(AppointmentObj* occ, IMessage* inner) : occ_(occ), inner_(inner) {
    // Takes its own references, so saving still works after the client has let go of the
    // occurrence; the caller keeps the ones it had.
    occ_->AddRef();
    inner_->AddRef();
  }
  virtual ~ExceptionMessage() {
    inner_->Release();
    occ_->Release();
  }
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // These interfaces must lead back to the wrapper: a client that got the inner message here
    // would save it without updating the series.
    if (riid == IID_IUnknown || riid == IID_IMessage || riid == IID_IMAPIProp) {
      *ppv = static_cast<IMessage*>(this);
      AddRef();
      return S_OK;
    }
    return inner_->QueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = --refs_;
    if (!n) delete this;
    return n;
  }
  STDMETHODIMP GetLastError(HRESULT h, ULONG f, LPMAPIERROR* e) override { return inner_->GetLastError(h, f, e); }
  // Saving the occurrence's message saves it into its series.
  STDMETHODIMP SaveChanges(ULONG) override { return occ_->CommitOccurrence(); }
  STDMETHODIMP GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override {
    return inner_->GetProps(t, f, c, v);
  }
  STDMETHODIMP GetPropList(ULONG f, LPSPropTagArray* t) override { return inner_->GetPropList(f, t); }
  STDMETHODIMP OpenProperty(ULONG t, LPCIID i, ULONG o, ULONG f, LPUNKNOWN* u) override {
    return inner_->OpenProperty(t, i, o, f, u);
  }
  STDMETHODIMP SetProps(ULONG c, LPSPropValue v, LPSPropProblemArray* p) override { return inner_->SetProps(c, v, p); }
  STDMETHODIMP DeleteProps(LPSPropTagArray t, LPSPropProblemArray* p) override { return inner_->DeleteProps(t, p); }
  STDMETHODIMP CopyTo(ULONG a, LPCIID b, LPSPropTagArray c, ULONG_PTR d, LPMAPIPROGRESS e, LPCIID f, LPVOID g, ULONG h,
                      LPSPropProblemArray* i) override {
    return inner_->CopyTo(a, b, c, d, e, f, g, h, i);
  }
  STDMETHODIMP CopyProps(LPSPropTagArray a, ULONG_PTR b, LPMAPIPROGRESS c, LPCIID d, LPVOID e, ULONG f,
                         LPSPropProblemArray* g) override {
    return inner_->CopyProps(a, b, c, d, e, f, g);
  }
  STDMETHODIMP GetNamesFromIDs(LPSPropTagArray* a, LPGUID b, ULONG c, ULONG* d, LPMAPINAMEID** e) override {
    return inner_->GetNamesFromIDs(a, b, c, d, e);
  }
  STDMETHODIMP GetIDsFromNames(ULONG a, LPMAPINAMEID* b, ULONG c, LPSPropTagArray* d) override {
    return inner_->GetIDsFromNames(a, b, c, d);
  }
  STDMETHODIMP GetAttachmentTable(ULONG f, LPMAPITABLE* t) override { return inner_->GetAttachmentTable(f, t); }
  STDMETHODIMP OpenAttach(ULONG n, LPCIID i, ULONG f, LPATTACH* a) override { return inner_->OpenAttach(n, i, f, a); }
  STDMETHODIMP CreateAttach(LPCIID i, ULONG f, ULONG* n, LPATTACH* a) override {
    return inner_->CreateAttach(i, f, n, a);
  }
  STDMETHODIMP DeleteAttach(ULONG n, ULONG_PTR u, LPMAPIPROGRESS p, ULONG f) override {
    return inner_->DeleteAttach(n, u, p, f);
  }
  STDMETHODIMP GetRecipientTable(ULONG f, LPMAPITABLE* t) override { return inner_->GetRecipientTable(f, t); }
  STDMETHODIMP ModifyRecipients(ULONG f, LPADRLIST l) override { return inner_->ModifyRecipients(f, l); }
  STDMETHODIMP SubmitMessage(ULONG f) override { return inner_->SubmitMessage(f); }
  STDMETHODIMP SetReadFlag(ULONG f) override { return inner_->SetReadFlag(f); }

 private:
  std::atomic<ULONG> refs_{1};
  AppointmentObj* occ_;
  IMessage* inner_;
};
}  // namespace

// The caller receives the one reference the new object starts with.
IMessage* NewExceptionMessage(AppointmentObj* occurrence, IMessage* inner) {
  return new ExceptionMessage(occurrence, inner);
}

}  // namespace Platform::Outlook
