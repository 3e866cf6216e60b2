// The client of the hosted calendar service: account login with e-mail and
// password, the calendar's Atom feed, single entries, and inserts, updates
// and deletes of entries. Token and session are kept in the key store so the
// next run can reuse them. Password, token and session id never reach a log.
#pragma once

#include "KelvoDeps.h"

#include <map>
#include <memory>
#include <string>

class DateTime;
class IProgressMonitor;
struct IXMLDOMDocument;

namespace calendar_tidelink_addin {

// Fixed texts of the service.
extern const char16_t kKelvoDefaultServer[];     // https base address of feeds and login
extern const char16_t kKelvoServiceMailDomain[];  // domain of UIDs the service made itself

class KelvoConnection {
 public:
  KelvoConnection(HINTERNET session, const std::u16string& calendarId, const std::u16string& calendarServer,
                  const std::u16string& accountServer, const std::u16string& email, const std::u16string& password,
                  const std::u16string& userAgent);
  virtual ~KelvoConnection();
  KelvoConnection(const KelvoConnection&) = delete;
  KelvoConnection& operator=(const KelvoConnection&) = delete;

  // The feed, all of it or only what changed since earliest, into document.
  bool GetKelvoXML(const DateTime* earliest, IXMLDOMDocument* document, std::u16string& message,
                   IProgressMonitor* monitor);
  bool GetEntryById(const std::u16string& uid, const std::u16string& suffix, bool showDeleted, std::u16string& reply,
                    std::u16string& message);
  // HTTP status, or 0 when no reply came.
  int AddEntry(const std::u16string& text, std::u16string& reply, std::u16string& message);
  // HTTP status, or -1 when no reply came.
  int UpdateEntry(const Url& editUrl, const std::u16string& text, bool showDeleted, std::u16string& reply,
                  std::u16string& message);
  // True only for a 200 answer.
  bool DeleteEntry(const Url& editUrl, std::u16string& message);
  bool Login(std::u16string& message);

  const Url& feedUrl() const { return feedUrl_; }
  const Url& loginUrl() const { return loginUrl_; }
  bool HasToken() const { return !token_.empty(); }

  // The entry id under which the service keeps the event of this UID.
  static std::u16string EntryIdForUid(const std::u16string& uid, const std::u16string& suffix);
  static std::map<std::u16string, std::u16string> ParseKeyValueLines(const std::u16string& text);
  static std::string UrlEncode(const std::u16string& text);
  std::u16string BuildHeaders(bool acceptGzip) const;
  Url AddSessionId(const Url& url) const;

 protected:
  // Seams of the transport (tests of the protocol logic replace them).
  virtual std::unique_ptr<StubStream> Get(Url url, DWORD& status, std::u16string& message);
  virtual bool GetWithRedirect(Url url, const std::u16string& verb, bool acceptGzip, const std::u16string& body,
                               std::u16string& reply, DWORD& status, std::u16string& message);
  void ExtractSessionId(const Url& url);
  void DumpXml(int level, const std::u16string& request, const std::u16string& reply);

 private:
  HINTERNET session_;
  std::u16string email_;
  std::u16string password_;
  std::u16string token_;
  std::u16string sessionId_;
  std::u16string userAgent_;
  Url feedUrl_;
  Url loginUrl_;
};

}  // namespace calendar_tidelink_addin
