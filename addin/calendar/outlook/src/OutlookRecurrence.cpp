// Recurrence mapping between an item's pattern, zone and exceptions and the
// model's rule.
#include "MapiPropHelpers.h"
#include "OutlookCalendar.h"
#include "OutlookCommon.h"
#include "StringUtils.h"
#include "TimeZoneTable.h"
#include "timezoneapi.h"
#include "winsys.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace calendar_tidelink_addin {

using namespace detail;

namespace {
// Coerces the value to VT_DATE before splitting it, so a property that arrives as another
// convertible type still works. Returns false when either step fails, and the caller must then not
// use st.
bool ToSystemTime(const Var& v, SYSTEMTIME& st) {
  VARIANT d;
  VariantInit(&d);
  if (FAILED(VariantChangeType(&d, &v.v, 0, VT_DATE))) return false;
  return VariantTimeToSystemTime(d.date, &st) != 0;
}
HRESULT PutLong(IDispatch* o, const char16_t* name, LONG v) { return WriteLong(o, name, v); }
// 0 Sunday to 6 Saturday.
int DayOfWeek(int year, int month, int day) {
  // Each entry is the weekday shift at the start of a month. January and February count with the
  // previous year, which puts the leap day at the end of the counted year. For 2024-03-01: 2024 +
  // 506 - 20 + 5 + 2 + 1 = 2518, and 2518 % 7 = 5, a Friday.
  static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + offsets[month - 1] + day) % 7;
}
}  // namespace

HRESULT Outlook::LoadTimeZoneLabel(IDispatch* item, std::u16string& label) {
  LPSPropValue v = nullptr;
  HRESULT hr = GetNamedProperty(item, PSETID_Appointment, 0x8234, &v);
  if (hr == S_OK && v && PROP_TYPE(v->ulPropTag) == PT_UNICODE)
    label = v->Value.lpszW ? (const char16_t*)v->Value.lpszW : u"";
  else if (hr == MAPI_W_ERRORS_RETURNED) {
    // The warning is how an absent property shows up here. It becomes an empty label and S_OK,
    // because callers treat anything but S_OK as a failure.
    label.clear();
    hr = S_OK;
  }
  // The assignment above copied the text, so label does not point into the buffer freed here.
  if (v) MAPIFreeBuffer(v);
  return hr;
}

// Sets the rule's zone from the item's binary zone record and its label. The zone is set only when
// S_OK is returned; a record the table does not know is an error, since the series' local times
// could not be converted without a zone.
HRESULT Outlook::LoadTimeZone(IDispatch* item, Recurrence* rule) {
  LPSPropValue v = nullptr;
  HRESULT hr = GetNamedProperty(item, PSETID_Appointment, 0x8233, &v);
  if (hr != S_OK) {
    if (v) MAPIFreeBuffer(v);
    // A success code other than S_OK, such as the warning for an absent property, becomes E_FAIL,
    // so an item without a zone record is not taken for a loaded one.
    return FAILED(hr) ? hr : E_FAIL;
  }
  // The exact size is checked before the fixed 48-byte copy below. Hex is made only for binary
  // values, because the bin member of the union means nothing for other types.
  if (PROP_TYPE(v->ulPropTag) != PT_BINARY || v->Value.bin.cb != 48) {
    std::string hex = PROP_TYPE(v->ulPropTag) == PT_BINARY ? BytesToHex(v->Value.bin.lpb, v->Value.bin.cb) : "";
    MAPIFreeBuffer(v);
    Severe(u"dispidTimeZoneStruct contains wrong value: " + FromUtf8(hex));
    return E_FAIL;
  }
  ZoneRecord record;
  std::memcpy(record.data(), v->Value.bin.lpb, 48);
  MAPIFreeBuffer(v);
  std::u16string label;
  if ((hr = LoadTimeZoneLabel(item, label)) != S_OK) {
    Severe(u"Unable to load tz label");
    return hr;
  }
  std::u16string zone;
  TimeZoneTable* table = GetTimeZoneTable();
  if (table && table->FindByLabel(record, label, zone)) {
    rule->set_time_zone(zone);
    return S_OK;
  }
  Severe(u"Unable to find olson id for :" + FromUtf8(BytesToHex(record.data(), 48)));
  return E_FAIL;
}

// Fills the event's rule from the item's pattern, then its exceptions, then the rule text. The
// event's all-day flag must already be set, because it decides whether a zone is read and how
// dates are converted. Any result but S_OK can leave the rule partly filled.
HRESULT Outlook::LoadRecurrence(IDispatch* item, Event* event) {
  Var recurring;
  HRESULT hr = Read(item, u"IsRecurring", recurring);
  if (hr != S_OK) return hr;
  event->set_is_recurring(recurring.AsBool());
  if (!event->is_recurring()) return S_OK;
  event->set_recurrence(std::make_unique<Recurrence>());
  Recurrence* rule = event->recurrence();
  // The zone must be in the rule before the start, the until date and the exceptions are
  // converted, as all of them use rule->time_zone(). All-day series are date-only and skip it.
  if (!event->all_day() && (hr = LoadTimeZone(item, rule)) != S_OK) return hr;
  Var patternVar;
  if ((hr = Call0(item, u"GetRecurrencePattern", patternVar)) != S_OK) return hr;
  Disp pattern(patternVar.Take());
  Var psd, stime, duration;
  if ((hr = Read(pattern, u"PatternStartDate", psd)) != S_OK) return hr;
  if ((hr = Read(pattern, u"StartTime", stime)) != S_OK) return hr;
  if ((hr = Read(pattern, u"Duration", duration)) != S_OK) return hr;
  SYSTEMTIME start{}, time{};
  bool haveStart = ToSystemTime(psd, start) && ToSystemTime(stime, time);
  // The pattern counts minutes and the model seconds: 90 becomes 5400. UpdateRecurrence divides by
  // 60 on the way back.
  rule->set_duration(int(duration.AsLong()) * 60);
  // The day comes from PatternStartDate and the time of day from StartTime. A start date of 4
  // March and a start time of 09:30 give 4 March 09:30 in the rule's zone, converted to UTC below.
  // The variable start itself stays local for the until date and LoadExceptions.
  if (haveStart && !event->all_day()) {
    start.wHour = time.wHour;
    start.wMinute = time.wMinute;
    start.wSecond = time.wSecond;
    start.wMilliseconds = time.wMilliseconds;
  }
  if (haveStart) rule->set_start_date(DateTime::ZoneLocalToUtc(start, rule->time_zone(), event->all_day()));
  if (!rule->start_date()) {
    Severe(u"Recurrence has no start date");
    return E_FAIL;
  }
  Var noEnd;
  if ((hr = Read(pattern, u"NoEndDate", noEnd)) != S_OK) return hr;
  BYTE end = 0;
  if ((hr = GetPatternTerminationByte(item, end)) != S_OK) return hr;
  // NoEndDate and the termination byte read from the item must agree. A mismatch fails the load,
  // as the series' end could not be told.
  if (noEnd.AsBool() && end != 0x23) {
    Severe(u"Inconsistent pattern end date");
    return E_FAIL;
  }
  if (!noEnd.AsBool()) {
    // This value selects the occurrence count; other values take the end date. A loaded rule thus
    // gets a count or an until date from here, not both.
    if (end == 0x22) {
      Var n;
      if ((hr = Read(pattern, u"Occurrences", n)) != S_OK) return hr;
      rule->set_count(int(n.AsLong()));
    } else {
      Var ped;
      if ((hr = Read(pattern, u"PatternEndDate", ped)) != S_OK) return hr;
      SYSTEMTIME until{};
      if (!ToSystemTime(ped, until)) return E_FAIL;
      // The until date is the last day at the series' start time, so it includes an occurrence
      // starting on that day. With an end date of 29 March and a 09:30 start, until is 29 March
      // 09:30 local, stored as UTC.
      until.wHour = event->all_day() ? 0 : start.wHour;
      until.wMinute = event->all_day() ? 0 : start.wMinute;
      until.wSecond = event->all_day() ? 0 : start.wSecond;
      until.wMilliseconds = 0;
      rule->set_until_date(DateTime::ZoneLocalToUtc(until, rule->time_zone(), event->all_day()));
      if (!rule->until_date()) {
        Severe(u"Recurrence has no until date");
        return E_FAIL;
      }
    }
  }
  Var typeVar;
  if ((hr = Read(pattern, u"RecurrenceType", typeVar)) != S_OK) return hr;
  LONG type = typeVar.AsLong();
  // Types 2 and 3 share one frequency, as do 5 and 6. The raw type is kept because it still tells
  // a day of the month (2, 5) from a weekday position (3, 6) below.
  switch (type) {
    case 0: rule->set_frequency(Recurrence::kDaily); break;
    case 1: rule->set_frequency(Recurrence::kWeekly); break;
    case 2:
    case 3: rule->set_frequency(Recurrence::kMonthly); break;
    case 5:
    case 6: rule->set_frequency(Recurrence::kYearly); break;
    default: break;
  }
  int f = rule->frequency();
  if (f != Recurrence::kNoFrequency) {
    Var interval;
    if ((hr = Read(pattern, u"Interval", interval)) != S_OK) return hr;
    rule->set_interval(int(interval.AsLong()));
  }
  if (f == Recurrence::kWeekly) {
    Var first;
    if ((hr = Read(pattern, u"FirstDayOfWeek", first)) != S_OK) return hr;
    rule->set_week_start(int(first.AsLong()));
  }
  bool position = type == 0 || type == 1 || type == 3 || type == 6;
  if (position) {
    // Monthly and yearly rules by weekday also need to know which one in the month, such as the
    // second Tuesday. Daily and weekly rules have no such position.
    if (f == Recurrence::kMonthly || f == Recurrence::kYearly) {
      Var instance;
      if ((hr = Read(pattern, u"Instance", instance)) != S_OK) return hr;
      rule->set_instance(int(instance.AsLong()));
    }
    Var mask;
    if ((hr = Read(pattern, u"DayOfWeekMask", mask)) != S_OK) return hr;
    rule->set_day_of_week_mask(NormalizeDayOfWeekMask(int(mask.AsLong())));
    // A daily pattern on days of the week takes every such day: its
    // interval does not count.
    if (type == 0 && rule->day_of_week_mask() > 0) rule->set_interval(1);
  } else {
    Var dom;
    if ((hr = Read(pattern, u"DayOfMonth", dom)) != S_OK) return hr;
    if (dom.AsLong() == 0) {
      Severe(u"DayOfMonth value is 0");
      return E_FAIL;
    }
    rule->set_day_of_month(int(dom.AsLong()));
  }
  if (f == Recurrence::kYearly) {
    Var moy;
    if ((hr = Read(pattern, u"MonthOfYear", moy)) != S_OK) return hr;
    if (moy.AsLong() < 1 || moy.AsLong() > 12) return E_FAIL;  // a yearly rule needs its month
    rule->set_month_of_year(int(moy.AsLong()));
  }
  // Exceptions are added before the text is handled, so that both the comparison with the stored
  // text and ToICal see the finished rule.
  if ((hr = LoadExceptions(pattern, item, event, start, rule)) != S_OK) return hr;
  // The stored rule text stays while the pattern still says the same.
  Disp props;
  if ((hr = ReadObject(item, u"UserProperties", props)) != S_OK) return hr;
  Var key, found;
  Var::Text(key.v, kRecurrenceUserProperty);
  if ((hr = Call1(props, u"Item", key.v, found)) != S_OK) return hr;
  Disp prop(found.Take());
  std::u16string text;
  if (prop) {
    Var value;
    if ((hr = Read(prop, u"Value", value)) != S_OK) return hr;
    text = value.AsText();
  } else {
    if ((hr = AddTextUserProperty(props, kRecurrenceUserProperty, prop)) != S_OK) return hr;
  }
  // Text that does not parse, or parses to a different rule, is dropped and built anew from the
  // pattern. Matching text is kept as it was written.
  if (!text.empty()) {
    auto parsed = Recurrence::Parse(text);
    if (!parsed || !Recurrence::Equals(*parsed, *rule)) text.clear();
  }
  if (text.empty()) text = Recurrence::ToICal(*rule);
  rule->set_text(text);
  // The text is set even when unchanged. This method does not save the item itself.
  return WriteText(prop, u"Value", text);
}

HRESULT Outlook::LoadExceptions(IDispatch* pattern, IDispatch* item, Event* event, const SYSTEMTIME& patternStart,
                                Recurrence* rule) {
  Disp exceptions;
  HRESULT hr = ReadObject(pattern, u"Exceptions", exceptions);
  if (hr != S_OK) return hr;
  Var count;
  if ((hr = Read(exceptions, u"Count", count)) != S_OK) return hr;
  // Outlook collections count from 1, so the last index equals Count.
  for (LONG i = 1; i <= count.AsLong(); ++i) {
    Var index, exVar;
    Var::Long(index.v, i);
    if ((hr = Call1(exceptions, u"Item", index.v, exVar)) != S_OK) return hr;
    Disp ex(exVar.Take());
    Event* created = CreateFromException(pattern, ex, item, patternStart, rule->time_zone());
    // A null result skips this exception and the load goes on, whereas a failed Item call above
    // ends it.
    if (!created) continue;
    std::unique_ptr<Event> owned(created);
    // A cancelled occurrence takes over the series' guests with their attendance types and
    // responses. Other occurrences keep what CreateFromException gave them.
    if (owned->status() == kCancelled)
      for (const auto& [key, g] : event->guests())
        owned->AddGuest(g.email(), g.name(), g.attendance_type(), g.response_status());
    rule->AddException(std::move(owned));
  }
  return S_OK;
}

// Tells whether some occurrence that was changed but not deleted is a meeting. The flag is cleared
// first, so it reads false on failure and for items that do not recur, and the search stops at the
// first hit.
HRESULT Outlook::HasMeetingException(IDispatch* item, bool& flag) {
  flag = false;
  Var recurring;
  HRESULT hr = Read(item, u"IsRecurring", recurring);
  if (hr != S_OK) return hr;
  if (!recurring.AsBool()) return S_OK;
  Var patternVar;
  if ((hr = Call0(item, u"GetRecurrencePattern", patternVar)) != S_OK) return hr;
  Disp pattern(patternVar.Take());
  Disp exceptions;
  if ((hr = ReadObject(pattern, u"Exceptions", exceptions)) != S_OK) return hr;
  Var count;
  if ((hr = Read(exceptions, u"Count", count)) != S_OK) return hr;
  for (LONG i = 1; i <= count.AsLong(); ++i) {
    Var index, exVar, deleted;
    Var::Long(index.v, i);
    if ((hr = Call1(exceptions, u"Item", index.v, exVar)) != S_OK) return hr;
    Disp ex(exVar.Take());
    if ((hr = Read(ex, u"Deleted", deleted)) != S_OK) return hr;
    // A deleted exception has no valid AppointmentItem, so it must be passed over before that
    // property is read.
    if (deleted.AsBool()) continue;
    Disp occ;
    if ((hr = ReadObject(ex, u"AppointmentItem", occ)) != S_OK) return hr;
    Var status;
    if ((hr = Read(occ, u"MeetingStatus", status)) != S_OK) return hr;
    if (status.AsLong() != 0) {
      flag = true;
      return S_OK;
    }
  }
  return S_OK;
}

// Checks the rule without touching an item, so that a series can be refused before anything is
// written. UpdateRecurrence relies on these ranges. An event without a rule passes, and why is set
// only when false is returned.
bool Outlook::PatternCanHold(const Event* event, std::u16string& why) {
  const Recurrence* rule = event->recurrence();
  if (!rule) return true;
  const int f = rule->frequency();
  // The range test relies on the frequencies being numbered in order from kDaily to kYearly.
  if (f < Recurrence::kDaily || f > Recurrence::kYearly) {
    why = u"the rule has no frequency";
    return false;
  }
  if (!rule->start_date()) {
    why = u"the rule has no start";
    return false;
  }
  const bool dateOnly = rule->start_date()->IsDateOnly();
  SYSTEMTIME local{};
  if (!dateOnly) {
    ZoneRecord record;
    TimeZoneTable* table = GetTimeZoneTable();
    if (!table || !table->GetZoneInfo(ItemZoneId(*rule), record)) {
      why = u"the time zone " + rule->time_zone() + u" is unknown";
      return false;
    }
    if (!DateTime::UtcToZoneLocal(*rule->start_date(), rule->time_zone(), local)) {
      why = u"the start cannot be placed in its time zone";
      return false;
    }
  }
  const int most = f == Recurrence::kYearly ? Recurrence::kMaxYearlyInterval : Recurrence::kMaxInterval;
  if (rule->interval() < 1 || rule->interval() > most) {
    why = u"the interval " + IntToString(rule->interval()) + u" is outside 1 to " + IntToString(most);
    return false;
  }
  // A negative count means that none is given, so -1 passes and 0 is refused. With an until date
  // the count is not checked, because UpdateRecurrence then writes the end date and ignores the
  // count.
  if (!rule->until_date() && rule->count() >= 0 && (rule->count() < 1 || rule->count() > Recurrence::kMaxCount)) {
    why = u"the count " + IntToString(rule->count()) + u" is outside 1 to " + IntToString(Recurrence::kMaxCount);
    return false;
  }
  const int mask = rule->day_of_week_mask();
  // Seven days take the bits 1 (Sunday) to 64 (Saturday), which add up to 127. Monday, Wednesday
  // and Friday give 2 + 8 + 32 = 42.
  if (mask > 127) {
    why = u"the days of the week are malformed";
    return false;
  }
  if (f == Recurrence::kMonthly || f == Recurrence::kYearly) {
    // A mask of 1 or more makes UpdateRecurrence choose the weekday form, which writes Instance;
    // otherwise it writes DayOfMonth. Each form is checked for the field it needs.
    if (mask >= 1 && (rule->instance() < 1 || rule->instance() > 5)) {
      why = u"the rule names days of the week without their position in the month";
      return false;
    }
    if (mask < 1 && (rule->day_of_month() < 1 || rule->day_of_month() > 31)) {
      why = u"the rule has no day of the month";
      return false;
    }
  }
  if (f == Recurrence::kYearly && (rule->month_of_year() < 1 || rule->month_of_year() > 12)) {
    why = u"the rule has no month";
    return false;
  }
  if (f == Recurrence::kWeekly && (rule->week_start() < 0 || rule->week_start() > 6)) {
    why = u"the week start is malformed";
    return false;
  }
  return true;
}

// PatternCanHold and SetItemTimeZone both look the zone up through this, so a series that passes
// the check asks for the same zone when it is written.
std::u16string Outlook::ItemZoneId(const Recurrence& rule) {
  // A series given in UTC keeps its occurrences at one UTC time: it gets the
  // UTC zone.
  return rule.time_zone().empty() ? std::u16string(kUtcZoneId) : rule.time_zone();
}

// Writes the rule into the open item's pattern and saves nothing, so a failure midway leaves
// changes the caller must not save. Update clears the old pattern first and writes exceptions
// afterwards, because they are found as occurrences of this new pattern.
HRESULT Outlook::UpdateRecurrence(Event* event, IDispatch* item) {
  if (!event->is_recurring() || !event->recurrence()) return S_OK;
  Recurrence* rule = event->recurrence();
  std::u16string why;
  if (!PatternCanHold(event, why)) {
    Severe(u"The series cannot be written: " + why);
    return E_INVALIDARG;
  }
  Var patternVar;
  HRESULT hr = Call0(item, u"GetRecurrencePattern", patternVar);
  if (hr != S_OK) return hr;
  Disp pattern(patternVar.Take());
  int f = rule->frequency();
  bool hasMask = rule->day_of_week_mask() >= 1;
  LONG type = 0;
  if (f == Recurrence::kDaily) type = 0;
  else if (f == Recurrence::kWeekly) type = 1;
  else if (f == Recurrence::kMonthly) type = hasMask ? 3 : 2;
  else if (f == Recurrence::kYearly) type = hasMask ? 6 : 5;
  bool position = type == 0 || type == 1 || type == 3 || type == 6;
  Var st, sd;
  if (!rule->start_date() || !DateTimeToVariantDate(*rule->start_date(), rule->time_zone(), &st.v)) {
    Severe(u"recurrence.start_date->ToVariant is NULL");
    return E_FAIL;
  }
  if ((hr = Write(pattern, u"StartTime", st.v)) != S_OK) return hr;
  // Whole minutes only: a remainder of seconds is dropped by the division.
  if ((hr = PutLong(pattern, u"Duration", rule->duration() / 60)) != S_OK) return hr;
  if (!DateTimeToVariantDay(*rule->start_date(), rule->time_zone(), &sd.v)) {
    Severe(u"start_date->ToVariant is NULL");
    return E_FAIL;
  }
  if ((hr = Write(pattern, u"PatternStartDate", sd.v)) != S_OK) return hr;
  if ((hr = WriteBool(item, u"AllDayEvent", event->all_day())) != S_OK) return hr;
  // The type goes in before the day, month, instance and interval fields, because which of them a
  // pattern accepts depends on its type.
  if ((hr = PutLong(pattern, u"RecurrenceType", type)) != S_OK) return hr;
  int mask = rule->day_of_week_mask();
  if (type == 1 && mask <= 0) {
    // A weekly rule without days repeats on the start's day.
    SYSTEMTIME local = rule->start_date()->systemTime();
    // The weekday must be that of the local day, not the UTC one. A start on Monday 4 March 2024
    // at 02:00 UTC is Sunday evening in a zone five hours behind, so the mask becomes 1 << 0 = 1
    // instead of 2.
    if (!rule->start_date()->IsDateOnly() && !DateTime::UtcToZoneLocal(*rule->start_date(), rule->time_zone(), local))
      return E_FAIL;
    mask = 1 << DayOfWeek(local.wYear, local.wMonth, local.wDay);
  }
  if (position && mask > 0) {
    Verbose(u"Setting DayOfWeekMask:" + IntToString(mask));
    if ((hr = PutLong(pattern, u"DayOfWeekMask", mask)) != S_OK) return hr;
  }
  if (type == 1 && (hr = PutLong(pattern, u"FirstDayOfWeek", rule->week_start())) != S_OK) return hr;
  if ((type == 2 || type == 5) && (hr = PutLong(pattern, u"DayOfMonth", rule->day_of_month())) != S_OK) return hr;
  if (f == Recurrence::kYearly && (hr = PutLong(pattern, u"MonthOfYear", rule->month_of_year())) != S_OK) return hr;
  if ((type == 3 || type == 6) && (hr = PutLong(pattern, u"Instance", rule->instance())) != S_OK) return hr;
  // A daily rule limited to weekdays gets no interval, in step with LoadRecurrence, which reads
  // such a pattern as interval 1.
  if (!(type == 0 && mask > 0) && (hr = PutLong(pattern, u"Interval", rule->interval())) != S_OK) return hr;
  // An until date wins over a count. With neither, no end is written here.
  if (rule->until_date()) {
    SYSTEMTIME s{}, u{};
    if (!DateTime::UtcToZoneLocal(*rule->start_date(), rule->time_zone(), s) ||
        !DateTime::UtcToZoneLocal(*rule->until_date(), rule->time_zone(), u)) {
      Severe(u"Unable to convert time");
      return E_FAIL;
    }
    std::unique_ptr<DateTime> until = std::make_unique<DateTime>(*rule->until_date());
    // The pattern's end is a whole day, so an until time earlier than the start time would let in
    // one occurrence too many. With a 09:30 start (34200 s) and until 29 March 08:00 (28800 s),
    // the end day becomes 28 March. Equal times keep the day. Both are compared in the rule's
    // zone.
    if (s.wHour * 3600 + s.wMinute * 60 + s.wSecond > u.wHour * 3600 + u.wMinute * 60 + u.wSecond) {
      Verbose(u"Subtracting one day");
      until = rule->until_date()->AddDays(-1);
    }
    Var ped;
    if (!until || !DateTimeToVariantDay(*until, rule->time_zone(), &ped.v)) return E_FAIL;
    if ((hr = Write(pattern, u"PatternEndDate", ped.v)) != S_OK) return hr;
  } else if (rule->count() >= 0 && (hr = PutLong(pattern, u"Occurrences", rule->count())) != S_OK) {
    return hr;
  }
  return S_OK;
}

// Update calls this twice: with machine biases before the pattern is written, and without them
// after the exceptions, so the item ends up with the rule zone's own record. Date-only series
// carry no zone.
HRESULT Outlook::SetItemTimeZone(Recurrence* rule, bool useMachineBiases, IDispatch* item) {
  if (rule->start_date() && rule->start_date()->IsDateOnly()) return S_OK;
  const std::u16string zoneId = ItemZoneId(*rule);
  TimeZoneTable* table = GetTimeZoneTable();
  ZoneRecord record{};
  if (!table || !table->GetZoneInfo(zoneId, record)) {
    Severe(u"Unable to find data for :" + zoneId);
    return E_FAIL;
  }
  if (useMachineBiases) {
    // The machine zone's own biases; the change dates stay the rule zone's.
    TIME_ZONE_INFORMATION machine;
    if (GetTimeZoneInformation(&machine) == TIME_ZONE_ID_INVALID) {
      Severe(u"Unable to read the machine time zone");
      return E_FAIL;
    }
    ZoneRule zr = ZoneRuleFromRecord(record);
    zr.bias = machine.Bias;
    zr.standardBias = machine.StandardBias;
    zr.daylightBias = machine.DaylightBias;
    record = ZoneRecordFromRule(zr);
  }
  LPSPropValue current = nullptr;
  HRESULT hr = GetNamedProperty(item, PSETID_Appointment, 0x8233, &current);
  bool had = hr == S_OK && current && PROP_TYPE(current->ulPropTag) == PT_BINARY;
  // An identical record means nothing is written, and the label and the pause are skipped as well.
  bool same = had && current->Value.bin.cb == 48 && std::memcmp(current->Value.bin.lpb, record.data(), 48) == 0;
  if (current) MAPIFreeBuffer(current);
  if (same) return S_OK;
  Verbose(u"Setting timezone :" + FromUtf8(BytesToHex(record.data(), 48)));
  SPropValue v{};
  v.Value.bin.cb = 48;
  // The value borrows the local record's bytes, so it is not freed and must not be used after this
  // method returns.
  v.Value.bin.lpb = record.data();
  if ((hr = PutNamedProperty(item, PSETID_Appointment, 0x8233, &v, PT_BINARY)) != S_OK) return hr;
  if ((hr = SetItemTimeZoneLabel(zoneId, item)) != S_OK) return hr;
  // The pause applies only when an earlier binary record was replaced, not when the item gets its
  // first one.
  if (had && zoneWritePause_.count() > 0) std::this_thread::sleep_for(zoneWritePause_);
  return S_OK;
}

HRESULT Outlook::SetItemTimeZoneLabel(const std::u16string& zoneId, IDispatch* item) {
  std::u16string current;
  HRESULT hr = LoadTimeZoneLabel(item, current);
  if (hr != S_OK) {
    Severe(u"Unable to load tz label");
    return hr;
  }
  std::u16string label;
  TimeZoneTable* table = GetTimeZoneTable();
  if (!table || !table->GetLabel(zoneId, label)) {
    Severe(u"Unable to find label for " + zoneId);
    // A zone without a label in the table is labelled with its id, so this lookup does not fail
    // the write.
    label = zoneId;
  }
  if (current == label) return S_OK;
  SPropValue v{};
  v.Value.lpszW = (LPWSTR)label.c_str();
  return PutNamedProperty(item, PSETID_Appointment, 0x8234, &v, PT_UNICODE);
}

}  // namespace calendar_tidelink_addin
