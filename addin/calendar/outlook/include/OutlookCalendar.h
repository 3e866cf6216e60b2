// The calendar backend over the user's Outlook calendar: the object model,
// late-bound, for the items' members and MAPI (through each object's
// "MAPIOBJECT") for what the object model does not show.
#pragma once

#include "Calendar.h"
#include "Exports.h"
#include "Recurrence.h"
#include "mapiutil.h"
#include "oaidl.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace calendar_tidelink_addin {

// Text constants of the backend.
extern const char16_t kReminderUserProperty[];  // "RealReminderSet " (trailing blank)
extern const char16_t kRecurrenceUserProperty[];  // "KelvoRecurrenceID"
extern const char16_t kAppointmentClass[];
extern const char16_t kAppointmentLocationClass[];
extern const char16_t kLocalZoneId[];  // "local-tz-id"
extern const char16_t kUtcZoneId[];    // "Etc/UTC"
extern const char16_t kPlaceholderStart[];  // a new item's first start

// The item's MAPI message, a property interface on it and its recipient
// table, released in reverse order.
struct RecipientTableHolder {
  IMessage* message = nullptr;
  IMAPIProp* prop = nullptr;
  IMAPITable* table = nullptr;
  RecipientTableHolder() = default;
  ~RecipientTableHolder();
  RecipientTableHolder(const RecipientTableHolder&) = delete;
  RecipientTableHolder& operator=(const RecipientTableHolder&) = delete;
};

class Outlook : public Calendar {
 public:
  Outlook(IDispatch* application, const UserInfo& user);
  ~Outlook() override;

  HRESULT Logon(const std::u16string& profile, std::u16string& folderId);
  HRESULT Logoff();
  HRESULT GetItemFromID(const std::u16string& id, IDispatch** item);

  std::u16string& GetName(std::u16string& name) override;
  bool FetchEvents(const DateTime* since, std::u16string& message, IProgressMonitor* monitor) override;
  bool LoadEvent(Event* event) override;
  HRESULT Import(Event* event, std::u16string& newId, std::unique_ptr<DateTime>& newUpdated,
                 std::u16string& message) override;
  HRESULT Update(const std::u16string& id, Event* event, std::u16string& newId,
                 std::unique_ptr<DateTime>& newUpdated, std::u16string& message) override;
  HRESULT Delete(const std::u16string& id, std::u16string& message) override;
  std::unique_ptr<DateTime> GetUpdated(Event* event) override;

  HRESULT LoadEventsBrief(const DateTime* since, IProgressMonitor* monitor);
  HRESULT Load(IDispatch* item, bool isException, Event* event);
  HRESULT Load(IDispatch* item, Event* event);  // id and modification time of an exception
  HRESULT LoadTracked(IDispatch* item, bool isException, Event* event);
  Event* CreateFromException(IDispatch* pattern, IDispatch* exception, IDispatch* seriesItem,
                             const SYSTEMTIME& seriesStart, const std::u16string& zoneId);
  HRESULT LoadIcalUID(IUnknown* message, Event* event);
  HRESULT GenerateIcalUID(IUnknown* message, Event* event);

  // Attendees (read and write).
  HRESULT LoadAttendees(IDispatch* item, Event* event);
  HRESULT LoadRecipient(IDispatch* recipient, IDispatch* item, const std::u16string& organizer, Event* event);
  HRESULT GetOrganizerEmail(IDispatch* item, std::u16string& organizer);
  HRESULT GetRowEmailAddress(const SRow& row, std::u16string& address);
  HRESULT ResolveRecipientEmail(const std::u16string& address, std::u16string& smtp);
  HRESULT ResolveRecipientEmailAddressBook(const std::u16string& address, std::u16string& smtp);
  HRESULT ResolveRecipientEmailEvent(const std::u16string& address, std::u16string& smtp);
  // Deletes an appointment (the resolver's scratch item, an import that
  // failed after it was stored) from the Calendar folder through MAPI; an
  // item that was never saved needs nothing.
  HRESULT DeleteScratchItem(IDispatch* scratch);
  HRESULT UpdateAttendees(Event* event, IDispatch* item);
  HRESULT ClearRecipients(IDispatch* item);
  HRESULT SetDisplayNamesAndOrganizer(IDispatch* item, const GuestMap& guests, const std::u16string& organizer);
  HRESULT AddRecipient(const Attendee& attendee, IDispatch* recipients, IDispatch* item,
                       const std::u16string& organizer);
  HRESULT SetItemSequence(Event* event, IDispatch* item);

  // Writing.
  HRESULT Update(const std::u16string& id, Event* event, IDispatch** itemHolder, DateTime& updated);
  HRESULT UpdateException(Event* exception, const std::u16string& zoneId, IDispatch* occurrence);
  HRESULT UpdateBasicInfo(Event* event, IDispatch* item);
  HRESULT UpdateTime(Event* event, const std::u16string& zoneId, IDispatch* item);
  HRESULT UpdateMeetingStatus(Event* event, IDispatch* item);
  HRESULT UpdateBusyStatus(Event* event, IDispatch* item);
  HRESULT UpdateReminder(Event* event, IDispatch* item);
  HRESULT EnableResponseTracking(Event* event, IDispatch* item);
  // Writes the exceptions into the series' occurrences, each committed
  // with its fields in one save.
  HRESULT UpdateExceptions(Event* event, IDispatch* item);
  HRESULT SafeSave(Event* event, IDispatch* item);
  HRESULT WriteGlobalObjectId(Event* event, IDispatch* item);
  HRESULT WriteGlobalObjectIdToMapiObject(Event* event, IUnknown* object);

  // Recurrence.
  HRESULT LoadRecurrence(IDispatch* item, Event* event);
  HRESULT LoadTimeZone(IDispatch* item, Recurrence* rule);
  HRESULT LoadTimeZoneLabel(IDispatch* item, std::u16string& label);
  HRESULT LoadExceptions(IDispatch* pattern, IDispatch* item, Event* event, const SYSTEMTIME& patternStart,
                         Recurrence* rule);
  HRESULT HasMeetingException(IDispatch* item, bool& flag);
  // Whether the item's pattern can hold the event's rule as it is (frequency,
  // start and zone, interval, count, days); why not, for the log and the
  // user. Checked before anything of an item is written.
  static bool PatternCanHold(const Event* event, std::u16string& why);
  // The zone an item of the rule gets: the rule's own, UTC for a rule in UTC.
  static std::u16string ItemZoneId(const Recurrence& rule);
  HRESULT UpdateRecurrence(Event* event, IDispatch* item);
  HRESULT SetItemTimeZone(Recurrence* rule, bool useMachineBiases, IDispatch* item);
  HRESULT SetItemTimeZoneLabel(const std::u16string& zoneId, IDispatch* item);

  const std::u16string& calendar_folder_id() const { return calendarFolderId_; }
  // The pause after a series' zone is replaced, so the client sees the new
  // zone before the next write (100 ms); tests that write many series set 0.
  void set_zone_write_pause(std::chrono::milliseconds pause) { zoneWritePause_ = pause; }

 private:
  HRESULT LoadBusyStatus(IDispatch* item, Event* event);
  HRESULT LoadReminder(IDispatch* item, Event* event);

  std::map<std::u16string, std::u16string> resolvedAddresses_;
  IDispatch* application_;
  IDispatch* namespace_ = nullptr;
  std::u16string calendarFolderId_;
  std::chrono::milliseconds zoneWritePause_{100};
  std::vector<Event*> loadingStack_;
  // Whether the running write has committed anything to the store (an
  // occurrence saves its series): a failure then needs the item put back.
  bool storeWritten_ = false;
  bool resolveThroughAddressBook_;
};

// Shared conversions.
std::unique_ptr<DateTime> VariantDateToDateTime(const VARIANT& value, bool allDay);
bool DateTimeToVariantDate(const DateTime& value, const std::u16string& zoneId, VARIANT* out);
bool DateTimeToVariantDay(const DateTime& value, const std::u16string& zoneId, VARIANT* out);
int SnapReminderSeconds(int seconds);
HRESULT GetUserProperty(IDispatch* item, const std::u16string& name, VARIANT* value);
HRESULT SetUserProperty(IDispatch* item, const std::u16string& name, const VARIANT& value);
HRESULT DeleteUserProperty(IDispatch* item, const std::u16string& name);
int NormalizeDayOfWeekMask(int mask);
HRESULT GetPatternTerminationByte(IDispatch* item, BYTE& value);
HRESULT GetOutlookVersion(IDispatch* application, std::u16string& text);
int MapResponseStatus(LONG outlookValue);
std::u16string GlobalObjectIdToUid(const BYTE* bytes, ULONG count);
HRESULT UidToGlobalObjectId(const Event* event, LPSPropValue* value);
HRESULT GetRecipientRows(IDispatch* item, RecipientTableHolder& holder, LPSRowSet* rows, ULONG& count);
std::u16string GetRowString(const SRow& row, ULONG tag);

}  // namespace calendar_tidelink_addin
