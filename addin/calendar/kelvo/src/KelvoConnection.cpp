/*
 * Talks to the calendar service over HTTP for one account: it signs in, then reads, adds, changes
 * and deletes entries. The constructor derives the feed and login URLs and takes over a stored
 * token and session id if they belong to the same e-mail. Entry reads go through Get, which hands
 * back an open stream, while writes go through GetWithRedirect, which fills a string. Both sign in
 * first when there is no token, add the session id to the URL, and on a 401 sign in again and
 * repeat the request once. Sign-in and both tries share one deadline, and a session id found in
 * the final URL is kept for later requests.
 */
#include "KelvoConnection.h"

#include "DateTime.h"
#include "Logger.h"
#include "ProgressMonitor.h"
#include "StringUtils.h"

#include <cstdio>

namespace calendar_tidelink_addin {

const char16_t kKelvoDefaultServer[] = u"https://www.kelvane.test";
const char16_t kKelvoServiceMailDomain[] = u"kelvane-calendar.test";
const char16_t kFeedMaxMbSetting[] = u"FEED_MAX_MB";
const char16_t kRequestTimeoutSetting[] = u"REQUEST_TIMEOUT_SECONDS";

namespace {

// These three values belong together: the constructor uses the stored token and session id only if
// the stored user equals its own e-mail.
const char kTokenKey[] = "kelvoconnection_auth_token";
const char kSessionKey[] = "kelvoconnection_session_id";
const char kUserKey[] = "kelvoconnection_user_id";
const char16_t kSessionParam[] = u"kvsessionid";
const char16_t kAtomContentType[] = u"application/atom+xml";
const char16_t kFormContentType[] = u"application/x-www-form-urlencoded";

// Entry ids end up in request paths: anything but unreserved characters is
// percent-encoded so that an id can never reach another path or the query.
std::u16string EscapePathSegment(const std::u16string& segment) {
  // Escaping works on UTF-8 bytes, so one character can give several escapes: "a/b" becomes
  // "a%2Fb" and "é" becomes "%C3%A9". The loop variable must stay unsigned, or a byte above 0x7F
  // would be sign-extended and no longer print as two digits; hex holds exactly "%XX" and its
  // terminator.
  std::string utf8 = ToUtf8(segment);
  std::u16string out;
  char hex[4];
  for (unsigned char c : utf8) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(char16_t(c));
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += FromUtf8(hex);
    }
  }
  return out;
}

std::u16string Trim(const std::u16string& text) {
  // The kept text is the half-open range [b, e). Testing b against e first keeps the index in
  // bounds, and text that is all blanks ends with b == e and gives an empty string.
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == u' ' || text[b] == u'\t' || text[b] == u'\r' || text[b] == u'\n')) ++b;
  while (e > b && (text[e - 1] == u' ' || text[e - 1] == u'\t' || text[e - 1] == u'\r' || text[e - 1] == u'\n')) --e;
  return text.substr(b, e - b);
}

// A line feed after every ">", so a dumped entry reads one element a line.
std::u16string BreakAfterTags(const std::u16string& text) {
  std::u16string out;
  out.reserve(text.size() + text.size() / 16);
  for (char16_t c : text) {
    out.push_back(c);
    if (c == u'>') out.push_back(u'\n');
  }
  return out;
}

}  // namespace

// The size setting is in MB and is shifted to bytes here: the default 128 becomes 134217728. The
// lower bound of 1 on both settings rules out a zero size cap and a zero time limit.
KelvoConnection::KelvoConnection(HINTERNET session, const std::u16string& calendarId,
                                 const std::u16string& calendarServer, const std::u16string& accountServer,
                                 const std::u16string& email, const std::u16string& password,
                                 const std::u16string& userAgent)
    : session_(session),
      email_(email),
      password_(password),
      userAgent_(userAgent),
      feedMaxBytes_(static_cast<unsigned long long>(
                        KelvoNumberSetting(kFeedMaxMbSetting, kFeedMaxMbDefault, 1, kFeedMaxMbHighest))
                    << 20),
      timeLimit_(KelvoNumberSetting(kRequestTimeoutSetting, kRequestTimeoutDefault, 1, kRequestTimeoutHighest)) {
  // Just the path is replaced, so a path in the configured address has no effect. The calendar id
  // is escaped as one segment: "a@b" gives "/calendar/feeds/a%40b/private/full".
  feedUrl_ = ParseUrlOrEmpty(calendarServer);
  feedUrl_.path = u"/calendar/feeds/" + EscapePathSegment(calendarId) + u"/private/full";
  loginUrl_ = ParseUrlOrEmpty(accountServer);
  loginUrl_.path = u"/accounts/Ostrelin";
  // This connection is the sender's only user: proxy credentials come from
  // the same process-wide key store as token and session.
  ConnectHttpSenderToKeyStore();
  if (const HttpCredentialStore* store = KelvoKeyStore()) {
    // A token stored for another account must not be used for this one. On a mismatch both fields
    // stay empty, and the first request signs in.
    if (store->get(kUserKey) == email_) {
      token_ = store->get(kTokenKey);
      sessionId_ = store->get(kSessionKey);
    }
  }
}

KelvoConnection::~KelvoConnection() {
  // The password does not outlive the connection in this object's memory.
  std::fill(password_.begin(), password_.end(), u'\0');
}

// The token is copied into the text, so the headers must be built anew after a login; a string
// made earlier would repeat the rejected token.
std::u16string KelvoConnection::BuildHeaders(bool acceptGzip) const {
  std::u16string headers = u"Authorization: KelvaneLogin auth=" + token_ + u"\nUser-Agent:" + userAgent_ + u"(gzip)";
  if (acceptGzip) headers += u"\nAccept-Encoding: gzip";
  return headers;
}

Url KelvoConnection::AddSessionId(const Url& url) const {
  if (sessionId_.empty()) return url;
  return AppendQueryParameter(url, kSessionParam, sessionId_);
}

// Takes what stands between "kvsessionid=" and the next "&" or the end of the URL:
// "?kvsessionid=abc&x=1" gives "abc". A URL without the parameter leaves the current id and the
// stored one as they are.
void KelvoConnection::ExtractSessionId(const Url& url) {
  std::u16string text = UrlToString(url);
  std::u16string key = std::u16string(kSessionParam) + u"=";
  size_t at = text.find(key);
  if (at == std::u16string::npos) return;
  size_t start = at + key.size();
  size_t end = text.find(u'&', start);
  sessionId_ = text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
  if (const HttpCredentialStore* store = KelvoKeyStore()) store->set(kSessionKey, sessionId_);
}

std::map<std::u16string, std::u16string> KelvoConnection::ParseKeyValueLines(const std::u16string& text) {
  std::map<std::u16string, std::u16string> values;
  for (const std::u16string& line : SplitString(text, u"\r\n")) {
    // The first "=" separates key from value, so a value may contain more of them: "Auth=ab=c"
    // gives "ab=c" for "Auth". Lines without "=" are skipped.
    size_t eq = line.find(u'=');
    if (eq == std::u16string::npos) continue;
    values.emplace(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));  // the first line of a key wins
  }
  return values;
}

// Encodes form values, and is stricter than EscapePathSegment: "-", ".", "_" and "~" are escaped
// too, so "a.b@c" becomes "a%2Eb%40c". Without this an "&" or "=" in a password would split the
// form field.
std::string KelvoConnection::UrlEncode(const std::u16string& text) {
  std::string out;
  char hex[4];
  for (unsigned char c : ToUtf8(text)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(char(c));
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A direct call gets a full time limit of its own; Get and GetWithRedirect pass their deadline
// instead, so a login inside a request does not extend it.
bool KelvoConnection::Login(std::u16string& message) { return Login(message, NewDeadline()); }

bool KelvoConnection::Login(std::u16string& message, HttpDeadline deadline) {
  LogMessage(Logger::INFO, u"Authenticating user...");
  std::u16string body = u"Email=" + FromUtf8(UrlEncode(email_)) + u"&Passwd=" + FromUtf8(UrlEncode(password_)) +
                        u"&source=" + userAgent_ + u"&service=cl&accountType=hosted_or_kelvane";
  std::u16string reply;
  DWORD status = 0;
  bool received =
      SendHttpRequest(session_, loginUrl_, u"POST", kFormContentType, u"", body, reply, status, deadline);
  // The body holds the password, so it is overwritten here, ahead of the returns below.
  std::fill(body.begin(), body.end(), u'\0');
  if (!received) {
    LogMessage(Logger::SEVERE, u"Failed connecting to authentication server");
    message = KelvoLoadString(122);
    return false;
  }
  if (status != 200) {
    LogMessage(Logger::SEVERE, u"Authentication failed");
    message = KelvoFormatString(123, email_);
    // A refused login drops the token, which makes the next request sign in before it sends
    // anything. When no reply came, above, the old token is kept, since nothing was said against
    // it.
    token_.clear();
    return false;
  }
  auto values = ParseKeyValueLines(reply);
  auto auth = values.find(u"Auth");
  if (auth != values.end()) {
    token_ = auth->second;
    if (const HttpCredentialStore* store = KelvoKeyStore()) {
      store->set(kTokenKey, token_);
      // The user is stored along with the token because the constructor compares it before it
      // accepts the token.
      store->set(kUserKey, email_);
    }
  }
  return true;
}

std::unique_ptr<StubStream> KelvoConnection::Get(Url url, DWORD& status, std::u16string& message) {
  // Kept in a member rather than a local because the reply's body is read from the stream after
  // this method has returned.
  deadline_ = NewDeadline();
  if (token_.empty() && !Login(message, deadline_)) return nullptr;
  Url requestUrl = AddSessionId(url);
  std::unique_ptr<StubStream> stream =
      SendGetRequestFollowingRedirect(session_, requestUrl, BuildHeaders(true), status, deadline_);
  // A 401 can mean that a reused token has expired, so one new login is tried. If that fails, the
  // first stream is returned with status 401; callers must therefore check the status as well as
  // the pointer.
  if (stream && status == 401) {
    if (Login(message, deadline_)) {
      stream.reset();
      // Rebuilt from the caller's URL, so the second try does not start from what the first one
      // left in requestUrl.
      requestUrl = AddSessionId(url);
      stream = SendGetRequestFollowingRedirect(session_, requestUrl, BuildHeaders(true), status, deadline_);
    }
  }
  if (!stream) {
    message = KelvoLoadString(122);
    return nullptr;
  }
  ExtractSessionId(requestUrl);
  return stream;
}

bool KelvoConnection::GetWithRedirect(Url url, const std::u16string& verb, bool acceptGzip,
                                      const std::u16string& body, std::u16string& reply, DWORD& status,
                                      std::u16string& message) {
  // A local deadline is enough here, as the reply is read in full before the method returns.
  const HttpDeadline deadline = NewDeadline();
  if (token_.empty() && !Login(message, deadline)) return false;
  Url requestUrl = AddSessionId(url);
  bool sent = SendHttpRequestFollowingRedirect(session_, requestUrl, verb, BuildHeaders(acceptGzip), body, reply,
                                               status, deadline);
  // True means that a reply came, whatever its status. If the new login fails, sent stays true and
  // status stays 401, so AddEntry and UpdateEntry return 401 rather than their "no reply" value.
  if (sent && status == 401 && Login(message, deadline)) {
    requestUrl = AddSessionId(url);
    sent = SendHttpRequestFollowingRedirect(session_, requestUrl, verb, BuildHeaders(acceptGzip), body, reply,
                                            status, deadline);
  }
  if (sent) ExtractSessionId(requestUrl);
  return sent;
}

void KelvoConnection::DumpXml(int level, const std::u16string& request, const std::u16string& reply) {
  // Checked first so that the reformatted copies of both texts are not built when the level is
  // off.
  if (!IsLoggable(level)) return;
  Logger::Block block(level, u"DumpXml");
  LogMessage(level, u"In");
  LogMessage(level, BreakAfterTags(request));
  LogMessage(level, u"Out");
  LogMessage(level, BreakAfterTags(reply));
}

// A UID with the service's own domain is cut at the "@": "abc@kelvane-calendar.test" gives "abc",
// and with suffix "20240102" it gives "abc_20240102". Other UIDs are turned into "_" and the
// Base32 form of their UTF-8 bytes, so the same UID leads to the same entry id each time.
std::u16string KelvoConnection::EntryIdForUid(const std::u16string& uid, const std::u16string& suffix) {
  std::u16string domain = u"@" + std::u16string(kKelvoServiceMailDomain);
  std::u16string id;
  size_t at = uid.find(domain);
  if (at != std::u16string::npos) {
    id = uid.substr(0, at);
  } else {
    id = u"_" + FromUtf8(Base32Encoder().Encode(ToUtf8(uid)));
  }
  if (!suffix.empty()) id += u"_" + suffix;
  return id;
}

bool KelvoConnection::GetEntryById(const std::u16string& uid, const std::u16string& suffix, bool showDeleted,
                                   std::u16string& reply, std::u16string& message) {
  Url url = feedUrl_;
  url.path = (url.path + u"/" + EscapePathSegment(EntryIdForUid(uid, suffix)));
  if (showDeleted) url = AppendQueryParameter(url, u"showdeleted", u"true");
  // Starts at 0 so that a Get that ends before any reply fails the test for 200 below. An answer
  // such as 404 also returns false, but without a message of its own.
  DWORD status = 0;
  std::unique_ptr<StubStream> stream = Get(url, status, message);
  if (status != 200 || !stream) return false;
  return ReadStreamAsText(stream.get(), reply) == S_OK;
}

int KelvoConnection::AddEntry(const std::u16string& text, std::u16string& reply, std::u16string& message) {
  DWORD status = 0;
  if (!GetWithRedirect(feedUrl_, u"POST", false, text, reply, status, message)) {
    LogMessage(Logger::INFO, u"KelvoConnection::AddEntry -> GetWithRedirect FAILED!!");
    return 0;
  }
  // A 409 conflict is an outcome the caller handles by its status, so it is logged quietly like a
  // 201; other codes are logged as severe, together with both texts.
  int level = (status == 201 || status == 409) ? Logger::VERBOSE : Logger::SEVERE;
  LogMessage(level, u"KelvoConnection::AddEntry -> status_code = " + UIntToString(status));
  DumpXml(level, text, reply);
  return int(status);
}

int KelvoConnection::UpdateEntry(const Url& editUrl, const std::u16string& text, bool showDeleted,
                                 std::u16string& reply, std::u16string& message) {
  // The parameter goes on a copy; editUrl stays unchanged and is the form that is logged below.
  Url url = editUrl;
  if (showDeleted) url = AppendQueryParameter(url, u"showdeleted", u"true");
  DWORD status = 0;
  if (!GetWithRedirect(url, u"PUT", true, text, reply, status, message)) {
    LogMessage(Logger::SEVERE, u"KelvoConnection::UpdateEntry -> GetWithRedirect FAILED!!");
    return -1;
  }
  int level = (status == 200 || status == 409) ? Logger::VERBOSE : Logger::SEVERE;
  LogMessage(level, u"KelvoConnection::UpdateEntry -> status_code = " + UIntToString(status));
  LogMessage(level, UrlForLog(editUrl));
  DumpXml(level, text, reply);
  return int(status);
}

bool KelvoConnection::DeleteEntry(const Url& editUrl, std::u16string& message) {
  DWORD status = 0;
  std::u16string reply;
  if (!GetWithRedirect(editUrl, u"DELETE", false, u"", reply, status, message)) {
    LogMessage(Logger::SEVERE, u"KelvoConnection::DeleteEntry -> GetWithRedirect FAILED");
    return false;
  }
  int level = status == 200 ? Logger::VERBOSE : Logger::SEVERE;
  LogMessage(level, u"KelvoConnection::DeleteEntry -> status_code = " + UIntToString(status) + u"\r\n");
  LogMessage(level, UrlForLog(editUrl));
  LogMessage(level, reply);
  // A refused delete returns false without setting a message here; the status and reply text go to
  // the log.
  return status == 200;
}

}  // namespace calendar_tidelink_addin
