// The write side: Import, Update, Delete and the field writers.
#include "MapiPropHelpers.h"
#include "OutlookCalendar.h"
#include "OutlookCommon.h"
#include "StringUtils.h"
#include "TimeZoneTable.h"
#include "winsys.h"

namespace calendar_tidelink_addin {

using namespace detail;

namespace {
HRESULT WriteNamedTime(IDispatch* item, const GUID& set, LONG id, const FILETIME& ft) {
  SPropValue v{};
  v.Value.ft = ft;
  return SetNamedProperty(item, set, id, &v, PT_SYSTIME);
}
HRESULT WriteNamedLong(IDispatch* item, const GUID& set, LONG id, LONG value, ULONG type = PT_LONG) {
  SPropValue v{};
  if (type == PT_BOOLEAN) v.Value.b = value ? 1 : 0;
  else v.Value.l = value;
  return SetNamedProperty(item, set, id, &v, type);
}
}  // namespace

bool DateTimeToVariantDate(const DateTime& value, const std::u16string& zoneId, VARIANT* out) {
  SYSTEMTIME st{};
  if (value.IsDateOnly()) {
    st.wYear = value.year();
    st.wMonth = value.month();
    st.wDay = value.day();
  } else if (zoneId == kLocalZoneId) {
    if (!DateTime::UtcToLocal(value, st)) return false;
  } else if (!DateTime::UtcToZoneLocal(value, zoneId, st)) {
    return false;
  }
  VariantInit(out);
  DATE d = 0;
  if (!SystemTimeToVariantTime(&st, &d)) return false;
  out->vt = VT_DATE;
  out->date = d;
  return true;
}

bool DateTimeToVariantDay(const DateTime& value, const std::u16string& zoneId, VARIANT* out) {
  if (!DateTimeToVariantDate(value, zoneId, out)) return false;
  SYSTEMTIME st{};
  VariantTimeToSystemTime(out->date, &st);
  st.wHour = st.wMinute = st.wSecond = st.wMilliseconds = 0;
  return SystemTimeToVariantTime(&st, &out->date) != 0;
}

HRESULT SetUserProperty(IDispatch* item, const std::u16string& name, const VARIANT& value) {
  Disp props;
  HRESULT hr = ReadObject(item, u"UserProperties", props);
  if (hr != S_OK) return hr;
  Var arg, found;
  Var::Text(arg.v, name);
  if ((hr = Call1(props, u"Item", arg.v, found)) != S_OK) return hr;
  Disp prop(found.Take());
  if (!prop) {
    if ((hr = AddTextUserProperty(props, name, prop)) != S_OK) return hr;
  }
  return PutProperty(prop, u"Value", value);
}

HRESULT DeleteUserProperty(IDispatch* item, const std::u16string& name) {
  Disp props;
  HRESULT hr = ReadObject(item, u"UserProperties", props);
  if (hr != S_OK) return hr;
  Var arg, found;
  Var::Text(arg.v, name);
  if ((hr = Call1(props, u"Item", arg.v, found)) != S_OK) return hr;
  Disp prop(found.Take());
  return prop ? CallMethodNoArgs(prop, u"Delete") : S_OK;
}

HRESULT Outlook::WriteGlobalObjectId(Event* event, IDispatch* item) {
  LPSPropValue v = nullptr;
  HRESULT hr = UidToGlobalObjectId(event, &v);
  if (FAILED(hr)) return hr;
  hr = SetNamedProperty(item, PSETID_Meeting, 0x0003, v, PT_BINARY);
  MAPIFreeBuffer(v);
  return hr;
}

HRESULT Outlook::WriteGlobalObjectIdToMapiObject(Event* event, IUnknown* object) {
  LPSPropValue v = nullptr;
  HRESULT hr = UidToGlobalObjectId(event, &v);
  if (FAILED(hr)) return hr;
  hr = SetNamedPropertyOnObject(object, PSETID_Meeting, 0x0003, v, PT_BINARY);
  MAPIFreeBuffer(v);
  return hr;
}

namespace {
// A series whose rule the pattern cannot hold is refused before anything is
// written; the message names the event and the reason.
bool RefuseSeries(Event* event, std::u16string& message) {
  if (!event->is_recurring() || !event->recurrence()) return false;
  std::u16string why;
  if (Outlook::PatternCanHold(event, why)) return false;
  std::u16string text = u"\"" + event->title() + u"\" was not written to Outlook: " + why;
  Severe(text);
  message += (message.empty() ? u"" : u"\n") + text;
  return true;
}
}  // namespace

HRESULT Outlook::Import(Event* event, std::u16string& newId, std::unique_ptr<DateTime>& newUpdated,
                        std::u16string& message) {
  Logger::Block block(Logger::VERBOSE, u"Outlook::Import");
  if (RefuseSeries(event, message)) return E_INVALIDARG;
  Var kind, created;
  Var::Long(kind.v, 1);
  HRESULT hr = Call1(application_, u"CreateItem", kind.v, created);
  if (hr != S_OK) return hr;
  IDispatch* item = created.Take();
  if (!item) return E_FAIL;
  Disp holder(item);
  if ((hr = WriteBool(item, u"ReminderSet", false)) != S_OK) return hr;
  auto placeholder = DateTime::ParseIso8601(kPlaceholderStart);
  Var start;
  if (!placeholder || !DateTimeToVariantDate(*placeholder, kLocalZoneId, &start.v)) return E_FAIL;
  if ((hr = Write(item, u"Start", start.v)) != S_OK) return hr;
  if ((hr = CallMethodNoArgs(item, u"Save")) != S_OK) return hr;
  Var eid;
  if ((hr = Read(item, u"EntryID", eid)) != S_OK) return hr;
  newId = eid.AsText();
  if ((hr = WriteGlobalObjectId(event, item)) != S_OK) {
    Severe(u"Error updating Outlook ID");
    return hr;
  }
  if (event->is_recurring() && (hr = WriteLong(item, u"Sensitivity", 2)) != S_OK) {
    Severe(u"Error setting sensitivity");
    return hr;
  }
  DateTime updated;
  IDispatch* current = holder.p;
  current->AddRef();
  HRESULT r = Update(newId, event, &current, updated);
  if (r == S_OK) {
    current->Release();
    newUpdated = std::make_unique<DateTime>(updated);
    return S_OK;
  }
  if (InvokeNoArgs(current, u"Delete") != S_OK) Info(u"Error deleting unsuccessfully imported event");
  current->Release();
  return r;
}

HRESULT Outlook::Update(const std::u16string& id, Event* event, std::u16string& newId,
                        std::unique_ptr<DateTime>& newUpdated, std::u16string& message) {
  if (RefuseSeries(event, message)) return E_INVALIDARG;
  IDispatch* item = nullptr;
  HRESULT hr = GetItemFromID(id, &item);
  if (FAILED(hr)) {
    Severe(u"Error getting item from ID");
    return hr;
  }
  DateTime updated;
  HRESULT r = Update(id, event, &item, updated);
  if (item) item->Release();
  if (r == S_OK) {
    newId = id;
    newUpdated = std::make_unique<DateTime>(updated);
    return S_OK;
  }
  if (r == kCalendarIgnored) return r;
  Severe(u"Error during Update");
  return r;
}

HRESULT Outlook::Delete(const std::u16string& id, std::u16string&) {
  IDispatch* raw = nullptr;
  HRESULT hr = GetItemFromID(id, &raw);
  if (FAILED(hr)) return hr;
  Disp item(raw);
  return CallMethodNoArgs(item, u"Delete");
}

HRESULT Outlook::Update(const std::u16string& id, Event* event, IDispatch** itemHolder, DateTime& updated) {
  Logger::Block block(Logger::VERBOSE, u"Outlook::Update");
  IDispatch* item = *itemHolder;
  HRESULT hr = UpdateBasicInfo(event, item);
  if (hr != S_OK) {
    Severe(u"Error updating basic info");
    return hr;
  }
  if ((hr = SetItemSequence(event, item)) != S_OK) return hr;
  if ((hr = UpdateAttendees(event, item)) != S_OK) return hr;
  if ((hr = UpdateMeetingStatus(event, item)) != S_OK) {
    Severe(u"Error updating status");
    return hr;
  }
  if (event->is_recurring() && event->recurrence()) {
    Recurrence* rule = event->recurrence();
    // The zone is written (and saved) through MAPI first; the old pattern
    // and its exceptions then go in the same save as the new pattern, so a
    // pattern that cannot be written leaves the stored series.
    if ((hr = SetItemTimeZone(rule, true, item)) != S_OK) {
      Severe(u"Error setting timezone");
      return hr;
    }
    CallMethodNoArgs(item, u"ClearRecurrencePattern");
    if ((hr = UpdateRecurrence(event, item)) != S_OK) {
      Severe(u"Error updating recurrence");
      SetItemTimeZone(rule, false, item);
      return hr;
    }
    if ((hr = CallMethodNoArgs(item, u"Save")) != S_OK) {
      SetItemTimeZone(rule, false, item);
      return hr;
    }
    if ((hr = UpdateExceptions(event, item)) != S_OK) {
      Severe(u"Error updating exceptions");
      SetItemTimeZone(rule, false, item);
      return hr;
    }
    HRESULT r = SafeSave(event, item);
    if (r != S_OK) return r;
    if (SetItemTimeZone(rule, false, item) != S_OK) Severe(u"Error resetting timezone");
    item->Release();
    *itemHolder = nullptr;
    if ((hr = GetItemFromID(id, itemHolder)) != S_OK) return hr;
    item = *itemHolder;
    if (PopulateExceptionData(event, item) != S_OK) Severe(u"Error populating exception data");
    if (!rule->start_date()) return E_FAIL;
    SYSTEMTIME s = rule->start_date()->systemTime();
    auto endValue = rule->start_date()->AddSeconds(rule->duration());
    if (!endValue) return E_FAIL;
    SYSTEMTIME e = endValue->systemTime();
    FILETIME fs{}, fe{};
    if (!SystemTimeToFileTime(&s, &fs) || !SystemTimeToFileTime(&e, &fe)) return E_FAIL;
    if (!event->all_day()) {
      if ((hr = WriteNamedTime(item, PSETID_Appointment, 0x820D, fs)) != S_OK) return hr;
      if ((hr = WriteNamedTime(item, PSETID_Common, 0x8516, fs)) != S_OK) return hr;
      if ((hr = WriteNamedTime(item, PSETID_Appointment, 0x820E, fe)) != S_OK) return hr;
      if ((hr = WriteNamedTime(item, PSETID_Common, 0x8517, fe)) != S_OK) return hr;
    }
  } else {
    CallMethodNoArgs(item, u"ClearRecurrencePattern");
    if ((hr = UpdateTime(event, kLocalZoneId, item)) != S_OK) {
      Severe(u"Error updating time");
      return hr;
    }
  }
  if ((hr = UpdateBusyStatus(event, item)) != S_OK) {
    Severe(u"Error updating busy status");
    return hr;
  }
  if ((hr = UpdateReminder(event, item)) != S_OK) {
    Severe(u"Error updating reminder");
    return hr;
  }
  if ((hr = CallMethodNoArgs(item, u"Save")) != S_OK) return hr;
  EnableResponseTracking(event, item);
  Var modified;
  if ((hr = Read(item, u"LastModificationTime", modified)) != S_OK) {
    Severe(u"Error during getting last update time");
    return hr;
  }
  auto u = VariantDateToDateTime(modified.v, false);
  if (!u) return E_FAIL;
  updated = *u;
  return S_OK;
}

HRESULT Outlook::UpdateBasicInfo(Event* event, IDispatch* item) {
  HRESULT hr = WriteText(item, u"Subject", event->title());
  if (hr == S_OK) hr = WriteText(item, u"Location", event->location());
  if (hr == S_OK) hr = WriteText(item, u"Body", event->body());
  return hr;
}

HRESULT Outlook::UpdateTime(Event* event, const std::u16string& zoneId, IDispatch* item) {
  Var s, e;
  if (!event->start() || !DateTimeToVariantDate(*event->start(), zoneId, &s.v)) return E_FAIL;
  HRESULT hr = Write(item, u"Start", s.v);
  if (hr != S_OK) return hr;
  if (!event->end() || !DateTimeToVariantDate(*event->end(), zoneId, &e.v)) return E_FAIL;
  if ((hr = Write(item, u"End", e.v)) != S_OK) return hr;
  return WriteBool(item, u"AllDayEvent", event->all_day());
}

HRESULT Outlook::UpdateMeetingStatus(Event* event, IDispatch* item) {
  LONG v = 0;
  if (event->status() == kCancelled) v = 5;
  else if (event->HasGuests()) v = event->IsOrganizer(name_) ? 1 : 3;
  return WriteLong(item, u"MeetingStatus", v);
}

HRESULT Outlook::UpdateBusyStatus(Event* event, IDispatch* item) {
  if (event->status() == kCancelled) return S_OK;
  LONG b = event->status() == kTentative ? 1 : (event->busy_status() == kBusy ? 2 : 0);
  LONG ibs = -1;
  if (event->HasGuests() && !event->IsOrganizer(name_)) {
    ibs = b;
    auto me = event->guests().find(name_);
    if (me == event->guests().end()) {
      Severe(u"We are not invited!");
      return E_FAIL;
    }
    int r = me->second.response_status();
    if (r == kDeclined) b = 0;
    else if (r != kAccepted) b = 1;
  }
  if (b == 2) {
    Var current;
    if (Read(item, u"BusyStatus", current) == S_OK && current.AsLong() == 3) b = 3;
  }
  HRESULT hr = WriteLong(item, u"BusyStatus", b);
  if (hr != S_OK) return hr;
  if (ibs == 2) {
    LPSPropValue p = nullptr;
    if (GetNamedProperty(item, PSETID_Appointment, 0x8224, &p) == S_OK && p && p->Value.l == 3) ibs = 3;
    if (p) MAPIFreeBuffer(p);
  }
  return WriteNamedLong(item, PSETID_Appointment, 0x8224, ibs);
}

HRESULT Outlook::UpdateReminder(Event* event, IDispatch* item) {
  HRESULT hr;
  if (event->reminder_set()) {
    Var v;
    Var::Long(v.v, event->reminder_seconds());
    hr = SetUserProperty(item, kReminderUserProperty, v.v);
  } else {
    hr = DeleteUserProperty(item, kReminderUserProperty);
  }
  if (hr != S_OK) return hr;
  bool on = event->reminder_set();
  auto now = DateTime::Now();
  if (on && now) {
    if (event->is_recurring() && event->recurrence()) {
      if (event->recurrence()->until_date()) on = *event->recurrence()->until_date() > *now;
    } else if (event->end()) {
      on = *event->end() > *now;
    }
  }
  if ((hr = WriteBool(item, u"ReminderSet", on)) != S_OK) return hr;
  if (event->reminder_set()) {
    Var minutes;
    if ((hr = Read(item, u"ReminderMinutesBeforeStart", minutes)) != S_OK) return hr;
    int current = -1;
    if (minutes.v.vt != VT_EMPTY) {
      VARIANT n;
      VariantInit(&n);
      if ((hr = VariantChangeType(&n, &minutes.v, 0, VT_I4)) != S_OK) return hr;
      current = int(n.lVal) * 60;
    }
    if (SnapReminderSeconds(current) != event->reminder_seconds())
      return WriteLong(item, u"ReminderMinutesBeforeStart", event->reminder_seconds() / 60);
  }
  return S_OK;
}

HRESULT Outlook::EnableResponseTracking(Event* event, IDispatch* item) {
  if (!event->HasGuests()) return S_OK;
  HRESULT hr = WriteNamedLong(item, PSETID_Appointment, 0x8229, 1, PT_BOOLEAN);
  if (hr != S_OK) Severe(u"Failed to enable responses tracking for meeting.");
  return hr;
}

HRESULT Outlook::UpdateExceptions(Event* event, IDispatch* item) {
  if (!event->is_recurring() || !event->recurrence()) return S_OK;
  Var patternVar;
  HRESULT hr = Call0(item, u"GetRecurrencePattern", patternVar);
  if (hr != S_OK) return hr;
  Disp pattern(patternVar.Take());
  Recurrence* rule = event->recurrence();
  std::u16string zone = rule->start_date() && rule->start_date()->IsDateOnly() ? kLocalZoneId : rule->time_zone();
  for (Event* ex : rule->GetExceptions()) {
    Var when, occVar;
    if (!ex->original_date() || !DateTimeToVariantDate(*ex->original_date(), zone, &when.v)) return E_FAIL;
    if ((hr = Call1(pattern, u"GetOccurrence", when.v, occVar)) != S_OK) {
      Severe(u"Could not find exception");
      return hr;
    }
    Disp occ(occVar.Take());
    if (ex->status() != kCancelled) {
      if ((hr = UpdateTime(ex, zone, occ)) != S_OK) return hr;
      if ((hr = CallMethodNoArgs(occ, u"Save")) != S_OK) return hr;
    } else if ((hr = CallMethodNoArgs(occ, u"Delete")) != S_OK) {
      return hr;
    }
  }
  return S_OK;
}

HRESULT Outlook::PopulateExceptionData(Event* event, IDispatch* item) {
  if (!event->is_recurring() || !event->recurrence()) return S_OK;
  Var patternVar;
  HRESULT hr = Call0(item, u"GetRecurrencePattern", patternVar);
  if (hr != S_OK) return hr;
  Disp pattern(patternVar.Take());
  for (Event* ex : event->recurrence()->GetExceptions()) {
    if (ex->status() == kCancelled) continue;
    Var when, occVar;
    if (!ex->start() || !DateTimeToVariantDate(*ex->start(), kLocalZoneId, &when.v)) return E_FAIL;
    if ((hr = Call1(pattern, u"GetOccurrence", when.v, occVar)) != S_OK) {
      Severe(u"Could not get exception by start date");
      return hr;
    }
    Disp occ(occVar.Take());
    if ((hr = UpdateException(ex, event->recurrence()->time_zone(), occ)) != S_OK) return hr;
  }
  return S_OK;
}

HRESULT Outlook::UpdateException(Event* exception, const std::u16string&, IDispatch* occurrence) {
  Logger::Block block(Logger::VERBOSE, u"Outlook::UpdateException");
  HRESULT hr;
  if ((hr = UpdateBasicInfo(exception, occurrence)) != S_OK) return hr;
  if ((hr = UpdateReminder(exception, occurrence)) != S_OK) return hr;
  if ((hr = SetItemSequence(exception, occurrence)) != S_OK) return hr;
  if ((hr = UpdateAttendees(exception, occurrence)) != S_OK) return hr;
  if ((hr = UpdateMeetingStatus(exception, occurrence)) != S_OK) return hr;
  if ((hr = UpdateBusyStatus(exception, occurrence)) != S_OK) return hr;
  if ((hr = CallMethodNoArgs(occurrence, u"Save")) != S_OK) return hr;
  return EnableResponseTracking(exception, occurrence);
}

HRESULT Outlook::SafeSave(Event* event, IDispatch* item) {
  Verbose(u"Initiating safe save...");
  HRESULT hr = InvokeNoArgs(item, u"Save");
  if (hr == S_OK) return S_OK;
  Recurrence* rule = event->recurrence();
  bool allDeleted = false;
  if (rule) {
    auto exceptions = rule->GetExceptions();
    allDeleted = !exceptions.empty() && (rule->until_date() || rule->count() != -1);
    for (Event* ex : exceptions) allDeleted = allDeleted && ex->status() == kCancelled;
  }
  if (allDeleted) {
    Info(u"Ignore Save failure since we think that all ocurrences were deleted");
    return kCalendarIgnored;
  }
  Severe(u"Unable to save event");
  return hr;
}

}  // namespace calendar_tidelink_addin
