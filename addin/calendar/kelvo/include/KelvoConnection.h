// The client of the hosted calendar service: account login with e-mail and
// password, the calendar's Atom feed, single entries, and inserts, updates
// and deletes of entries. Token and session are kept in the key store so the
// next run can reuse them. Password, token and session id never reach a log.
#pragma once

#include "KelvoDeps.h"

#include <chrono>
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

// Settings (settings.txt, section "General") that bound what one sync takes
// from the service, with their defaults and the range a value must be in.
// FEED_MAX_MB: the feed's size after decoding, in MB (2^20 bytes); the whole
// feed is held in memory twice over (text and document) while it is read.
extern const char16_t kFeedMaxMbSetting[];
inline constexpr long long kFeedMaxMbDefault = 128, kFeedMaxMbHighest = 256;
// REQUEST_TIMEOUT_SECONDS: one exchange with the service (its login, its
// redirect and the whole reply included) ends by then.
extern const char16_t kRequestTimeoutSetting[];
inline constexpr long long kRequestTimeoutDefault = 300, kRequestTimeoutHighest = 86400;

class KelvoConnection {
 public:
  KelvoConnection(HINTERNET session, const std::u16string& calendarId, const std::u16string& calendarServer,
                  const std::u16string& accountServer, const std::u16string& email, const std::u16string& password,
                  const std::u16string& userAgent);
  virtual ~KelvoConnection();
  KelvoConnection(const KelvoConnection&) = delete;
  KelvoConnection& operator=(const KelvoConnection&) = delete;

  // The feed, all of it or only what changed since earliest, into document.
  // A feed over the size cap or not read by the deadline fails with its own
  // message; the document then holds nothing the caller may use.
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
  unsigned long long feedMaxBytes() const { return feedMaxBytes_; }
  std::chrono::seconds timeLimit() const { return timeLimit_; }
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
  // The deadline of an exchange that starts now.
  HttpDeadline NewDeadline() const { return std::chrono::steady_clock::now() + timeLimit_; }
  bool Login(std::u16string& message, HttpDeadline deadline);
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
  unsigned long long feedMaxBytes_;
  std::chrono::seconds timeLimit_;
  // The deadline of the latest exchange that Get began (the feed's reply is
  // read to it).
  HttpDeadline deadline_ = kNoDeadline;
};

}  // namespace calendar_tidelink_addin
