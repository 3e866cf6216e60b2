// Property access over the MAPI layer for the object model: plain and named
// properties, and the conversions between the object model's local dates
// and the store's UTC times.
#pragma once

#include "mapiutil.h"
#include "oleauto.h"

#include <optional>
#include <string>
#include <vector>

namespace Platform::Outlook {

// Named properties of the appointment and common sets that the object model
// keeps its members in.
namespace Lid {
constexpr LONG kSequence = 0x8201;
constexpr LONG kBusyStatus = 0x8205;
constexpr LONG kLocation = 0x8208;
constexpr LONG kStartWhole = 0x820D;
constexpr LONG kEndWhole = 0x820E;
constexpr LONG kDuration = 0x8213;
constexpr LONG kSubType = 0x8215;  // all-day
constexpr LONG kRecur = 0x8216;
constexpr LONG kStateFlags = 0x8217;  // the meeting status
constexpr LONG kResponseStatus = 0x8218;
constexpr LONG kRecurring = 0x8223;
constexpr LONG kTimeZoneStruct = 0x8233;  // the series' zone, 48 bytes
constexpr LONG kTimeZoneDesc = 0x8234;    // its description
constexpr LONG kExceptionReplaceTime = 0x8228;
constexpr LONG kReminderDelta = 0x8501;  // common set
constexpr LONG kReminderSet = 0x8503;    // common set
constexpr LONG kCommonStart = 0x8516;    // common set
constexpr LONG kCommonEnd = 0x8517;      // common set
}  // namespace Lid

constexpr ULONG kPrSensitivity = PROP_TAG(PT_LONG, 0x0036);
constexpr ULONG kPrRecipientTrackStatus = PROP_TAG(PT_LONG, 0x5FFF);
constexpr ULONG kPrRecipientFlags = PROP_TAG(PT_LONG, 0x5FFD);
constexpr ULONG kPrParentEntryId = PROP_TAG(PT_BINARY, 0x0E09);
constexpr ULONG kPrAttachMethod = PROP_TAG(PT_LONG, 0x3705);
constexpr ULONG kPrAttachmentHidden = PROP_TAG(PT_BOOLEAN, 0x7FFE);
constexpr ULONG kPrExceptionReplaceTime = PROP_TAG(PT_SYSTIME, 0x7FF9);
constexpr ULONG kPrExceptionStartTime = PROP_TAG(PT_SYSTIME, 0x7FFA);
constexpr ULONG kPrExceptionEndTime = PROP_TAG(PT_SYSTIME, 0x7FFB);

// The tag of a named property (created in the store when new), with type;
// 0 when the mapping fails.
ULONG NamedTag(IMAPIProp* obj, const GUID& set, LONG id, ULONG type);
ULONG NamedStringTag(IMAPIProp* obj, const GUID& set, const std::u16string& name, ULONG type);

// One property; nothing when it is missing or an error.
std::optional<LONG> ReadLong(IMAPIProp* obj, ULONG tag);
std::optional<bool> ReadBool(IMAPIProp* obj, ULONG tag);
std::optional<std::u16string> ReadText(IMAPIProp* obj, ULONG tag);
std::optional<FILETIME> ReadTime(IMAPIProp* obj, ULONG tag);
std::optional<std::string> ReadBinary(IMAPIProp* obj, ULONG tag);

HRESULT WriteLong(IMAPIProp* obj, ULONG tag, LONG value);
HRESULT WriteBool(IMAPIProp* obj, ULONG tag, bool value);
HRESULT WriteText(IMAPIProp* obj, ULONG tag, const std::u16string& value);
HRESULT WriteTime(IMAPIProp* obj, ULONG tag, const FILETIME& value);
HRESULT WriteBinary(IMAPIProp* obj, ULONG tag, const std::string& value);
HRESULT DeleteProp(IMAPIProp* obj, ULONG tag);

// Machine-local DATE <-> UTC FILETIME.
bool LocalDateToUtc(DATE local, FILETIME& utc);
DATE UtcToLocalDate(const FILETIME& utc);
// Whole local days since 1899-12-30 (the DATE day number) and the minute
// of the day, rounded to the minute.
LONG DayOf(DATE d);
LONG MinuteOf(DATE d);
DATE MakeDate(LONG day, LONG minute);
// Calendar parts of a day number.
void DayParts(LONG day, int& year, int& month, int& dayOfMonth, int& weekday /* 0 Sunday */);
LONG DayNumber(int year, int month, int dayOfMonth);
int DaysInMonth(int year, int month);
// The object model's "no date" value, 4501-01-01.
constexpr DATE kNoDate = 949998.0;

std::string HexOf(const std::string& bytes);
bool BytesOfHex(const std::u16string& hex, std::string& bytes);

}  // namespace Platform::Outlook
