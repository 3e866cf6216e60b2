// The library's own backends: the hosted calendar over its service
// connection, and the Outlook calendar over the object model.
#include "Environment.h"
#include "Kelvo.h"
#include "KvSyncer.h"
#include "OutlookCalendar.h"
#include "StringUtils.h"

#include <new>

namespace calendar_tidelink_addin {

namespace {

class DefaultSyncBackends : public SyncBackends {
 public:
  std::unique_ptr<Calendar> CreateKelvo(HINTERNET session, const std::u16string& calendarId,
                                        const std::u16string& email, const std::u16string& password,
                                        const std::u16string& calendarServer, const std::u16string& accountServer,
                                        const std::u16string& userAgent) override {
    // No request here: the connection logs in at its first request.
    KelvoConnection* connection = new (std::nothrow)
        KelvoConnection(session, calendarId, calendarServer, accountServer, email, password, userAgent);
    std::unique_ptr<Kelvo> kelvo(new (std::nothrow) Kelvo(connection, email, calendarId));
    if (!kelvo) {
      delete connection;
      return nullptr;
    }
    kelvo->set_data_folder(ToUtf8(GetDataFilesDir()));
    return kelvo;
  }
  std::unique_ptr<Calendar> CreateOutlook(IDispatch* application, const UserInfo& user) override {
    return std::unique_ptr<Calendar>(new (std::nothrow) Outlook(application, user));
  }
  HRESULT Logon(Calendar& outlook, const std::u16string& profile, std::u16string& entryId) override {
    return static_cast<Outlook&>(outlook).Logon(profile, entryId);
  }
  void Logoff(Calendar& outlook) override { static_cast<Outlook&>(outlook).Logoff(); }
};

}  // namespace

SyncBackends* GetDefaultSyncBackends() {
  static DefaultSyncBackends backends;
  return &backends;
}

}  // namespace calendar_tidelink_addin
