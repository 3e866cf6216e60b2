// Process-wide constant texts of the add-in, shared by its parts.
#pragma once

#include <string>

namespace AddinConstants {

// Addresses of the hosted service's pages shown to the user.
inline const std::u16string kWebCalendarAddress = u"https://calendar.kelvane.com/";
inline const std::u16string kHelpArticleAddress = u"https://support.kelvane.com/tidewell/sync-errors";

inline const std::u16string kHttpGet = u"GET";
inline const std::u16string kHttpPost = u"POST";
inline const std::u16string kHttpDelete = u"DELETE";
inline const std::u16string kHttpPut = u"PUT";

inline const std::string kProxyUserNameKey = "INTERNET_OPTION_PROXY_USERNAME";
inline const std::string kProxyPasswordKey = "INTERNET_OPTION_PROXY_PASSWORD";

inline const std::u16string kFormContentType = u"application/x-www-form-urlencoded";
inline const std::u16string kAtomContentType = u"application/atom+xml";

inline const std::string kUserInfoEmailKey = "email";
inline const std::string kUserInfoPasswordKey = "password";
inline const std::string kUserInfoSyncModeKey = "sync_mode";
inline const std::string kUserInfoDelayKey = "delay_minutes";

// "HYPERLINK \"" and the web calendar's address, without a closing quote.
inline const std::u16string kBodyLinkPrefix = u"HYPERLINK \"" + kWebCalendarAddress;

inline const std::string kAuthTokenKey = "kelvoconnection_auth_token";
inline const std::string kSessionIdKey = "kelvoconnection_session_id";
inline const std::string kUserIdKey = "kelvoconnection_user_id";

inline const std::u16string kRealReminderSetProperty = u"RealReminderSet ";  // the trailing blank belongs to it
inline const std::u16string kAppointmentClass = u"IPM.Appointment";
inline const std::u16string kAppointmentLocationClass = u"IPM.Appointment.Location";
inline const std::u16string kRecurrenceIdProperty = u"KelvoRecurrenceID";
inline const std::string kLocalTimeZoneProperty = "local-tz-id";

inline const std::u16string kExchangeAddressType = u"EX";
inline const std::u16string kUnknownAddressType = u"UNKNOWN";
inline const std::u16string kUnknownPlaceholder = u"UNKNOWN";

}  // namespace AddinConstants
