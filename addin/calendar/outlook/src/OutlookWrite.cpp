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
  return PutNamedProperty(item, set, id, &v, PT_SYSTIME);
}
HRESULT WriteNamedLong(IDispatch* item, const GUID& set, LONG id, LONG value, ULONG type = PT_LONG) {
  SPropValue v{};
  if (type == PT_BOOLEAN) v.Value.b = value ? 1 : 0;
  else v.Value.l = value;
  return PutNamedProperty(item, set, id, &v, type);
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
  hr = PutNamedProperty(item, PSETID_Meeting, 0x0003, v, PT_BINARY);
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


// Writing an event is all or nothing. Every field goes into the item's open
// message and reaches the store with one final "Save", so a failure before
// it lets the item go unsaved: an update leaves the stored item as it was,
// an import leaves no item. Only a changed or cancelled occurrence is
// committed into its series on its own (the object model saves the series
// with it); once one has been, a later failure puts back the item as it was
// read before the update (its content; the store stamps the restore with a
// new modification time), or deletes the imported item.
namespace {
// A failed write goes to the log and into the sync's message, which names
// the event.
void Tell(std::u16string& message, const std::u16string& text) {
  Severe(text);
  message += (message.empty() ? u"" : u"\n") + text;
}
std::u16string NotWritten(Event* event, HRESULT hr, const std::u16string& outcome) {
  return u"\"" + event->title() + u"\" was not written to Outlook (error " + FormatHResult(hr) + u"); " + outcome;
}
// A series whose rule the pattern cannot hold is refused before anything is
// written; the message names the event and the reason.
bool RefuseSeries(Event* event, std::u16string& message) {
  if (!event->is_recurring() || !event->recurrence()) return false;
  std::u16string why;
  if (Outlook::PatternCanHold(event, why)) return false;
  Tell(message, u"\"" + event->title() + u"\" was not written to Outlook: " + why);
  return true;
}
}  // namespace

HRESULT Outlook::Import(Event* event, std::u16string& newId, std::unique_ptr<DateTime>& newUpdated,
                        std::u16string& message) {
  Logger::Block block(Logger::VERBOSE, u"Outlook::Import");
  if (RefuseSeries(event, message)) return E_INVALIDARG;
  auto unmade = [&](HRESULT hr) {
    Tell(message, NotWritten(event, hr, u"no item was made."));
    return hr;
  };
  Var kind, created;
  Var::Long(kind.v, 1);
  HRESULT hr = Call1(application_, u"CreateItem", kind.v, created);
  if (hr != S_OK) return unmade(hr);
  IDispatch* item = created.Take();
  if (!item) return unmade(E_FAIL);
  Disp holder(item);
  // The new item stays unsaved (not in the folder) until its last write.
  if ((hr = WriteBool(item, u"ReminderSet", false)) != S_OK) return unmade(hr);
  auto placeholder = DateTime::ParseIso8601(kPlaceholderStart);
  Var start;
  if (!placeholder || !DateTimeToVariantDate(*placeholder, kLocalZoneId, &start.v)) return unmade(E_FAIL);
  if ((hr = Write(item, u"Start", start.v)) != S_OK) return unmade(hr);
  if ((hr = WriteGlobalObjectId(event, item)) != S_OK) {
    Severe(u"Error updating Outlook ID");
    return unmade(hr);
  }
  if (event->is_recurring() && (hr = WriteLong(item, u"Sensitivity", 2)) != S_OK) {
    Severe(u"Error setting sensitivity");
    return unmade(hr);
  }
  DateTime updated;
  IDispatch* current = holder.p;
  current->AddRef();
  HRESULT r = Update(std::u16string(), event, &current, updated);
  Disp written(current);
  Var eid;
  if (r == S_OK && (r = Read(written, u"EntryID", eid)) == S_OK && !eid.AsText().empty()) {
    newId = eid.AsText();
    newUpdated = std::make_unique<DateTime>(updated);
    return S_OK;
  }
  if (r == S_OK) r = E_FAIL;
  // Only an occurrence's commit (or the last save) puts the item into the
  // folder; then it is taken out again by its id.
  HRESULT removed = DeleteScratchItem(written);
  if (removed != S_OK) Info(u"Error deleting unsuccessfully imported event");
  if (r != kCalendarIgnored)
    Tell(message, NotWritten(event, r, removed == S_OK ? u"no item was made."
                                                       : u"the part written could not be removed from the calendar."));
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
  // The item as stored now, opened a second time: what a failure after a
  // commit (an occurrence's, or the last save) puts back.
  ComRef<IMAPIProp> before;
  IDispatch* again = nullptr;
  if ((hr = GetItemFromID(id, &again)) == S_OK) {
    Disp second(again);
    hr = GetMapiProp(second, before.Out());
  }
  if (hr != S_OK) {
    item->Release();
    Severe(u"Error reading the item before its update");
    Tell(message, NotWritten(event, hr, u"the item was left as it was."));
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
  std::u16string outcome = u"the item was left as it was.";
  if (storeWritten_) {
    HRESULT back = before->SaveChanges(FORCE_SAVE);
    if (back == S_OK) {
      Info(u"The item was put back as it was before the update");
      outcome = u"the item was put back as it was.";
    } else {
      Severe(u"The item could not be put back as it was: " + FormatHResult(back));
      outcome = u"the item could not be put back as it was.";
    }
  }
  if (r == kCalendarIgnored) return r;
  Severe(u"Error during Update");
  Tell(message, NotWritten(event, r, outcome));
  return r;
}

HRESULT Outlook::Delete(const std::u16string& id, std::u16string&) {
  IDispatch* raw = nullptr;
  HRESULT hr = GetItemFromID(id, &raw);
  if (FAILED(hr)) return hr;
  Disp item(raw);
  return CallMethodNoArgs(item, u"Delete");
}

HRESULT Outlook::Update(const std::u16string&, Event* event, IDispatch** itemHolder, DateTime& updated) {
  Logger::Block block(Logger::VERBOSE, u"Outlook::Update");
  storeWritten_ = false;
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
  const bool series = event->is_recurring() && event->recurrence();
  if (series) {
    Recurrence* rule = event->recurrence();
    // The zone, the cleared old pattern and the new one wait in the open
    // item together; nothing of them is stored before the occurrences are.
    if ((hr = SetItemTimeZone(rule, true, item)) != S_OK) {
      Severe(u"Error setting timezone");
      return hr;
    }
    // A pattern not cleared would keep the old occurrences beside the new.
    if ((hr = CallMethodNoArgs(item, u"ClearRecurrencePattern")) != S_OK) {
      Severe(u"Error clearing recurrence");
      return hr;
    }
    if ((hr = UpdateRecurrence(event, item)) != S_OK) {
      Severe(u"Error updating recurrence");
      return hr;
    }
    if ((hr = UpdateExceptions(event, item)) != S_OK) {
      Severe(u"Error updating exceptions");
      return hr;
    }
    if ((hr = SetItemTimeZone(rule, false, item)) != S_OK) {
      Severe(u"Error resetting timezone");
      return hr;
    }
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
    if ((hr = CallMethodNoArgs(item, u"ClearRecurrencePattern")) != S_OK) {
      Severe(u"Error clearing recurrence");
      return hr;
    }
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
  if ((hr = EnableResponseTracking(event, item)) != S_OK) return hr;
  // The one save of everything written above.
  if ((hr = series ? SafeSave(event, item) : CallMethodNoArgs(item, u"Save")) != S_OK) return hr;
  storeWritten_ = true;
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
  // Every occurrence is found before the first is committed, so an
  // exception that is not in the series fails the write with nothing stored.
  std::vector<std::pair<Event*, std::unique_ptr<Disp>>> occurrences;
  for (Event* ex : rule->GetExceptions()) {
    Var when, occVar;
    if (!ex->original_date() || !DateTimeToVariantDate(*ex->original_date(), zone, &when.v)) return E_FAIL;
    if ((hr = Call1(pattern, u"GetOccurrence", when.v, occVar)) != S_OK) {
      Severe(u"Could not find exception");
      return hr;
    }
    occurrences.emplace_back(ex, std::make_unique<Disp>(occVar.Take()));
    if (!*occurrences.back().second) return E_FAIL;
  }
  // Every field of every changed occurrence is written before the first
  // commit, so only a commit itself can fail once one has been made.
  for (auto& [ex, occ] : occurrences) {
    if (ex->status() == kCancelled) continue;
    if ((hr = UpdateTime(ex, zone, *occ)) != S_OK) return hr;
    if ((hr = UpdateException(ex, rule->time_zone(), *occ)) != S_OK) return hr;
  }
  // Each commit saves the series too: from here on a failure needs the
  // stored item put back.
  if (!occurrences.empty()) storeWritten_ = true;
  for (auto& [ex, occ] : occurrences)
    if ((hr = CallMethodNoArgs(*occ, ex->status() == kCancelled ? u"Delete" : u"Save")) != S_OK) return hr;
  return S_OK;
}

// The occurrence's own fields; UpdateExceptions commits it with its times.
HRESULT Outlook::UpdateException(Event* exception, const std::u16string&, IDispatch* occurrence) {
  Logger::Block block(Logger::VERBOSE, u"Outlook::UpdateException");
  HRESULT hr;
  if ((hr = UpdateBasicInfo(exception, occurrence)) != S_OK) return hr;
  if ((hr = UpdateReminder(exception, occurrence)) != S_OK) return hr;
  if ((hr = SetItemSequence(exception, occurrence)) != S_OK) return hr;
  if ((hr = UpdateAttendees(exception, occurrence)) != S_OK) return hr;
  if ((hr = UpdateMeetingStatus(exception, occurrence)) != S_OK) return hr;
  if ((hr = UpdateBusyStatus(exception, occurrence)) != S_OK) return hr;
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
