/*
 * Turns a Url into a WinINet request over TLS and hands back the reply as text or as a stream. The
 * public send functions log a redacted URL and go through OpenAndSend, which opens the handles,
 * and Send, which applies the deadline, answers a proxy's demand for credentials and wraps the
 * reply. Handle ownership moves from InternetHandle locals into the reply stream, so the reply's
 * headers can be queried only while that stream lives. The redirect variants depend on this: they
 * read Location first, then drop the first stream and send again. The credential store is the one
 * piece of shared mutable state and is guarded by a mutex.
 */
#include "HttpSender.h"

#include "Logger.h"
#include "StringUtils.h"
#include "winsys.h"

#include <mutex>

// These constants have external linkage only because the header declares them extern; a const
// pointer defined without that declaration would be private to this translation unit.
const char* const kProxyUserNameKey = "INTERNET_OPTION_PROXY_USERNAME";
const char* const kProxyPasswordKey = "INTERNET_OPTION_PROXY_PASSWORD";

namespace {

// NO_AUTO_REDIRECT makes a 302 come back to this code, which decides what headers the next host
// gets. NO_COOKIES keeps WinINet from adding or storing cookies by itself.
constexpr DWORD kRequestFlags = INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_SECURE | INTERNET_FLAG_KEEP_CONNECTION |
                                INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_NO_COOKIES |
                                INTERNET_FLAG_PRAGMA_NOCACHE;
// Pins the combined bits, so a change to the flag list or to the constants in the platform header
// stops the build instead of altering requests unnoticed.
static_assert(kRequestFlags == 0x04E80100);

// A reply read whole as text is held in memory: larger ones are refused.
constexpr size_t kMaxReplyTextBytes = 256u << 20;

// Guards g_store, which one thread may replace while another is sending.
std::mutex g_storeLock;
HttpCredentialStore g_store;

// Returns a copy so that the callbacks run after the lock is released; a callback that itself
// installs a store would otherwise deadlock.
HttpCredentialStore CurrentStore() {
  std::lock_guard<std::mutex> lock(g_storeLock);
  return g_store;
}

void LogInfo(const std::u16string& text) { LogMessage(Logger::INFO, text); }

// An unknown scheme yields INTERNET_INVALID_PORT_NUMBER (0), which UrlToString takes as "no port
// to write".
INTERNET_PORT DefaultPort(const std::u16string& scheme) {
  if (scheme == u"https") return INTERNET_DEFAULT_HTTPS_PORT;
  if (scheme == u"http") return INTERNET_DEFAULT_HTTP_PORT;
  return INTERNET_INVALID_PORT_NUMBER;
}

// Folds ASCII letters only, independent of the locale, which is what schemes, host names and
// header names need here.
std::u16string Lower(std::u16string text) {
  for (auto& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return text;
}

// HTTP_QUERY_FLAG_NUMBER makes WinINet deliver the code as a DWORD rather than as text. The
// caller's status is touched only on success.
bool QueryStatus(HINTERNET request, DWORD& status) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (!HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &value, &size, nullptr)) return false;
  status = value;
  return true;
}

// Returns true for any status the server gave, including 407 and 5xx; false means that no status
// was obtained. The header length is counted in characters, the body length in bytes. It can be
// called again on the same request handle, which the proxy retry relies on.
bool SendAndQuery(HINTERNET request, const std::u16string& headers, std::string& body, DWORD& status) {
  if (!HttpSendRequestW(request, headers.empty() ? nullptr : headers.c_str(), static_cast<DWORD>(headers.size()),
                        body.empty() ? nullptr : body.data(), static_cast<DWORD>(body.size())))
    return false;
  return QueryStatus(request, status);
}

// The buffer has 129 zeroed characters but only 256 bytes (128 characters) are offered, so the
// last one stays a terminator. The returned length is capped at 128 as well. A failed query gives
// an empty string.
std::u16string QueryOptionText(HINTERNET request, DWORD option) {
  WCHAR buffer[128 + 1] = {};
  DWORD size = 256;  // at most 256 bytes
  if (!InternetQueryOptionW(request, option, buffer, &size)) return {};
  return std::u16string(buffer, std::min<size_t>(size / sizeof(WCHAR), 128));
}

// The credentials dialog; true when the user entered credentials, which are
// then read back from the request.
bool AskForCredentials(HINTERNET request, std::u16string& user, std::u16string& password) {
  DWORD answer = InternetErrorDlg(nullptr, request, ERROR_INTERNET_INCORRECT_PASSWORD,
                                  FLAGS_ERROR_UI_FILTER_FOR_ERRORS | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS |
                                      FLAGS_ERROR_UI_FLAGS_GENERATE_DATA,
                                  nullptr);
  // ERROR_INTERNET_FORCE_RETRY is the dialog's request to send again; any other answer, including
  // a failure to show the dialog, ends the attempt.
  if (answer != static_cast<DWORD>(ERROR_INTERNET_FORCE_RETRY)) {
    LogInfo(u"User cancels");
    return false;
  }
  user = QueryOptionText(request, INTERNET_OPTION_PROXY_USERNAME);
  password = QueryOptionText(request, INTERNET_OPTION_PROXY_PASSWORD);
  return true;
}

// Must run before the request is sent again, since the options are set on this request handle and
// take effect with its next send.
void SetCredentials(HINTERNET request, std::u16string& user, std::u16string& password) {
  InternetSetOptionW(request, INTERNET_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
  InternetSetOptionW(request, INTERNET_OPTION_PROXY_PASSWORD, password.data(), static_cast<DWORD>(password.size()));
}

// The proxy wants credentials: cached ones first, else the user's, then the
// user's once more. false: no reply to hand back.
bool AuthenticateWithProxy(HINTERNET request, const std::u16string& headers, std::string& body, DWORD& status) {
  LogInfo(u"Need to use proxy authentication.");
  // One snapshot serves the whole exchange, so the accepted credentials go back to the store they
  // were looked up in even if another is installed meanwhile.
  HttpCredentialStore store = CurrentStore();
  std::u16string user = store.get ? store.get(kProxyUserNameKey) : std::u16string();
  std::u16string password = store.get ? store.get(kProxyPasswordKey) : std::u16string();
  // An empty user name counts as "nothing cached", whatever the password is. With a cached name
  // the dialog appears only if the proxy rejects it, so the request is resent at most twice here.
  if (user.empty()) {
    LogInfo(u"Requesting credentials from user");
    if (!AskForCredentials(request, user, password)) return false;
  } else {
    LogInfo(u"Using cached proxy credentials");
    SetCredentials(request, user, password);
  }
  if (!SendAndQuery(request, headers, body, status)) return false;
  if (status == HTTP_STATUS_PROXY_AUTH_REQ) {
    LogInfo(u"Requesting credentials take 2");
    if (!AskForCredentials(request, user, password)) return false;
    if (!SendAndQuery(request, headers, body, status)) return false;
    if (status == HTTP_STATUS_PROXY_AUTH_REQ) {
      LogInfo(u"Credentials are wrong again");
      return false;
    }
  }
  // Reached only once the proxy has stopped answering 407, so rejected credentials are not written
  // to the store. Any other status counts as acceptance by the proxy, even an error from the
  // server behind it.
  if (store.set) {
    store.set(kProxyUserNameKey, user);
    store.set(kProxyPasswordKey, password);
  }
  return true;
}

// Gives the request no more time than is left before the deadline: the
// connect and receive time-outs become the smaller of theirs and that.
// false when the deadline has passed.
bool LimitToDeadline(HINTERNET request, HttpDeadline deadline) {
  // Without a deadline the request keeps its own time-outs.
  if (deadline == kNoDeadline) return true;
  // The cast drops fractions, so less than one whole millisecond left already counts as passed.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    SetLastError(ERROR_INTERNET_TIMEOUT);
    return false;
  }
  // The cap keeps the value within a DWORD and below 0xFFFFFFFF, which WinINet reads as an
  // infinite wait.
  const DWORD wait = static_cast<DWORD>(std::min<long long>(left.count(), 0xFFFFFFF0LL));
  for (DWORD option : {DWORD(INTERNET_OPTION_CONNECT_TIMEOUT), DWORD(INTERNET_OPTION_RECEIVE_TIMEOUT)}) {
    DWORD value = 0;
    DWORD size = sizeof value;
    // A shorter existing time-out is kept. With 30000 ms left, a time-out of 60000 becomes 30000
    // while one of 10000 stays; a value of 0 or an unreadable one is replaced too.
    if (InternetQueryOptionW(request, option, &value, &size) && value != 0 && value <= wait) continue;
    DWORD limited = wait;
    InternetSetOptionW(request, option, &limited, sizeof limited);
  }
  return true;
}

// Sends on an open request; on success the reply stream owns both handles.
std::unique_ptr<StubStream> Send(InternetHandle& connection, InternetHandle& request,
                                 const std::u16string& contentType, const std::u16string& headers,
                                 const std::u16string& body, DWORD& status, HttpDeadline deadline) {
  // An empty content type means no such header, as for GET. ADD together with REPLACE overwrites
  // an existing Content-Type or adds one if there is none.
  if (!contentType.empty()) {
    std::u16string line = u"Content-Type: " + contentType + u"\r\n";
    if (!HttpAddRequestHeadersW(request.Get(), line.c_str(), static_cast<DWORD>(line.size()),
                                HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE))
      return nullptr;
  }
  std::string bytes = ToUtf8(body);
  // Has to come before the send, since the connect and receive time-outs it sets apply to that
  // call. On every early return the InternetHandle parameters still own the handles, so the
  // caller's locals close them.
  if (!LimitToDeadline(request.Get(), deadline)) return nullptr;
  if (!SendAndQuery(request.Get(), headers, bytes, status)) return nullptr;
  if (status == HTTP_STATUS_PROXY_AUTH_REQ && !AuthenticateWithProxy(request.Get(), headers, bytes, status))
    return nullptr;

  WCHAR encoding[32] = {};
  DWORD size = sizeof encoding;
  // Only the exact lower-case value "gzip" selects the decoder. With any other value, a missing
  // header or one too long for the buffer, the bytes are handed on as received.
  bool gzip = HttpQueryInfoW(request.Get(), HTTP_QUERY_CONTENT_ENCODING, encoding, &size, nullptr) &&
              std::u16string(encoding, size / sizeof(WCHAR)) == u"gzip";
  // From here the stream owns both handles and the caller's InternetHandle objects are empty. The
  // status and encoding queries therefore have to come earlier.
  auto raw = std::make_unique<HInternetReadStream>(connection.Release(), request.Release());
  if (deadline != kNoDeadline) raw->SetDeadline(deadline);
  if (!gzip) return raw;
  // The true makes the decoder delete the raw stream, so destroying the outer stream also closes
  // the request and its connection.
  return std::make_unique<GZipReadStream>(raw.release(), true);
}

// The steps shared by every send: forced to https port 443, connection and
// request opened, sent.
std::unique_ptr<StubStream> OpenAndSend(HINTERNET session, const Url& url, const std::u16string& verb,
                                        const std::u16string& contentType, const std::u16string& headers,
                                        const std::u16string& body, DWORD& status, HttpDeadline deadline) {
  Url target = ForceHttps(url);
  // The request is declared after the connection, so on failure it is destroyed, and its handle
  // closed, first.
  InternetHandle connection(InternetConnectW(session, target.host.c_str(), INTERNET_DEFAULT_HTTPS_PORT, nullptr,
                                             nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  if (!connection) return nullptr;
  // Path and query are joined unescaped; the caller must supply them already encoded.
  std::u16string object = target.path + target.extra;
  InternetHandle request(HttpOpenRequestW(connection.Get(), verb.c_str(), object.c_str(), nullptr, nullptr, nullptr,
                                          kRequestFlags, 0));
  if (!request) return nullptr;
  return Send(connection, request, contentType, headers, body, status, deadline);
}

// Location of a reply, resolved against the URL it answered when it names
// only a path.
bool ReadLocation(HINTERNET request, const Url& base, Url& target) {
  DWORD size = 0;
  DWORD index = 0;
  // A call without a buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER and report the size
  // needed. Success, any other error, or a size of zero or above 1 MiB means there is no usable
  // Location.
  if (HttpQueryInfoW(request, HTTP_QUERY_LOCATION, nullptr, &size, &index) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0 || size > (1u << 20))
    return false;
  std::u16string buffer(size / sizeof(WCHAR) + 1, u'\0');
  size = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
  // The index selects which header of that name to read and WinINet may advance it, so it is reset
  // to ask for the first one again.
  index = 0;
  if (!HttpQueryInfoW(request, HTTP_QUERY_LOCATION, buffer.data(), &size, &index)) return false;
  std::u16string location(buffer.c_str(), size / sizeof(WCHAR));
  // "/feeds?x=1" keeps the base's scheme, host and port and yields path "/feeds" and extra "?x=1".
  // A location starting with "//" is excluded because it names a host; it goes to Url::Parse,
  // which refuses it for want of a scheme, as it does "next.xml".
  if (!location.empty() && location[0] == u'/' && (location.size() < 2 || location[1] != u'/')) {
    Url resolved = base;
    size_t q = location.find_first_of(u"?#");
    resolved.path = location.substr(0, q);
    resolved.extra = q == std::u16string::npos ? std::u16string() : location.substr(q);
    target = resolved;
    return true;
  }
  return Url::Parse(location, target);
}

bool SameOrigin(const Url& a, const Url& b) {
  return Lower(a.scheme) == Lower(b.scheme) && Lower(a.host) == Lower(b.host) && a.port == b.port;
}

// The extra header lines without those that carry credentials: they are not
// handed to another origin that a redirect names.
std::u16string WithoutCredentialHeaders(const std::u16string& headers) {
  // Names are stored in lower case because they are compared with the lowered header name. Extend
  // this list when another header starts to carry a secret.
  static const char16_t* const kCredentialHeaders[] = {u"authorization", u"proxy-authorization", u"cookie"};
  std::u16string kept;
  size_t start = 0;
  while (start < headers.size()) {
    // Walks the CRLF-separated lines. "Authorization: x\r\nAccept: y" becomes "Accept: y"; empty
    // lines vanish and the result has no trailing CRLF.
    size_t end = headers.find(u"\r\n", start);
    std::u16string line = headers.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    std::u16string name = Lower(line.substr(0, line.find(u':')));
    while (!name.empty() && (name.back() == u' ' || name.back() == u'\t')) name.pop_back();
    bool secret = false;
    for (const char16_t* h : kCredentialHeaders) secret = secret || name == h;
    if (!secret && !line.empty()) {
      if (!kept.empty()) kept += u"\r\n";
      kept += line;
    }
    if (end == std::u16string::npos) break;
    start = end + 2;
  }
  return kept;
}

// The headers for the request to a redirect's target.
std::u16string HeadersForRedirect(const Url& from, const Url& to, const std::u16string& headers) {
  if (SameOrigin(from, to)) return headers;
  LogInfo(u"Redirected to another origin; credentials are not sent there");
  return WithoutCredentialHeaders(headers);
}

}  // namespace

// ---------------------------------------------------------------- URLs
bool Url::Parse(const std::u16string& text, Url& url) {
  size_t sep = text.find(u"://");
  if (sep == std::u16string::npos || sep == 0) return false;
  Url out;
  out.scheme = Lower(text.substr(0, sep));
  for (char16_t c : out.scheme)
    if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.')) return false;
  size_t hostStart = sep + 3;
  size_t hostEnd = text.find_first_of(u"/?#", hostStart);
  std::u16string authority = text.substr(hostStart, hostEnd == std::u16string::npos ? std::u16string::npos
                                                                                      : hostEnd - hostStart);
  // User information in a URL is never taken: credentials do not travel so.
  if (authority.empty() || authority.find(u'@') != std::u16string::npos) return false;
  // Refuses spaces, control characters and backslashes in the host part, where URL parsers can
  // disagree about where the host ends.
  for (char16_t c : authority)
    if (c <= 0x20 || c == u'\\') return false;
  std::u16string port;
  // A bracketed IPv6 literal contains colons of its own, so the port is looked for only after "]".
  // The brackets stay in the host: "[::1]:8080" gives "[::1]" and 8080.
  if (authority[0] == u'[') {
    size_t close = authority.find(u']');
    if (close == std::u16string::npos) return false;
    out.host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != u':') return false;
      port = authority.substr(close + 2);
    }
  } else {
    // The first colon splits host from port, so a second one lands in the port text and fails the
    // digit check below.
    size_t colon = authority.find(u':');
    out.host = authority.substr(0, colon);
    if (colon != std::u16string::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return false;
  if (!port.empty()) {
    unsigned long n = 0;
    for (char16_t c : port) {
      if (c < u'0' || c > u'9') return false;
      n = n * 10 + (c - u'0');
      // Checked after each digit, so a long run of digits is refused before n can overflow.
      if (n > 65535) return false;
    }
    out.port = static_cast<INTERNET_PORT>(n);
  } else {
    // Also taken for "host:", where the colon is followed by nothing.
    out.port = DefaultPort(out.scheme);
  }
  if (hostEnd != std::u16string::npos) {
    std::u16string rest = text.substr(hostEnd);
    size_t q = rest.find_first_of(u"?#");
    out.path = rest.substr(0, q);
    if (q != std::u16string::npos) out.extra = rest.substr(q);
  }
  url = out;
  return true;
}

std::u16string UrlToString(const Url& url) {
  std::u16string text = url.scheme + u"://" + url.host;
  // "https" with 443 is written without a port, with 8443 as ":8443".
  if (url.port != INTERNET_INVALID_PORT_NUMBER && url.port != DefaultPort(url.scheme))
    text += u":" + UIntToString(url.port);
  return text + url.path + url.extra;
}

std::u16string UrlForLog(const Url& url) {
  Url bare = url;
  bare.extra.clear();
  std::u16string text = UrlToString(bare);
  std::u16string query = url.extra.substr(0, url.extra.find(u'#'));
  if (query.empty() || query[0] != u'?') return text;
  size_t pos = 1;
  char16_t separator = u'?';
  while (pos <= query.size()) {
    size_t end = query.find(u'&', pos);
    if (end == std::u16string::npos) end = query.size();
    std::u16string pair = query.substr(pos, end - pos);
    size_t eq = pair.find(u'=');
    text += separator;
    text += eq == std::u16string::npos ? pair : pair.substr(0, eq + 1) + u"...";
    separator = u'&';
    pos = end + 1;
  }
  return text;
}

Url ForceHttps(const Url& url) {
  Url out = url;
  out.scheme = u"https";
  out.port = INTERNET_DEFAULT_HTTPS_PORT;
  return out;
}

Url AppendQueryParameter(const Url& url, const std::u16string& name, const std::u16string& value) {
  std::u16string text = UrlToString(url);
  text += text.find(u'?') == std::u16string::npos ? u"?" : u"&";
  text += name + u"=" + value;
  // Starts as a copy, so if the extended text cannot be parsed the caller gets the original URL
  // without the parameter.
  Url out = url;
  Url::Parse(text, out);
  return out;
}

void SetHttpCredentialStore(HttpCredentialStore store) {
  std::lock_guard<std::mutex> lock(g_storeLock);
  g_store = std::move(store);
}

// ---------------------------------------------------------------- sending
bool SendHttpRequest(HINTERNET session, const Url& url, const std::u16string& verb,
                     const std::u16string& contentType, const std::u16string& extraHeaders,
                     const std::u16string& body, std::u16string& reply, DWORD& status, HttpDeadline deadline) {
  LogInfo(u"Sending " + verb + u" request to " + UrlForLog(ForceHttps(url)));
  std::unique_ptr<StubStream> stream =
      OpenAndSend(session, url, verb, contentType, extraHeaders, body, status, deadline);
  if (!stream) return false;
  // True says only that the reply was read whole, so callers must check status themselves. When
  // the reading fails, status is already set but reply is unchanged.
  return ReadStreamAsText(stream.get(), reply) == S_OK;
}

std::unique_ptr<StubStream> SendGetRequest(HINTERNET session, const Url& url, const std::u16string& extraHeaders,
                                           DWORD& status, HttpDeadline deadline) {
  LogInfo(u"Sending GET request to " + UrlForLog(ForceHttps(url)));
  return OpenAndSend(session, url, u"GET", std::u16string(), extraHeaders, std::u16string(), status, deadline);
}

bool SendHttpRequestFollowingRedirect(HINTERNET session, Url& url, const std::u16string& verb,
                                      const std::u16string& extraHeaders, const std::u16string& body,
                                      std::u16string& reply, DWORD& status, HttpDeadline deadline) {
  const std::u16string contentType = u"application/atom+xml";
  LogInfo(u"Sending " + verb + u" request to " + UrlForLog(ForceHttps(url)));
  std::unique_ptr<StubStream> stream =
      OpenAndSend(session, url, verb, contentType, extraHeaders, body, status, deadline);
  if (!stream) return false;
  // The first reply is read whole before its status is looked at.
  HINTERNET request = nullptr;
  // Send returns either the raw stream or a gzip decoder directly over one, which is what makes
  // the static_cast below valid. Another wrapper added there must be handled here and in
  // SendGetRequestFollowingRedirect.
  if (auto* raw = dynamic_cast<HInternetReadStream*>(stream.get())) request = raw->request();
  if (auto* gz = dynamic_cast<GZipReadStream*>(stream.get()))
    request = static_cast<HInternetReadStream*>(gz->delegate())->request();
  if (ReadStreamAsText(stream.get(), reply) != S_OK) return false;
  if (status != HTTP_STATUS_REDIRECT) return true;
  // The origin is taken as actually sent, https on port 443, and saved before ReadLocation
  // overwrites url.
  const Url from = ForceHttps(url);
  if (!ReadLocation(request, from, url)) return false;
  // Closes the first request; the handle in request is invalid from here on, so Location must have
  // been read already.
  stream.reset();
  // Verb and body are repeated unchanged, and the original deadline covers both sends. A second
  // 302 is not followed: it is returned as status with its own body.
  return SendHttpRequest(session, url, verb, contentType, HeadersForRedirect(from, url, extraHeaders), body, reply,
                         status, deadline);
}

std::unique_ptr<StubStream> SendGetRequestFollowingRedirect(HINTERNET session, Url& url,
                                                            const std::u16string& extraHeaders, DWORD& status,
                                                            HttpDeadline deadline) {
  std::unique_ptr<StubStream> stream = SendGetRequest(session, url, extraHeaders, status, deadline);
  // Any other status, errors included, comes back with its stream, so the caller has to look at
  // status before using the data.
  if (!stream || status != HTTP_STATUS_REDIRECT) return stream;
  HINTERNET request = nullptr;
  if (auto* raw = dynamic_cast<HInternetReadStream*>(stream.get())) request = raw->request();
  if (auto* gz = dynamic_cast<GZipReadStream*>(stream.get()))
    request = static_cast<HInternetReadStream*>(gz->delegate())->request();
  const Url from = ForceHttps(url);
  // Gives no stream if Location is missing or unusable; status still holds 302 and url is
  // unchanged then. The body of the redirect reply is never read.
  if (!ReadLocation(request, from, url)) return nullptr;
  stream.reset();
  return SendGetRequest(session, url, HeadersForRedirect(from, url, extraHeaders), status, deadline);
}

HRESULT ReadStreamAsText(IStream* stream, std::u16string& text) {
  if (!stream) return E_FAIL;
  std::string bytes;
  char chunk[8192];
  for (;;) {
    ULONG read = 0;
    // Any result other than S_OK, such as a passed deadline, discards what was read so far.
    if (stream->Read(chunk, sizeof chunk, &read) != S_OK) return E_FAIL;
    if (read == 0) break;
    // Tested before appending, so the collected text never exceeds the limit.
    if (bytes.size() + read > kMaxReplyTextBytes) return E_FAIL;
    bytes.append(chunk, std::min<ULONG>(read, sizeof chunk));
  }
  // Converted only once complete, since a UTF-8 sequence may be split between two chunks.
  text = FromUtf8(bytes);
  return S_OK;
}
