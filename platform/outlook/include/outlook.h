// The Outlook object model of this platform: late-bound objects over the
// MAPI layer. The application object is the entry; everything else is
// reached from it by member name through IDispatch.
//
// Objects and the members they answer:
//   Application   GetNamespace, CreateItem, Name, Version, Session
//   NameSpace     Logon, Logoff, GetDefaultFolder, GetItemFromID,
//                 GetFolderFromID, CurrentProfileName, MAPIOBJECT (IMAPISession)
//   MAPIFolder    EntryID, Name, Items, MAPIOBJECT (IMAPIFolder)
//   Items         Count, Item
//   AppointmentItem  EntryID, LastModificationTime, Subject, Body, Location,
//                 Start, End, AllDayEvent, Duration, BusyStatus, ResponseStatus,
//                 MeetingStatus, Sensitivity, ReminderSet,
//                 ReminderMinutesBeforeStart, IsRecurring, MessageClass,
//                 Recipients, UserProperties, GetRecurrencePattern,
//                 ClearRecurrencePattern, Save, Delete, MAPIOBJECT (IMessage)
//   RecurrencePattern  RecurrenceType, Interval, DayOfWeekMask, DayOfMonth,
//                 MonthOfYear, Instance, PatternStartDate, PatternEndDate,
//                 StartTime, EndTime, Duration, NoEndDate, Occurrences,
//                 Exceptions, GetOccurrence
//   Exceptions    Count, Item;  Exception  Deleted, AppointmentItem, OriginalDate
//   Recipients    Count, Item, Add, Remove
//   Recipient     Name, Address, Type, MeetingResponseStatus, Resolve,
//                 Resolved, AddressEntry;  AddressEntry  Name, Address, Type
//   UserProperties  Count, Item, Add;  UserProperty  Name, Value, Delete
//
// Dates are machine-local VT_DATE values; the store keeps UTC. Failures the
// object model raises come back as DISP_E_EXCEPTION with a description in
// the exception record.
#pragma once

#include "oaidl.h"

// Class id and ProgID under which the application object is registered.
PW_DEFINE_OLEGUID(CLSID_OutlookApplication, 0x0006F03A, 0, 0);
inline constexpr char16_t kOutlookApplicationProgId[] = u"Outlook.Application";

namespace Platform::Outlook {

// A new application object (one reference, the caller's).
HRESULT CreateApplication(IDispatch** application);

// Registers the application's class object and ProgID in this process, so
// that CoCreateInstance and CLSIDFromProgID find it; RevokeApplicationClass
// undoes it.
HRESULT RegisterApplicationClass();
void RevokeApplicationClass();

}  // namespace Platform::Outlook
