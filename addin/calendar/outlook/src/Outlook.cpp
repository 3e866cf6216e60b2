// The Outlook calendar: logon, the brief listing of the Calendar folder, the
// full load of an appointment, exceptions, and the Global Object ID.
#include "OutlookCalendar.h"

#include "Environment.h"
#include "MapiPropHelpers.h"
#include "OutlookCommon.h"
#include "StringUtils.h"
#include "TimeZoneTable.h"
#include "winsys.h"

#include <cstring>
#include <random>

namespace calendar_tidelink_addin {

using namespace detail;

// The trailing blank is part of the name LoadReminder looks up; trimming it would address a
// different user property.
const char16_t kReminderUserProperty[] = u"RealReminderSet ";
const char16_t kRecurrenceUserProperty[] = u"KelvoRecurrenceID";
const char16_t kAppointmentClass[] = u"IPM.Appointment";
const char16_t kAppointmentLocationClass[] = u"IPM.Appointment.Location";
const char16_t kLocalZoneId[] = u"local-tz-id";
const char16_t kUtcZoneId[] = u"Etc/UTC";
const char16_t kPlaceholderStart[] = u"1980-01-01T00:00:00.000";

namespace {
// These 40 hex digits stand for 20 bytes. UidToGlobalObjectId takes a UID as hex of a whole id
// only when it starts with them and has 112 digits in all.
const char kUidPrefix[] = "040000008200E00074C5B7101A82E00800000000";
// The Global Object ID header of the UID wrapper form.
const BYTE kGoidHeader[52] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00, 0x74, 0xC5, 0xB7, 0x10, 0x1A,
                              0x82, 0xE0, 0x08, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x32, 0,    0,    0,
                              'v',  'C',  'a',  'l',  '-',  'U',  'i',  'd',  1,    0,    0,    0};
}  // namespace

RecipientTableHolder::~RecipientTableHolder() {
  if (table) table->Release();
  if (prop) prop->Release();
  if (message) message->Release();
}

// Holds a reference on the application until the destructor. Only the exact text "TRUE" turns
// address book resolving on.
Outlook::Outlook(IDispatch* application, const UserInfo& user)
    : Calendar(user.email), application_(application) {
  if (application_) application_->AddRef();
  std::u16string v;
  Exports::GetSetting(u"RESOLVE_ADDRESS_BOOK", v, u"TRUE");
  resolveThroughAddressBook_ = v == u"TRUE";
}

Outlook::~Outlook() {
  loadingStack_.clear();
  if (namespace_) namespace_->Release();
  if (application_) application_->Release();
}

// Opens the MAPI session and keeps its namespace, which GetItemFromID and LoadEventsBrief need;
// before it they return E_POINTER. If only the folder lookup at the end fails, namespace_ stays
// set, so Logoff can still close the session.
HRESULT Outlook::Logon(const std::u16string& profile, std::u16string& folderId) {
  Logger::Block block(Logger::VERBOSE, u"Outlook::Logon");
  Var type, ns;
  Var::Text(type.v, u"MAPI");
  HRESULT hr = Call1(application_, u"GetNamespace", type.v, ns);
  if (hr != S_OK) return hr;
  Disp space(ns.Take());
  if (!space) return E_FAIL;
  // Logon(Profile, Password, ShowDialog, NewSession): the array is last first.
  VARIANT args[4];
  for (auto& a : args) VariantInit(&a);
  // Counted from the end, args[1] is ShowDialog, and -1 is the automation value for true. Password
  // and NewSession stay VT_EMPTY, as does Profile when the name is empty.
  args[1].vt = VT_I2;
  args[1].iVal = -1;
  if (!profile.empty()) Var::Text(args[3], profile);
  Var ignored;
  // A conversion error is turned into its HRESULT here so that the arguments are still cleared
  // below.
  try {
    hr = CallMethod(space, u"Logon", &ignored.v, 4, args);
  } catch (const DispatchConversionError& e) {
    hr = e.hr();
  }
  for (auto& a : args) VariantClear(&a);
  if (hr != S_OK) return hr;
  // A repeated Logon replaces the former namespace only once the new one has logged on. The AddRef
  // gives namespace_ a reference of its own, released by Logoff or the destructor.
  if (namespace_) namespace_->Release();
  namespace_ = space.p;
  namespace_->AddRef();
  Var nine, folderVar;
  // 9 is the object model's olFolderCalendar.
  Var::Long(nine.v, 9);
  hr = Call1(namespace_, u"GetDefaultFolder", nine.v, folderVar);
  if (hr != S_OK) return hr;
  Disp folder(folderVar.Take());
  Var eid;
  hr = Read(folder, u"EntryID", eid);
  if (hr != S_OK) return hr;
  calendarFolderId_ = eid.AsText();
  folderId = calendarFolderId_;
  return S_OK;
}

// The namespace is let go even when the call fails, so the object counts as logged off either way
// and a second Logoff returns E_POINTER.
HRESULT Outlook::Logoff() {
  Logger::Block block(Logger::VERBOSE, u"Outlook::Logoff");
  if (!namespace_) return E_POINTER;
  HRESULT hr = CallMethodNoArgs(namespace_, u"Logoff");
  namespace_->Release();
  namespace_ = nullptr;
  return hr;
}

// The caller owns the returned reference. A call that succeeds without an object is reported as
// E_FAIL, so S_OK means *item is not null.
HRESULT Outlook::GetItemFromID(const std::u16string& id, IDispatch** item) {
  *item = nullptr;
  if (!namespace_) return E_POINTER;
  Var arg, result;
  Var::Text(arg.v, id);
  HRESULT hr = Call1(namespace_, u"GetItemFromID", arg.v, result);
  if (hr != S_OK) return hr;
  *item = result.Take();
  return *item ? S_OK : E_FAIL;
}

std::u16string& Outlook::GetName(std::u16string& name) { return name = u"Outlook"; }

// Sets message only on failure, with separate texts for a busy store and a lost connection, since
// the user can act on those. Entries already put into events_ before a failure stay there.
bool Outlook::FetchEvents(const DateTime* since, std::u16string& message, IProgressMonitor* monitor) {
  HRESULT r = LoadEventsBrief(since, monitor ? monitor : GetNullProgressMonitor());
  if (r == S_OK) {
    Info(u"Briefly loaded " + IntToString(int(events_.size())) + u" entries.");
    return true;
  }
  if (r == MAPI_E_BUSY) {
    Severe(u"MAPI storage is busy.");
    message = LoadResString(147);
  } else if (r == MAPI_E_NETWORK_ERROR) {
    Severe(u"MAPI connection error.");
    message = LoadResString(148);
  } else {
    Severe(u"Failed to load even brief info.");
    message = LoadResString(144);
  }
  return false;
}

// Lists the folder in two steps: the contents table gives id, modification time and class of each
// entry in batches of 50, and then each appointment's message is opened for its UID. The other
// fields are left to LoadEvent. Entries of another class or type are skipped, but a bad row, a
// failed open or a failed UID load ends the whole listing.
HRESULT Outlook::LoadEventsBrief(const DateTime* since, IProgressMonitor* monitor) {
  Logger::Block block(Logger::VERBOSE, u"Outlook::LoadEventsBrief");
  if (!namespace_) return E_POINTER;
  Var nine, folderVar;
  Var::Long(nine.v, 9);
  HRESULT hr = Call1(namespace_, u"GetDefaultFolder", nine.v, folderVar);
  if (hr != S_OK) return hr;
  Disp folderDisp(folderVar.Take());
  ComRef<IUnknown> obj;
  if (FAILED(hr = GetMapiObject(folderDisp, obj.Out()))) return hr;
  ComRef<IMAPIFolder> folder;
  if (FAILED(hr = obj->QueryInterface(IID_IMAPIFolder, (void**)folder.Out()))) {
    Severe(u"Error querying MAPIFolder interface: " + FormatHResult(hr));
    return hr;
  }
  ComRef<IMAPITable> table;
  if (FAILED(hr = folder->GetContentsTable(MAPI_UNICODE, table.Out()))) {
    Severe(u"Error getting contents table: " + FormatHResult(hr));
    return hr;
  }
  ULONG total = 0;
  if (FAILED(hr = table->GetRowCount(0, &total))) {
    Severe(u"Error getting RowCount: " + FormatHResult(hr));
    return hr;
  }
  // The order matters: the rows are read below by index, with the entry id at 0, the modification
  // time at 1 and the class at 2.
  SizedSPropTagArray(3, cols) = {3, {PR_ENTRYID, PR_LAST_MODIFICATION_TIME, PR_MESSAGE_CLASS_W}};
  if (FAILED(hr = table->SetColumns((LPSPropTagArray)&cols, 0))) {
    Severe(u"Error settings columns for query" + FormatHResult(hr));
    return hr;
  }
  monitor->BeginTask(u"Loading Outlook events", int(total));
  bool cancelled = monitor->IsCanceled();
  int processed = 0;
  HRESULT result = S_OK;
  for (;;) {
    RowSetHolder rows;
    result = table->QueryRows(50, 0, rows.Out());
    if (FAILED(result)) break;
    // An empty batch marks the end of the table.
    if (!rows || rows->cRows == 0) {
      result = S_OK;
      break;
    }
    for (ULONG r = 0; r < rows->cRows && !cancelled; ++r) {
      const SRow& row = rows->aRow[r];
      monitor->SubTask(FormatProgressCount(processed, int(total)));
      ++processed;
      monitor->Worked(1);
      cancelled = monitor->IsCanceled();
      if (!CheckRowProperties(row, 3)) return E_FAIL;
      auto event = std::make_unique<Event>();
      const SBinary& eid = row.lpProps[0].Value.bin;
      // Hex text is the form in which the object model takes entry ids, so LoadEvent can pass
      // event->id() straight to GetItemFromID. It is also the key in events_.
      event->set_id(FromUtf8(BytesToHex(eid.lpb, eid.cb)));
      SYSTEMTIME st{};
      if (!FileTimeToSystemTime(&row.lpProps[1].Value.ft, &st)) {
        Severe(u"Error converting time: " + IntToString(int(GetLastError())));
        return E_FAIL;
      }
      event->set_updated(std::make_unique<DateTime>(st));
      std::u16string cls = row.lpProps[2].Value.lpszW ? (const char16_t*)row.lpProps[2].Value.lpszW : u"";
      if (cls != kAppointmentClass && cls != kAppointmentLocationClass) {
        Info(u"Skipping appointment with unknown message class: " + cls);
        continue;
      }
      ULONG type = 0;
      ComRef<IUnknown> message;
      // Opened for modifying because LoadIcalUID stores a new UID in a message that has none.
      if (FAILED(hr = folder->OpenEntry(eid.cb, (LPENTRYID)eid.lpb, &IID_IMessage, MAPI_MODIFY, &type,
                                        message.Out())))
        return hr;
      if (type != MAPI_MESSAGE) {
        Severe(u"Skipping entry with wrong type in Calendar folder: " + IntToString(int(type)));
        continue;
      }
      if (FAILED(hr = LoadIcalUID(message.Get(), event.get()))) return hr;
      // Strictly later: an entry modified exactly at `since` is skipped. The UID has been loaded
      // by then, so an entry left out here may still have been given a new one.
      if (since && !(*event->updated() > *since)) {
        Info(u"skipping appointment " + event->id());
        continue;
      }
      // Copied out because event is empty after the move, while the log line still needs the id.
      std::u16string id = event->id();
      events_[id] = std::move(event);
      Verbose(u"added appointment " + id);
    }
  }
  Info(IntToString(processed) + u" entries processed");
  if (result != S_OK) Severe(u"QueryRows error: " + FormatHResult(result));
  return result;
}

// Fills in an event known by its id, normally one listed by LoadEventsBrief. Besides returning
// false, a failure is marked on the event itself, whose fields may then be only partly set.
bool Outlook::LoadEvent(Event* event) {
  Info(u"Loading outlook event " + event->id());
  IDispatch* raw = nullptr;
  if (FAILED(GetItemFromID(event->id(), &raw))) {
    event->set_load_failed(true);
    Severe(u"Error getting item from ID");
    return false;
  }
  Disp item(raw);
  if (LoadTracked(item, false, event) != S_OK) {
    event->set_load_failed(true);
    Severe(u"Load failed (see details above)");
    return false;
  }
  return true;
}

std::unique_ptr<DateTime> Outlook::GetUpdated(Event* event) {
  return event->updated() ? std::make_unique<DateTime>(*event->updated()) : nullptr;
}

// The event is on loadingStack_ just while Load runs, and is taken off on failure too, so nested
// loads leave the stack as they found it.
HRESULT Outlook::LoadTracked(IDispatch* item, bool isException, Event* event) {
  loadingStack_.push_back(event);
  HRESULT r = Load(item, isException, event);
  loadingStack_.pop_back();
  return r;
}

// The order of the reads matters. AllDayEvent comes before Start and End because it decides how
// they are converted, and the attendees come before the busy status, which depends on who the
// organizer is. The first failed read returns at once and leaves the event partly filled.
HRESULT Outlook::Load(IDispatch* item, bool isException, Event* event) {
  Logger::Block block(Logger::VERBOSE, u"Outlook::Load");
  Var v;
  HRESULT hr = Read(item, u"Location", v);
  if (hr != S_OK) return hr;
  event->set_location(v.AsText());
  Var subject, body, allDay, start, end;
  if ((hr = Read(item, u"Subject", subject)) != S_OK) return hr;
  event->set_title(subject.AsText());
  if ((hr = Read(item, u"Body", body)) != S_OK) return hr;
  event->set_body(body.AsText());
  if ((hr = Read(item, u"AllDayEvent", allDay)) != S_OK) return hr;
  event->set_all_day(allDay.AsBool());
  if ((hr = Read(item, u"Start", start)) != S_OK) return hr;
  auto s = VariantDateToDateTime(start.v, event->all_day());
  if (!s) {
    Severe(u"Outlook appointment " + event->id() + u" has no start time");
    return E_FAIL;
  }
  event->set_start(std::move(s));
  if ((hr = Read(item, u"End", end)) != S_OK) return hr;
  auto e = VariantDateToDateTime(end.v, event->all_day());
  if (!e) {
    Severe(u"Outlook appointment " + event->id() + u" has no end time");
    return E_FAIL;
  }
  event->set_end(std::move(e));
  if ((hr = LoadAttendees(item, event)) != S_OK) return hr;
  // The user may be missing from the recipients of a meeting; then they are added as an optional
  // guest with the response stored on the item, so their own answer is not lost. An appointment
  // without guests stays without.
  if (event->HasGuests() && !event->HasGuest(name_)) {
    Var response;
    if ((hr = Read(item, u"ResponseStatus", response)) != S_OK) return hr;
    event->AddGuest(name_, u"", kOptional, MapResponseStatus(response.AsLong()));
  }
  if ((hr = LoadBusyStatus(item, event)) != S_OK) return hr;
  LPSPropValue seq = nullptr;
  if (GetNamedProperty(item, PSETID_Appointment, 0x8201, &seq) == S_OK && seq)
    event->set_sequence_num(seq->Value.l);
  else
    event->set_sequence_num(0);
  // Freed apart from the test above, because a property that is not set also hands out a buffer,
  // with a result other than S_OK.
  if (seq) MAPIFreeBuffer(seq);
  // An exception carries no rule of its own, so the recurrence is loaded for the series only.
  if (!isException) {
    if ((hr = LoadRecurrence(item, event)) != S_OK) return hr;
  } else {
    event->set_is_recurring(false);
  }
  if ((hr = LoadReminder(item, event)) != S_OK) return hr;
  if (event->is_recurring() && event->recurrence()) {
    // Exceptions share the UID of their series. One that failed to load marks the whole series as
    // failed, although this call still returns S_OK, so callers have to look at load_failed as
    // well.
    for (Event* ex : event->recurrence()->GetExceptions()) {
      ex->set_ical_uid(event->ical_uid());
      if (ex->load_failed()) event->set_load_failed(true);
    }
  }
  return S_OK;
}

HRESULT Outlook::LoadBusyStatus(IDispatch* item, Event* event) {
  Var v;
  HRESULT hr = Read(item, u"BusyStatus", v);
  if (hr != S_OK) return hr;
  LONG b = v.AsLong();
  // For a meeting someone else organizes, the named property wins over BusyStatus if it lies in 0
  // to 3. With BusyStatus 1 and a stored 2 the event becomes confirmed and busy instead of
  // tentative. If the property cannot be read, the object model's value stands.
  if (event->HasGuests() && !event->IsOrganizer(name_)) {
    LPSPropValue p = nullptr;
    HRESULT r = GetNamedProperty(item, PSETID_Appointment, 0x8224, &p);
    if (r != S_OK) Verbose(u"Error reading BusyStatus, use COM's");
    else if (p && p->Value.l >= 0 && p->Value.l <= 3) b = p->Value.l;
    if (p) MAPIFreeBuffer(p);
  }
  switch (b) {
    case 0: event->set_status(kConfirmed); event->set_busy_status(kFree); break;
    case 1: event->set_status(kTentative); event->set_busy_status(kBusy); break;
    // Values 2 and 3 fall together here, so the difference between them is not kept in the event.
    case 2:
    case 3: event->set_status(kConfirmed); event->set_busy_status(kBusy); break;
    default:
      Severe(u"Unknown BusyStatus value:" + IntToString(int(b)));
      event->set_status(kConfirmed);
      event->set_busy_status(kBusy);
  }
  return S_OK;
}

// An active Outlook reminder gives its minutes as seconds, 15 becoming 900. If it is off, the user
// property may still hold a number of seconds as text: "900" makes the event's reminder count as
// on, while "-1", a missing property or text that is no number means off.
HRESULT Outlook::LoadReminder(IDispatch* item, Event* event) {
  Var set;
  HRESULT hr = Read(item, u"ReminderSet", set);
  if (hr != S_OK) return hr;
  bool on = set.AsBool();
  int seconds = -1;
  if (on) {
    Var minutes;
    if ((hr = Read(item, u"ReminderMinutesBeforeStart", minutes)) != S_OK) return hr;
    seconds = int(minutes.AsLong()) * 60;
  } else {
    Var kept;
    if ((hr = GetUserProperty(item, kReminderUserProperty, &kept.v)) != S_OK) return hr;
    if (kept.v.vt == VT_BSTR) {
      VARIANT n;
      VariantInit(&n);
      if (SUCCEEDED(VariantChangeType(&n, &kept.v, 0, VT_I4))) seconds = int(n.lVal);
    }
    on = seconds != -1;
  }
  event->set_reminder_set(on);
  event->set_reminder_seconds(SnapReminderSeconds(seconds));
  return S_OK;
}

// Rounds up to the next allowed step: 400 gives 600, 0 gives 300, and anything above a week gives
// 604800. -1 means no reminder and must pass unchanged.
int SnapReminderSeconds(int v) {
  if (v == -1) return -1;
  static const int kSteps[] = {300, 600, 900, 1200, 1500, 1800, 2700, 3600, 7200, 10800, 86400, 172800, 604800};
  for (int s : kSteps)
    if (s >= v) return s;
  return 604800;
}

// Clears value first, so it has to be an initialized VARIANT. A property that does not exist is no
// error: the result is S_OK with value left VT_EMPTY, and callers tell by the type.
HRESULT GetUserProperty(IDispatch* item, const std::u16string& name, VARIANT* value) {
  VariantClear(value);
  Disp props;
  HRESULT hr = ReadObject(item, u"UserProperties", props);
  if (hr != S_OK) return hr;
  Var arg, prop;
  Var::Text(arg.v, name);
  hr = Call1(props, u"Item", arg.v, prop);
  if (hr != S_OK) return hr;
  Disp p(prop.Take());
  if (!p) return S_OK;
  return GetProperty(p, u"Value", value);
}

// Returns null when the value cannot be read as a date. The automation date has no zone and is
// taken as machine local time. The temporary needs no VariantClear, since VT_DATE owns no memory.
std::unique_ptr<DateTime> VariantDateToDateTime(const VARIANT& value, bool allDay) {
  VARIANT d;
  VariantInit(&d);
  if (FAILED(VariantChangeType(&d, &value, 0, VT_DATE))) return nullptr;
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(d.date, &st)) return nullptr;
  return DateTime::LocalToUtc(st, allDay);
}

// Reads only what the brief listing would otherwise supply. CreateFromException calls it before
// the full load, which sets neither the id nor the modification time.
HRESULT Outlook::Load(IDispatch* item, Event* event) {
  Logger::Block block(Logger::VERBOSE, u"Outlook::Load");
  Var id, modified;
  HRESULT hr = Read(item, u"EntryID", id);
  if (hr != S_OK) return hr;
  event->set_id(id.AsText());
  Verbose(u"Partially loading outlook event " + event->id());
  if ((hr = Read(item, u"LastModificationTime", modified)) != S_OK) return hr;
  auto u = VariantDateToDateTime(modified.v, false);
  if (!u) {
    Severe(u"Outlook appointment " + event->id() + u" has NULL update time");
    return E_FAIL;
  }
  event->set_updated(std::move(u));
  return S_OK;
}

namespace {
// Finds the start the occurrence had by the rule, before it was moved or deleted. Null means that
// some value could not be read or converted.
std::unique_ptr<DateTime> GetExceptionOriginalDate(IDispatch* series, IDispatch* exception, const SYSTEMTIME& seriesStart,
                                                   const std::u16string& zoneId) {
  Var orig, allDay, deleted;
  if (Read(exception, u"OriginalDate", orig) != S_OK) return nullptr;
  VARIANT d;
  VariantInit(&d);
  if (FAILED(VariantChangeType(&d, &orig.v, 0, VT_DATE))) return nullptr;
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(d.date, &st)) return nullptr;
  if (Read(series, u"AllDayEvent", allDay) != S_OK || Read(exception, u"Deleted", deleted) != S_OK) return nullptr;
  bool a = allDay.AsBool();
  // An occurrence that still exists, or any in an all-day series, has a usable OriginalDate as it
  // stands.
  if (!deleted.AsBool() || a) return DateTime::LocalToUtc(st, a);
  // A deleted occurrence of a timed series: its time is the series' start,
  // taken through the series' zone into machine time.
  SYSTEMTIME utc{}, m{};
  TimeZoneTable* table = GetTimeZoneTable();
  if (!table || !table->LocalToUtc(seriesStart, zoneId, utc) || !MachineUtcToLocal(utc, m)) return nullptr;
  // Only the time of day is replaced; the date is still that of OriginalDate, which is why the day
  // may need a shift below.
  st.wHour = m.wHour;
  st.wMinute = m.wMinute;
  st.wSecond = m.wSecond;
  st.wMilliseconds = m.wMilliseconds;
  auto result = DateTime::LocalToUtc(st, false);
  if (!result) return nullptr;
  // The change of zone can move the start over midnight. A series starting on the 10th at 23:00
  // may begin on the 11th at 04:00 machine time: dm is 11 and ds is 10, so an occurrence dated the
  // 17th becomes the 18th at 04:00.
  int dm = m.wDay, ds = seriesStart.wDay;
  if (dm == ds) return result;
  if (dm == ds + 1) return result->AddDays(1);
  if (ds == dm + 1) return result->AddDays(-1);
  // Left for the turn of a month, where the day numbers are not neighbours: ds 31 with dm 1 is a
  // day forward, ds 1 with dm 31 a day back.
  return ds <= dm ? result->AddDays(-1) : result->AddDays(1);
}
}  // namespace

// The caller owns the returned event. A deleted occurrence gets only the cancelled status and its
// original date, as there is no appointment to read. If the full load fails, the event is still
// returned, marked as failed, so that the series learns of it.
Event* Outlook::CreateFromException(IDispatch*, IDispatch* exception, IDispatch* seriesItem,
                                    const SYSTEMTIME& seriesStart, const std::u16string& zoneId) {
  Logger::Block block(Logger::VERBOSE, u"Outlook::CreateFromException");
  Var deleted;
  if (Read(exception, u"Deleted", deleted) != S_OK) return nullptr;
  auto event = std::make_unique<Event>();
  if (deleted.AsBool()) {
    event->set_status(kCancelled);
  } else {
    Disp item;
    if (ReadObject(exception, u"AppointmentItem", item) != S_OK || !item) return nullptr;
    if (Load(item, event.get()) != S_OK) return nullptr;
    if (LoadTracked(item, true, event.get()) != S_OK) {
      event->set_load_failed(true);
      Severe(u"Load failed (see details above)");
    }
  }
  auto original = GetExceptionOriginalDate(seriesItem, exception, seriesStart, zoneId);
  // Without its original date an exception cannot be tied to an occurrence, so it is given up even
  // when its fields were loaded.
  if (!original) return nullptr;
  event->set_original_date(std::move(original));
  return event.release();
}

// Keeps the seven weekday bits, so 255 becomes 127; zero and negative values pass unchanged.
int NormalizeDayOfWeekMask(int m) { return m < 1 ? m : (m & 0x7F); }

// Looks in the binary recurrence data for the four-byte field that tells how the pattern ends. The
// caller's value is written only on S_OK.
HRESULT GetPatternTerminationByte(IDispatch* item, BYTE& value) {
  LPSPropValue blob = nullptr;
  HRESULT hr = GetNamedProperty(item, PSETID_Appointment, 0x8216, &blob);
  if (hr != S_OK) {
    Severe(u"Unable to load recurrence data via MAPI");
    if (blob) MAPIFreeBuffer(blob);
    // A property that is not set comes with a warning code, which FAILED lets through, so it is
    // turned into E_FAIL here.
    return FAILED(hr) ? hr : E_FAIL;
  }
  const SBinary& b = blob->Value.bin;
  // The search below reads up to byte 33, so this length also keeps it inside the data.
  if (b.cb < 50) {
    MAPIFreeBuffer(blob);
    Severe(u"Unexpected structure of the recurrence data in MAPI");
    return E_FAIL;
  }
  // The part before the field varies in length with the kind of pattern, hence three possible
  // offsets. The field is recognized by its upper bytes 20 00 00: with 23 20 00 00 at offset 26,
  // the result is 0x23.
  for (ULONG off : {22u, 26u, 30u}) {
    if (b.lpb[off + 1] == 0x20 && b.lpb[off + 2] == 0 && b.lpb[off + 3] == 0) {
      BYTE v = b.lpb[off];
      MAPIFreeBuffer(blob);
      if (v == 0x21 || v == 0x22 || v == 0x23) {
        value = v;
        return S_OK;
      }
      Severe(u"Unexpected value of pattern termination byte: " + IntToString(v));
      return E_FAIL;
    }
  }
  MAPIFreeBuffer(blob);
  // No offset matched, so 0x23 is assumed and not treated as an error.
  value = 0x23;
  return S_OK;
}

HRESULT GetOutlookVersion(IDispatch* application, std::u16string& text) {
  Var name, version;
  HRESULT hr = Read(application, u"Name", name);
  if (hr != S_OK) return hr;
  if ((hr = Read(application, u"Version", version)) != S_OK) return hr;
  text = name.AsText() + u"-" + version.AsText();
  return S_OK;
}

// ---------------------------------------------------------------- Global Object ID and UID
std::u16string GlobalObjectIdToUid(const BYTE* bytes, ULONG count) {
  bool match = true;
  // Compares with the wrapper header but passes over what differs between wrappers: the instance
  // date in bytes 16 to 19 and the low byte of the length at 36. An id that differs elsewhere is
  // no wrapper and is returned as hex.
  for (ULONG i = 0; i < 52 && i < count && match; ++i) {
    if (i >= 16 && i <= 19) continue;
    if (i == 36) continue;
    match = bytes[i] == kGoidHeader[i];
  }
  // A wrapper too short to hold a UID gives none (the caller makes a new one);
  // one shorter than the date bytes is kept as its hex text.
  if (!match || count < 20) return FromUtf8(BytesToHex(bytes, count));
  // 54 is the 52 byte header, one character and the closing zero. A wrapped "abc" has 56 bytes,
  // and 56 - 53 gives its 3 characters.
  if (count < 54) return std::u16string();
  // The UID went in as the process's narrow text (UTF-8) and comes back so.
  std::u16string text = FromUtf8(std::string(reinterpret_cast<const char*>(bytes) + 52, count - 53));
  if (text.empty()) return text;
  // A wrapper for a single occurrence carries its date, high byte of the year first. Bytes 07 E8
  // 05 09 add "|20240509", which UidToGlobalObjectId splits off again.
  if (bytes[16] || bytes[17]) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "|%04d%02d%02d", bytes[16] * 256 + bytes[17], bytes[18] % 100, bytes[19] % 100);
    text += FromUtf8(buf);
  }
  return text;
}

// The reverse of GlobalObjectIdToUid. A UID that is itself the hex of an id becomes its 56 bytes;
// any other text is wrapped behind kGoidHeader. The property tag is left zero for the writing
// helper to fill in. The caller frees the value with MAPIFreeBuffer.
HRESULT UidToGlobalObjectId(const Event* event, LPSPropValue* value) {
  *value = nullptr;
  std::string u = ToUtf8(event->ical_uid());
  std::vector<BYTE> bytes;
  if (u.size() == 112 && u.compare(0, 40, kUidPrefix) == 0) {
    bytes = HexToBytes(u);
  }
  // Also catches text of the right length and prefix that did not convert to 56 bytes; it is
  // wrapped like any other UID.
  if (bytes.size() != 56) {
    bytes.clear();
    std::unique_ptr<DateTime> instance;
    size_t bar = u.find('|');
    if (bar != std::string::npos) {
      instance = DateTime::ParseICal(FromUtf8(u.substr(bar + 1)), u"");
      // The suffix is cut off even if no date could be parsed from it; the date bytes then stay
      // zero.
      u = u.substr(0, bar);
    }
    bytes.assign(kGoidHeader, kGoidHeader + 52);
    bytes.insert(bytes.end(), u.begin(), u.end());
    bytes.push_back(0);
    // Counts what follows the length field: the last 12 header bytes, the UID and its closing
    // zero, so 16 for "abc". It is stored low byte first.
    uint32_t size = uint32_t(12 + u.size() + 1);
    for (int k = 0; k < 4; ++k) bytes[36 + k] = BYTE((size >> (8 * k)) & 0xFF);
    if (instance) {
      bytes[16] = BYTE(instance->year() / 256);
      bytes[17] = BYTE(instance->year() % 256);
      bytes[18] = BYTE(instance->month());
      bytes[19] = BYTE(instance->day());
    }
  }
  LPSPropValue v = nullptr;
  HRESULT hr = MAPIAllocateBuffer(sizeof(SPropValue), (void**)&v);
  if (FAILED(hr)) return hr;
  std::memset(v, 0, sizeof(SPropValue));
  void* data = nullptr;
  // Memory from MAPIAllocateMore belongs to v, so a single MAPIFreeBuffer on v frees both.
  hr = MAPIAllocateMore(ULONG(bytes.size()), v, &data);
  if (FAILED(hr)) {
    MAPIFreeBuffer(v);
    return hr;
  }
  std::memcpy(data, bytes.data(), bytes.size());
  v->Value.bin.cb = ULONG(bytes.size());
  v->Value.bin.lpb = (LPBYTE)data;
  *value = v;
  return S_OK;
}

// Takes the UID from the message's stored id, or has GenerateIcalUID make and store one, so
// reading can write to the message. The type test matters because an unset property arrives as
// PT_ERROR, whose value holds no binary data.
HRESULT Outlook::LoadIcalUID(IUnknown* message, Event* event) {
  LPSPropValue v = nullptr;
  HRESULT hr = GetNamedPropertyFromObject(message, PSETID_Meeting, 0x0003, &v);
  if (hr != S_OK || !v || PROP_TYPE(v->ulPropTag) != PT_BINARY) {
    if (v) MAPIFreeBuffer(v);
    return GenerateIcalUID(message, event);
  }
  std::u16string text = GlobalObjectIdToUid(v->Value.bin.lpb, v->Value.bin.cb);
  MAPIFreeBuffer(v);
  if (text.empty()) return GenerateIcalUID(message, event);
  event->set_ical_uid(text);
  return S_OK;
}

HRESULT Outlook::GenerateIcalUID(IUnknown* message, Event* event) {
  BYTE g[16];
  std::random_device rd;
  for (auto& b : g) b = BYTE(rd());
  // Sets the version 4 and variant bits of a random UUID; the remaining 122 bits stay random.
  g[6] = BYTE((g[6] & 0x0F) | 0x40);
  g[8] = BYTE((g[8] & 0x3F) | 0x80);
  std::string hex = BytesToHex(g, 16);
  // 40 + 8 + 32 + 32 digits make 112, the length at which UidToGlobalObjectId converts the hex to
  // 56 bytes without wrapping it.
  event->set_ical_uid(FromUtf8(std::string(kUidPrefix) + "00000000" + hex + hex));
  Verbose(u"Putting generated UID into GLOBAL_OBJID: " + event->ical_uid());
  LPSPropValue v = nullptr;
  HRESULT hr = UidToGlobalObjectId(event, &v);
  if (FAILED(hr)) return hr;
  // Saved at once, so the message has to be open for modifying. If the write fails, the event
  // already carries the new UID though the store does not, and the error goes to the caller.
  hr = SetNamedPropertyOnObject(message, PSETID_Meeting, 0x0003, v, PT_BINARY);
  MAPIFreeBuffer(v);
  return hr;
}

}  // namespace calendar_tidelink_addin
