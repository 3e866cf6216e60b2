// The Internet client layer on libcurl. One request is one easy handle in its
// own multi handle, so the reply can be pulled piece by piece: HttpSendRequestW
// runs the transfer until the final reply's headers are in, InternetReadFile
// runs it on while the caller reads. The body is held back (transfer paused)
// once a megabyte waits unread, so a large reply never piles up in memory.
// A step of the transfer waits on the socket only when the step before it
// brought nothing: a paused transfer has no socket to wait on, and a wait
// there would only run out its time (a second per held-back megabyte).
#include "wininet.h"

#include "textconv.h"
#include "winsys.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Carries session, connection and request handles on libcurl and turns its callback-driven
// transfer into blocking calls. Each handle copies what it needs from its parent, while the
// session's settings and shared libcurl caches stay alive through a shared pointer. A send
// rebuilds the transfer and steps it through WaitForReply and Pump until OnHeader sees the end of
// the headers; reads step it further while OnBody fills a buffer. Handles must be opened in that
// order, and the reply can be queried or read only after a successful send.
constexpr size_t kHeldBackBytes = 1 << 20;
// Header lines beyond this number are dropped without failing the request, which bounds the memory
// a server can make a reply take.
constexpr size_t kMaxHeaderLines = 1000;
constexpr long kConnectTimeoutSeconds = 60;
constexpr long kStallSeconds = 120;
// The longest single wait on the socket; time-outs are looked at after it.
constexpr int kPollMilliseconds = 1000;

using Clock = std::chrono::steady_clock;

// Time-outs in milliseconds, set on any handle and taken over by the handles
// made from it. Receive: the longest wait for a byte of the reply.
struct Timeouts {
  DWORD connect = kConnectTimeoutSeconds * 1000;
  DWORD receive = kStallSeconds * 1000;
};

// ---------------------------------------------------------------- text
std::u16string FromPointer(LPCWSTR text, DWORD length = static_cast<DWORD>(-1)) {
  if (!text) return {};
  // A length of (DWORD)-1 asks for a terminated text. Any other length is taken literally,
  // embedded terminators included, so that many characters must be readable.
  if (length == static_cast<DWORD>(-1)) return std::u16string(text);
  return std::u16string(text, length);
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values, and a plain char above 127 can be negative, hence
  // the cast. Header names are compared through this function because their case carries no
  // meaning.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Removes blanks and line ends from both sides but keeps inner ones: for "  a b \r\n" b is 2 and e
// is 4, which leaves "a b". A text of blanks alone gives an empty string.
std::string Trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

// Header lines as the caller wrote them, CR LF or LF apart; lines without a
// name are dropped, and no line may carry a line break into the request.
std::vector<std::pair<std::string, std::string>> SplitHeaderLines(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // Each CR or LF ends a line, so CR LF yields an extra empty line that is dropped for want of a
  // colon. "A: 1\r\nB:2" gives the pairs A/1 and B/2. A name with a blank inside it is dropped
  // too.
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t colon = line.find(':');
    if (colon != std::string::npos && colon > 0) {
      std::string name = Trim(line.substr(0, colon));
      if (!name.empty() && name.find_first_of(" \t") == std::string::npos)
        out.emplace_back(name, Trim(line.substr(colon + 1)));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------- handles
enum class Kind { Session, Connection, Request };

// Common base of the three handle types. The registry stores pointers to it; kind tells Lookup
// which type it may cast to, and the virtual destructor lets InternetCloseHandle delete any of
// them.
struct InetHandle {
  explicit InetHandle(Kind k) : kind(k) {}
  virtual ~InetHandle() = default;
  Kind kind;
  Timeouts timeouts;
};

// Held by shared pointer from the session and from each connection and request made from it, so
// closing the session handle does not pull the share out from under a running request. Its address
// must not change, because libcurl keeps it as the user pointer of the lock callbacks.
struct SessionData {
  std::string agent;
  DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG;
  std::string proxy;
  std::string bypass;
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own enumeration.
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];

  ~SessionData() {
    // Runs in the destructor's body, while shareLocks still exists, since libcurl may call the
    // lock callbacks during cleanup.
    if (share) curl_share_cleanup(share);
  }
};

struct Session : InetHandle {
  Session() : InetHandle(Kind::Session), data(std::make_shared<SessionData>()) {}
  std::shared_ptr<SessionData> data;
};

struct Connection : InetHandle {
  Connection() : InetHandle(Kind::Connection) {}
  std::shared_ptr<SessionData> session;
  std::string host;
  INTERNET_PORT port = 0;
};

struct Request : InetHandle {
  Request() : InetHandle(Kind::Request) {}
  // The transfer goes before the members do, so the easy handle has let go of the share by the
  // time the session pointer is released.
  ~Request() override { DropTransfer(); }

  // The easy handle leaves the multi handle before either is cleaned up, and the lists are freed
  // last because libcurl holds them by pointer. The pointers are then nulled, so a second call
  // does nothing.
  void DropTransfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headerList) curl_slist_free_all(headerList);
    if (connectTo) curl_slist_free_all(connectTo);
    easy = nullptr;
    multi = nullptr;
    headerList = nullptr;
    connectTo = nullptr;
  }

  std::shared_ptr<SessionData> session;
  std::string host;
  INTERNET_PORT port = 0;
  std::string verb;
  std::string object;
  DWORD flags = 0;
  // Headers added by HttpAddRequestHeadersW. They stay for later sends, as do the proxy
  // credentials; the reply fields further down are reset by each send.
  std::vector<std::pair<std::string, std::string>> headers;
  std::u16string proxyUser;
  std::u16string proxyPassword;

  // The transfer of the latest send.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* connectTo = nullptr;
  // Set once HttpSendRequestW has a reply. The query and read calls refuse the handle while it is
  // false, so a failed second send also hides the earlier reply.
  bool sent = false;
  bool headersDone = false;
  bool finished = false;
  // Set by OnBody when it holds the transfer back and cleared by FillBody. While it is set, Pump
  // does not wait on the socket.
  bool paused = false;
  CURLcode result = CURLE_OK;
  DWORD status = 0;
  std::string statusText;
  std::vector<std::pair<std::string, std::string>> replyHeaders;
  std::string body;
  // Bytes before this offset were already handed to the caller; body.size() - bodyOffset is what
  // still waits. It does not pass the size of the body.
  size_t bodyOffset = 0;
  // Bytes of the reply (headers and body) taken in so far, and when the
  // last of them came: what a wait for the reply measures its progress by.
  unsigned long long received = 0;
  Clock::time_point lastReceived;
  // libcurl writes into this buffer directly, so it has to live as long as the easy handle, which
  // is why it is a member.
  char errorText[CURL_ERROR_SIZE] = {};
};

std::mutex g_handlesLock;
std::set<InetHandle*> g_handles;
std::mutex g_dialogLock;
InternetErrorDlgHandler g_dialog;

// The parameter type matters: a derived pointer is converted to InetHandle* before it becomes a
// void*, and the lookups cast back to exactly that type.
HINTERNET Register(InetHandle* handle) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  g_handles.insert(handle);
  return handle;
}

// Finds the handle by address in the registry and looks inside it only when it is there, so an
// unknown or closed handle gives ERROR_INVALID_HANDLE. The lock covers the lookup alone; a handle
// must not be closed while another call is still working with it.
template <typename T>
T* Lookup(HINTERNET handle, Kind kind) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  auto it = g_handles.find(static_cast<InetHandle*>(handle));
  if (it == g_handles.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((*it)->kind != kind) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return static_cast<T*>(*it);
}

// The static initialiser runs once, even with several threads arriving together. Calling this from
// InternetOpenW is enough, because the other handles can only be made from a session.
void EnsureCurl() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
}

// The access argument is ignored, so readers exclude each other as well as writers. ShareUnlock
// must release the mutex of the same data kind.
void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<SessionData*>(user)->shareLocks[data].lock();
}

void ShareUnlock(CURL*, curl_lock_data data, void* user) {
  static_cast<SessionData*>(user)->shareLocks[data].unlock();
}

// ---------------------------------------------------------------- transfer
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Request* r = static_cast<Request*>(user);
  size_t bytes = size * count;
  r->received += bytes;
  r->lastReceived = Clock::now();
  std::string line(data, bytes);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new reply begins (an interim 1xx reply came before it, or this is the
    // first): only the last one's headers count.
    r->replyHeaders.clear();
    r->status = 0;
    r->statusText.clear();
    size_t sp = line.find(' ');
    if (sp != std::string::npos) {
      // For "HTTP/1.1 302 Found" the first blank is at 8 and the second at 12, which gives status
      // 302 and the text "Found". Without a second blank the text stays empty.
      r->status = static_cast<DWORD>(std::strtoul(line.c_str() + sp + 1, nullptr, 10));
      size_t sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string::npos) r->statusText = Trim(line.substr(sp2 + 1));
    }
    return bytes;
  }
  std::string trimmed = Trim(line);
  if (trimmed.empty()) {
    // The blank line ends a header block. After an interim reply such as 100 it does not count, so
    // the wait goes on until the final reply's headers are complete.
    if (r->status >= 200) r->headersDone = true;
    return bytes;
  }
  size_t colon = trimmed.find(':');
  // Repeated names are kept as separate entries in the order they came; the index of
  // HttpQueryInfoW picks among them.
  if (colon != std::string::npos && r->replyHeaders.size() < kMaxHeaderLines)
    r->replyHeaders.emplace_back(Trim(trimmed.substr(0, colon)), Trim(trimmed.substr(colon + 1)));
  return bytes;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Request* r = static_cast<Request*>(user);
  size_t bytes = size * count;
  // Pausing refuses the whole piece, and libcurl delivers it again once the transfer resumes, so
  // it is neither stored nor counted here. The limit is tested before the append, so the buffer
  // can exceed a megabyte by one piece.
  if (r->body.size() - r->bodyOffset >= kHeldBackBytes) {
    r->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Space already read is given back once it makes up at least half of the buffer: with 1000 bytes
  // held and an offset of 600 the first 600 go. Erasing on each call would move the remaining
  // bytes again and again.
  if (r->bodyOffset > 0 && r->bodyOffset * 2 >= r->body.size()) {
    r->body.erase(0, r->bodyOffset);
    r->bodyOffset = 0;
  }
  r->body.append(data, bytes);
  r->headersDone = true;
  r->received += bytes;
  r->lastReceived = Clock::now();
  return bytes;
}

// Translates a libcurl result into the caller's error codes. It needs the easy handle still alive
// for certificate failures, so callers map the error before they drop the transfer.
DWORD MapCurlError(CURL* easy, CURLcode code, const char* errorText) {
  switch (code) {
    case CURLE_OK:
      return ERROR_SUCCESS;
    case CURLE_URL_MALFORMAT:
      return ERROR_INTERNET_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_INTERNET_TIMEOUT;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      // 9 and 10: not yet valid, expired; 62 and 64: host name or address
      // mismatch. A name refused by libcurl's own check leaves a chain result
      // that says nothing (0 or 1); its message names the mismatch.
      if (verify == 9 || verify == 10) return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
      if (verify == 62 || verify == 64) return ERROR_INTERNET_SEC_CERT_CN_INVALID;
      // Reached when the chain result says nothing; the words libcurl put in the error buffer are
      // then the one sign that the name was wrong.
      if (verify <= 1 && errorText && std::strstr(errorText, "match")) return ERROR_INTERNET_SEC_CERT_CN_INVALID;
      return ERROR_INTERNET_INVALID_CA;
    }
    case CURLE_SSL_CACERT_BADFILE:
      return ERROR_INTERNET_INVALID_CA;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
      return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_WEIRD_SERVER_REPLY:
      return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

// Runs the transfer one step: what is ready is done; only when that brought
// nothing (and the transfer is not held back) does it wait for the socket,
// at most waitMs.
void Pump(Request* r, int waitMs) {
  // Remembered so that progress made by this step can be seen afterwards; both callbacks add to
  // the count.
  const unsigned long long before = r->received;
  int running = 0;
  CURLMcode mc = curl_multi_perform(r->multi, &running);
  // A failure of the multi handle itself brings no message for the request, so the end is recorded
  // here and reaches the caller as a connection reset.
  if (mc != CURLM_OK) {
    r->finished = true;
    r->result = CURLE_RECV_ERROR;
    return;
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(r->multi, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      r->finished = true;
      r->result = msg->data.result;
    }
  }
  // Nothing is running and no message came: the transfer is marked as ended all the same, or
  // WaitForReply would keep stepping it until the time-out.
  if (!r->finished && running == 0) {
    r->finished = true;
  }
  // After progress it returns at once, so that the caller's condition is tested before any
  // waiting.
  if (r->finished || r->paused || r->received != before) return;
  curl_multi_poll(r->multi, nullptr, 0, std::max(waitMs, 1), nullptr);
}

// One wait for the reply: steps the transfer until done() holds or the
// transfer ends; with no byte for the receive time-out it ends the transfer
// as timed out.
template <typename Done>
void WaitForReply(Request* r, Done done) {
  // 0 sets no limit of its own (libcurl's stall limit still holds).
  const auto limit = r->timeouts.receive ? std::chrono::milliseconds(r->timeouts.receive)
                                         : std::chrono::milliseconds(kStallSeconds * 1000);
  // A receive time-out of 0 was replaced by 120000 ms above. Because start is taken on each call,
  // the time a caller spends between two reads does not count against the server.
  const Clock::time_point start = Clock::now();
  while (!done() && !r->finished) {
    // With a limit of 5000 ms, a last byte 2000 ms after start and 3000 ms gone, 4000 ms are left
    // and the next poll waits at most 1000. Before any byte arrives start is the reference, so
    // connecting and sending use up the same allowance.
    const Clock::time_point since = std::max(start, r->lastReceived);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(since + limit - Clock::now());
    if (left.count() <= 0) {
      // Recorded like libcurl's own time-out, so MapCurlError turns both into
      // ERROR_INTERNET_TIMEOUT.
      r->finished = true;
      r->result = CURLE_OPERATION_TIMEDOUT;
      std::snprintf(r->errorText, sizeof r->errorText, "no reply for %lld ms",
                    static_cast<long long>(limit.count()));
      return;
    }
    Pump(r, static_cast<int>(std::min<long long>(left.count(), kPollMilliseconds)));
  }
}

// Rebuilds the list from the environment on each send. Blanks around an entry are trimmed and
// empty entries, as from a trailing ';', are skipped.
void AppendConnectTo(Request* r) {
  const char* value = std::getenv("PAIRWELL_INET_CONNECT_TO");
  if (!value || !*value) return;
  std::string text(value);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    std::string entry = Trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!entry.empty()) r->connectTo = curl_slist_append(r->connectTo, entry.c_str());
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// Prepares a new transfer from the request's stored settings without running it; the bytes move in
// WaitForReply. Added headers and proxy credentials are kept, so a send repeated after a 407
// carries the credentials set meanwhile. On failure it sets the last error, and what it had
// allocated stays with the request for DropTransfer.
bool StartTransfer(Request* r, const std::string& extraHeaders, const void* body, DWORD bodyLength) {
  r->DropTransfer();
  r->sent = false;
  r->headersDone = false;
  r->finished = false;
  r->paused = false;
  r->result = CURLE_OK;
  r->status = 0;
  r->statusText.clear();
  r->replyHeaders.clear();
  r->body.clear();
  r->bodyOffset = 0;
  r->received = 0;
  // The clock's epoch lies before any start, so until the first byte WaitForReply counts from its
  // own start.
  r->lastReceived = Clock::time_point();

  r->multi = curl_multi_init();
  r->easy = curl_easy_init();
  if (!r->multi || !r->easy) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  CURL* e = r->easy;
  bool secure = (r->flags & INTERNET_FLAG_SECURE) != 0;
  std::string host = r->host;
  // A colon in the host can only belong to an IPv6 address here, which a URL needs in brackets to
  // tell it from the port.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  INTERNET_PORT port = r->port;
  // Port 0 means the scheme's default: 443 for a secure request, 80 otherwise. An object of
  // "a?b=1" likewise becomes "/a?b=1" below.
  if (port == INTERNET_INVALID_PORT_NUMBER) port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  std::string object = r->object.empty() ? "/" : r->object;
  if (object.front() != '/') object = "/" + object;
  std::string url = std::string(secure ? "https://" : "http://") + host + ":" + std::to_string(port) + object;

  r->errorText[0] = '\0';
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r->errorText);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which would not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* bundle = std::getenv("PAIRWELL_CA_BUNDLE"); bundle && *bundle) {
    // Both settings are needed: one covers the server's certificate, the other that of a proxy
    // reached over TLS.
    curl_easy_setopt(e, CURLOPT_CAINFO, bundle);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, bundle);
  }
  // 0 leaves the default.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(r->timeouts.connect ? r->timeouts.connect : kConnectTimeoutSeconds * 1000));
  // libcurl ends the transfer itself when it runs below 1 byte per second for 120 seconds,
  // whatever the request's receive time-out says.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, r);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, r);
  // Keeps the proxy's answer to CONNECT away from OnHeader. Its status 200 would otherwise pass
  // for the server's reply and end the wait too early.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (r->session->share) curl_easy_setopt(e, CURLOPT_SHARE, r->session->share);
  if (!r->session->agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, r->session->agent.c_str());

  switch (r->session->accessType) {
    case INTERNET_OPEN_TYPE_DIRECT:
      // An empty proxy name switches proxies off even when the environment names one; leaving the
      // option unset would not.
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      break;
    case INTERNET_OPEN_TYPE_PROXY:
      curl_easy_setopt(e, CURLOPT_PROXY, r->session->proxy.c_str());
      if (!r->session->bypass.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, r->session->bypass.c_str());
      break;
    default:
      // The preconfigured proxy: libcurl reads the usual proxy variables.
      break;
  }
  if (!r->proxyUser.empty() || !r->proxyPassword.empty()) {
    std::string user = Platform::Utf16ToUtf8(r->proxyUser);
    std::string password = Platform::Utf16ToUtf8(r->proxyPassword);
    // libcurl copies these texts, so the local strings may go. Setting name and password
    // separately also lets the name contain a colon.
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, password.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
  }
  AppendConnectTo(r);
  if (r->connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, r->connectTo);

  // Request headers: the added ones, then the ones given with this send
  // (which replace an added one of the same name).
  std::vector<std::pair<std::string, std::string>> all = r->headers;
  for (auto& h : SplitHeaderLines(extraHeaders)) {
    auto same = [&](const std::pair<std::string, std::string>& o) { return Lower(o.first) == Lower(h.first); };
    // The comparison ignores case: an added "Accept: a" and a sent "accept: b" leave just the
    // latter. The same holds inside the sent text, where a later line replaces an earlier one of
    // its name.
    all.erase(std::remove_if(all.begin(), all.end(), same), all.end());
    all.push_back(h);
  }
  bool hasContentType = false;
  for (auto& h : all) {
    if (Lower(h.first) == "content-type") hasContentType = true;
    // In libcurl's header list "Name:" without a value removes a header, while "Name;" sends it
    // empty. A header the caller left empty therefore needs the semicolon.
    std::string line = h.first + (h.second.empty() ? ";" : ": " + h.second);
    r->headerList = curl_slist_append(r->headerList, line.c_str());
  }
  // Only what the caller asked for goes out: no Expect, no guessed type.
  r->headerList = curl_slist_append(r->headerList, "Expect:");
  // libcurl adds a form content type to a body by itself; this entry takes it out when the caller
  // gave none.
  if (!hasContentType) r->headerList = curl_slist_append(r->headerList, "Content-Type:");
  if (r->flags & INTERNET_FLAG_PRAGMA_NOCACHE) {
    bool has = std::any_of(all.begin(), all.end(), [](auto& h) { return Lower(h.first) == "pragma"; });
    if (!has) r->headerList = curl_slist_append(r->headerList, "Pragma: no-cache");
  }
  // The list is held by pointer and not copied, so it has to stay in the request until
  // DropTransfer frees it.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, r->headerList);

  std::string verb = r->verb.empty() ? "GET" : r->verb;
  if (verb == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (verb == "GET" && bodyLength == 0) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (bodyLength > 0 || verb == "POST" || verb == "PUT") {
      // The size must be set before the copy, because libcurl uses it to know how much to copy;
      // otherwise a body with a zero byte would be cut there. The copy lets the caller reuse its
      // buffer after the send.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, bodyLength ? static_cast<const char*>(body) : "");
    }
    // Body options turn the transfer into a POST, so other verbs are written over it. A PUT with
    // 10 bytes goes out as PUT with that body, and a DELETE without one sets nothing but the verb.
    if (verb != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }

  if (curl_multi_add_handle(r->multi, e) != CURLM_OK) {
    SetLastError(ERROR_INTERNET_INTERNAL_ERROR);
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- API
HINTERNET InternetOpenW(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass, DWORD) {
  EnsureCurl();
  // Arguments are checked before anything is allocated, so the refusals have nothing to release.
  if (accessType != INTERNET_OPEN_TYPE_PRECONFIG && accessType != INTERNET_OPEN_TYPE_DIRECT &&
      accessType != INTERNET_OPEN_TYPE_PROXY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (accessType == INTERNET_OPEN_TYPE_PROXY && (!proxy || !*proxy)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new Session();
  s->data->agent = Platform::Utf16ToUtf8(FromPointer(agent));
  s->data->accessType = accessType;
  s->data->proxy = Platform::Utf16ToUtf8(FromPointer(proxy));
  s->data->bypass = Platform::Utf16ToUtf8(FromPointer(proxyBypass));
  // Connections and TLS sessions are kept between the session's requests.
  s->data->share = curl_share_init();
  if (s->data->share) {
    curl_share_setopt(s->data->share, CURLSHOPT_LOCKFUNC, ShareLock);
    curl_share_setopt(s->data->share, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
    // The lock callbacks and their user pointer are in place before any request can use the share.
    curl_share_setopt(s->data->share, CURLSHOPT_USERDATA, s->data.get());
    curl_share_setopt(s->data->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s->data->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(s->data->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  return Register(s);
}

HINTERNET InternetConnectW(HINTERNET session, LPCWSTR serverName, INTERNET_PORT serverPort, LPCWSTR, LPCWSTR,
                           DWORD service, DWORD, DWORD_PTR) {
  Session* s = Lookup<Session>(session, Kind::Session);
  if (!s) return nullptr;
  if (service != INTERNET_SERVICE_HTTP) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  std::string host = Platform::Utf16ToUtf8(FromPointer(serverName));
  // A host name never holds blanks, slashes or control characters; refusing
  // them keeps the name from reshaping the URL built from it.
  if (host.empty() || host.find_first_of(" \t\r\n/\\?#@") != std::string::npos) {
    SetLastError(ERROR_INTERNET_INVALID_URL);
    return nullptr;
  }
  auto* c = new Connection();
  // Copied by value: a time-out changed on the session later does not reach connections that
  // already exist, and the same goes for requests made from a connection.
  c->timeouts = s->timeouts;
  c->session = s->data;
  c->host = host;
  // A port of 0 is kept as it is, since whether 80 or 443 is meant depends on the request's secure
  // flag, known only later.
  c->port = serverPort;
  return Register(c);
}

HINTERNET HttpOpenRequestW(HINTERNET connect, LPCWSTR verb, LPCWSTR objectName, LPCWSTR, LPCWSTR, LPCWSTR*,
                           DWORD flags, DWORD_PTR) {
  Connection* c = Lookup<Connection>(connect, Kind::Connection);
  if (!c) return nullptr;
  std::string v = Platform::Utf16ToUtf8(FromPointer(verb));
  std::string object = Platform::Utf16ToUtf8(FromPointer(objectName));
  // A blank or line break in either text would split the request line, so the caller has to pass
  // the path already encoded.
  if (v.find_first_of(" \t\r\n") != std::string::npos ||
      object.find_first_of(" \t\r\n") != std::string::npos) {
    SetLastError(ERROR_INTERNET_INVALID_URL);
    return nullptr;
  }
  auto* r = new Request();
  r->timeouts = c->timeouts;
  r->session = c->session;
  r->host = c->host;
  r->port = c->port;
  r->verb = v.empty() ? "GET" : v;
  r->object = object;
  r->flags = flags;
  return Register(r);
}

BOOL HttpAddRequestHeadersW(HINTERNET request, LPCWSTR headers, DWORD headersLength, DWORD modifiers) {
  Request* r = Lookup<Request>(request, Kind::Request);
  if (!r) return FALSE;
  if (!headers) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto lines = SplitHeaderLines(Platform::Utf16ToUtf8(FromPointer(headers, headersLength)));
  if (lines.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Lines are applied one by one. When a later line is refused, the earlier ones of the same call
  // remain added.
  for (auto& line : lines) {
    auto same = [&](const std::pair<std::string, std::string>& o) { return Lower(o.first) == Lower(line.first); };
    bool present = std::any_of(r->headers.begin(), r->headers.end(), same);
    if ((modifiers & HTTP_ADDREQ_FLAG_ADD_IF_NEW) && present) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // With REPLACE and ADD together the header is set whether or not it was there. REPLACE alone
    // demands an existing one, and without REPLACE a further header of the same name is appended.
    if (modifiers & HTTP_ADDREQ_FLAG_REPLACE) {
      r->headers.erase(std::remove_if(r->headers.begin(), r->headers.end(), same), r->headers.end());
      if (!(modifiers & HTTP_ADDREQ_FLAG_ADD) && !present) {
        SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return FALSE;
      }
    }
    r->headers.push_back(line);
  }
  return TRUE;
}

BOOL HttpSendRequestW(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                      DWORD optionalLength) {
  Request* r = Lookup<Request>(request, Kind::Request);
  if (!r) return FALSE;
  if (optionalLength > 0 && !optional) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string extra = headers ? Platform::Utf16ToUtf8(FromPointer(headers, headersLength)) : std::string();
  if (!StartTransfer(r, extra, optional, optionalLength)) return FALSE;
  // Returns with the headers in or the transfer over, so once headersDone has been ruled out the
  // transfer has finished.
  WaitForReply(r, [r] { return r->headersDone; });
  if (r->headersDone) {
    r->sent = true;
    return TRUE;
  }
  // A proxy that refuses the tunnel without credentials answers like a
  // server would: status 407, no body.
  long connectCode = 0;
  curl_easy_getinfo(r->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode == HTTP_STATUS_PROXY_AUTH_REQ) {
    r->status = HTTP_STATUS_PROXY_AUTH_REQ;
    r->statusText = "Proxy Authentication Required";
    r->replyHeaders.clear();
    // The failed tunnel left an error in result. Clearing it makes a following InternetReadFile
    // report the end of an empty body instead of that error.
    r->result = CURLE_OK;
    r->sent = true;
    r->headersDone = true;
    return TRUE;
  }
  // A transfer that ended without an error and without headers counts as an empty answer, which
  // maps to ERROR_INTERNET_CONNECTION_ABORTED.
  DWORD error = MapCurlError(r->easy, r->result == CURLE_OK ? CURLE_GOT_NOTHING : r->result, r->errorText);
  r->DropTransfer();
  SetLastError(error);
  return FALSE;
}

BOOL HttpQueryInfoW(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD index) {
  Request* r = Lookup<Request>(request, Kind::Request);
  if (!r) return FALSE;
  if (!bufferLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!r->sent) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  DWORD level = infoLevel & 0xFFFF;
  bool number = (infoLevel & HTTP_QUERY_FLAG_NUMBER) != 0;
  std::string value;
  bool found = false;
  auto header = [&](const std::string& name) {
    // The index counts headers of the same name from 0. With two matching headers and *index = 1
    // the second is returned; without an index it is the first.
    DWORD wanted = index ? *index : 0;
    DWORD seen = 0;
    for (auto& h : r->replyHeaders) {
      if (Lower(h.first) != Lower(name)) continue;
      if (seen++ == wanted) {
        value = h.second;
        found = true;
        return;
      }
    }
  };
  switch (level) {
    case HTTP_QUERY_STATUS_CODE:
      value = std::to_string(r->status);
      found = true;
      break;
    case HTTP_QUERY_STATUS_TEXT:
      value = r->statusText;
      found = true;
      break;
    case HTTP_QUERY_RAW_HEADERS_CRLF:
      // The status line is put together again from the stored parts, so it reads HTTP/1.1
      // whichever version the server spoke.
      value = "HTTP/1.1 " + std::to_string(r->status) + " " + r->statusText + "\r\n";
      for (auto& h : r->replyHeaders) value += h.first + ": " + h.second + "\r\n";
      value += "\r\n";
      found = true;
      break;
    case HTTP_QUERY_CONTENT_TYPE:
      header("Content-Type");
      break;
    case HTTP_QUERY_CONTENT_LENGTH:
      header("Content-Length");
      break;
    case HTTP_QUERY_CONTENT_ENCODING:
      header("Content-Encoding");
      break;
    case HTTP_QUERY_LOCATION:
      header("Location");
      break;
    case HTTP_QUERY_CUSTOM:
      if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      {
        // The buffer brings the header name in and takes the value out. The name ends at its
        // terminator or at the buffer's length in bytes, whichever comes first.
        const WCHAR* name = static_cast<const WCHAR*>(buffer);
        size_t n = 0;
        while (n * sizeof(WCHAR) < *bufferLength && name[n]) ++n;
        header(Platform::Utf16ToUtf8(name, n));
      }
      break;
    default:
      SetLastError(ERROR_INTERNET_INVALID_OPTION);
      return FALSE;
  }
  if (!found) {
    SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
    return FALSE;
  }
  if (number) {
    if (*bufferLength < sizeof(DWORD) || !buffer) {
      *bufferLength = sizeof(DWORD);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    char* end = nullptr;
    unsigned long n = std::strtoul(value.c_str(), &end, 10);
    // A value that does not start with a number, such as a content type, is refused here rather
    // than returned as 0.
    if (value.empty() || end == value.c_str()) {
      SetLastError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
      return FALSE;
    }
    DWORD d = static_cast<DWORD>(n);
    std::memcpy(buffer, &d, sizeof d);
    *bufferLength = sizeof d;
  } else {
    std::u16string wide = Platform::Utf8ToUtf16(value);
    // For the text "OK" 6 bytes are needed with the terminator, while a successful call reports 4.
    DWORD needed = static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR));
    if (!buffer || *bufferLength < needed) {
      *bufferLength = needed;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(buffer, wide.c_str(), needed);
    *bufferLength = needed - sizeof(WCHAR);
  }
  // Reached only on success, so a call that failed for a small buffer can be repeated with the
  // same index. For header queries the index then points at the next match, and a loop ends with
  // ERROR_HTTP_HEADER_NOT_FOUND.
  if (index && level != HTTP_QUERY_STATUS_CODE && level != HTTP_QUERY_STATUS_TEXT &&
      level != HTTP_QUERY_RAW_HEADERS_CRLF)
    ++*index;
  return TRUE;
}

namespace {
// Fills the held body until bytes wait or the transfer ends.
void FillBody(Request* r) {
  // The condition does more than test: with nothing left to read it resumes a paused transfer.
  // Resuming may call OnBody at once, which is why the buffer is looked at again afterwards.
  WaitForReply(r, [r] {
    if (r->body.size() > r->bodyOffset) return true;
    if (r->paused) {
      // Taking the transfer up again hands over what libcurl held back.
      r->paused = false;
      curl_easy_pause(r->easy, CURLPAUSE_CONT);
    }
    return r->body.size() > r->bodyOffset;
  });
}
}  // namespace

BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead) {
  Request* r = Lookup<Request>(file, Kind::Request);
  if (!r) return FALSE;
  if (!bytesRead || (!buffer && bytesToRead > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *bytesRead = 0;
  if (!r->sent) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  if (bytesToRead == 0) return TRUE;
  if (r->easy) FillBody(r);
  size_t waiting = r->body.size() - r->bodyOffset;
  // Bytes already held are delivered before an error is reported, so a connection lost halfway
  // still yields what arrived, and the failure shows on the read after it.
  if (waiting == 0) {
    if (r->easy && r->result != CURLE_OK) {
      SetLastError(MapCurlError(r->easy, r->result, r->errorText));
      return FALSE;
    }
    return TRUE;
  }
  // With 6 bytes waiting and 100 asked for, 6 are returned without waiting for more. Callers have
  // to repeat the call until it returns 0 bytes.
  DWORD n = static_cast<DWORD>(std::min<size_t>(waiting, bytesToRead));
  std::memcpy(buffer, r->body.data() + r->bodyOffset, n);
  r->bodyOffset += n;
  *bytesRead = n;
  return TRUE;
}

BOOL InternetQueryDataAvailable(HINTERNET file, LPDWORD bytesAvailable, DWORD, DWORD_PTR) {
  Request* r = Lookup<Request>(file, Kind::Request);
  if (!r) return FALSE;
  if (!bytesAvailable) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!r->sent) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  // Waits like a read does but leaves the offset alone, so the bytes counted here are still there
  // for InternetReadFile. Zero with TRUE marks the end of the body.
  if (r->easy) FillBody(r);
  size_t waiting = r->body.size() - r->bodyOffset;
  if (waiting == 0 && r->easy && r->result != CURLE_OK) {
    SetLastError(MapCurlError(r->easy, r->result, r->errorText));
    return FALSE;
  }
  *bytesAvailable = static_cast<DWORD>(std::min<size_t>(waiting, 0xFFFFFFFFu));
  return TRUE;
}

namespace {
// Like Lookup but without the kind check, for the time-out options, which each kind of handle
// carries.
InetHandle* LookupAny(HINTERNET handle) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  auto it = g_handles.find(static_cast<InetHandle*>(handle));
  if (it == g_handles.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return *it;
}

// Every option other than the connect time-out selects the receive one, so callers have to check
// the option first.
DWORD* TimeoutOf(InetHandle* h, DWORD option) {
  return option == INTERNET_OPTION_CONNECT_TIMEOUT ? &h->timeouts.connect : &h->timeouts.receive;
}
}  // namespace

BOOL InternetSetOptionW(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
  if (option == INTERNET_OPTION_CONNECT_TIMEOUT || option == INTERNET_OPTION_RECEIVE_TIMEOUT) {
    InetHandle* h = LookupAny(handle);
    if (!h) return FALSE;
    if (!buffer || bufferLength < sizeof(DWORD)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // A receive time-out is picked up by the request's next wait, a connect time-out by its next
    // send, when the option is handed to libcurl.
    std::memcpy(TimeoutOf(h, option), buffer, sizeof(DWORD));
    return TRUE;
  }
  if (option != INTERNET_OPTION_PROXY_USERNAME && option != INTERNET_OPTION_PROXY_PASSWORD) {
    SetLastError(ERROR_INTERNET_INVALID_OPTION);
    return FALSE;
  }
  Request* r = Lookup<Request>(handle, Kind::Request);
  if (!r) return FALSE;
  const WCHAR* text = static_cast<const WCHAR*>(buffer);
  // A null buffer clears the value. Given 5 characters "bob", a terminator and one more, the cut
  // below leaves "bob".
  std::u16string value = text ? (bufferLength ? std::u16string(text, bufferLength) : std::u16string(text))
                              : std::u16string();
  // A text given with its length may still end early at a terminator.
  value = value.substr(0, value.find(u'\0'));
  (option == INTERNET_OPTION_PROXY_USERNAME ? r->proxyUser : r->proxyPassword) = value;
  return TRUE;
}

BOOL InternetQueryOptionW(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD bufferLength) {
  if (option == INTERNET_OPTION_CONNECT_TIMEOUT || option == INTERNET_OPTION_RECEIVE_TIMEOUT) {
    InetHandle* h = LookupAny(handle);
    if (!h) return FALSE;
    if (!bufferLength) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (!buffer || *bufferLength < sizeof(DWORD)) {
      *bufferLength = sizeof(DWORD);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(buffer, TimeoutOf(h, option), sizeof(DWORD));
    *bufferLength = sizeof(DWORD);
    return TRUE;
  }
  if (option != INTERNET_OPTION_PROXY_USERNAME && option != INTERNET_OPTION_PROXY_PASSWORD) {
    SetLastError(ERROR_INTERNET_INVALID_OPTION);
    return FALSE;
  }
  Request* r = Lookup<Request>(handle, Kind::Request);
  if (!r) return FALSE;
  if (!bufferLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::u16string& value = option == INTERNET_OPTION_PROXY_USERNAME ? r->proxyUser : r->proxyPassword;
  // The name "bob" needs (3 + 1) * 2 = 8 bytes, and 6 are reported once it has been copied.
  DWORD needed = static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR));
  if (!buffer || *bufferLength < needed) {
    *bufferLength = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, value.c_str(), needed);
  *bufferLength = needed - sizeof(WCHAR);
  return TRUE;
}

// Taking the handle out of the registry under the lock means only one of two closing calls can
// find it. Deletion follows outside the lock, so that ending a transfer does not hold up lookups
// of other handles. Connections and requests made from it stay open and need closing themselves.
BOOL InternetCloseHandle(HINTERNET handle) {
  InetHandle* h = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_handlesLock);
    auto it = g_handles.find(static_cast<InetHandle*>(handle));
    if (it == g_handles.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    h = *it;
    g_handles.erase(it);
  }
  delete h;
  return TRUE;
}

DWORD InternetErrorDlg(HWND parent, HINTERNET request, DWORD error, DWORD flags, LPVOID*) {
  InternetErrorDlgHandler handler;
  {
    std::lock_guard<std::mutex> lock(g_dialogLock);
    // The handler is copied and called after the lock is released. It can run for as long as a
    // dialog stays open, and it may install another handler without blocking on this mutex.
    handler = g_dialog;
  }
  if (!handler) return ERROR_CANCELLED;
  return handler(parent, request, error, flags);
}

InternetErrorDlgHandler SetInternetErrorDlgHandler(InternetErrorDlgHandler handler) {
  std::lock_guard<std::mutex> lock(g_dialogLock);
  // The previous handler is returned so that a caller can put it back; passing an empty one
  // restores the cancelled answer.
  InternetErrorDlgHandler previous = std::move(g_dialog);
  g_dialog = std::move(handler);
  return previous;
}
