// Sends the add-in's HTTP requests: always over TLS to port 443, one request
// at a time, the reply read whole as text or handed back as a byte stream
// (decoded from gzip when the server sent it so). Proxy credentials come
// from the key store or the credentials dialog; one redirect is followed by
// hand where asked.
#pragma once

#include "Streams.h"
#include "wininet.h"

#include <functional>
#include <memory>
#include <string>

// A parsed URL: scheme, host, port, path and the extra information (query
// and fragment, with their "?" and "#").
struct Url {
  std::u16string scheme;
  std::u16string host;
  INTERNET_PORT port = 0;
  std::u16string path;
  std::u16string extra;

  // Absolute URLs only ("scheme://host[:port][/path][?query][#fragment]");
  // false for anything else, with the URL unchanged.
  static bool Parse(const std::u16string& text, Url& url);
};

// The text form, built without escaping or unescaping; the port is written
// when it is not the scheme's default.
std::u16string UrlToString(const Url& url);
// The text form for log lines: query values (session ids, tokens) are
// replaced by "..." and the fragment is left out; names stay readable.
std::u16string UrlForLog(const Url& url);
// A copy with scheme https and port 443.
Url ForceHttps(const Url& url);
// The URL's text, then "?" (no "?" yet) or "&", name, "=", value, parsed again.
// Neither name nor value is escaped.
Url AppendQueryParameter(const Url& url, const std::u16string& name, const std::u16string& value);

// The process-wide key store as the sender sees it: the proxy credentials
// are read from it and the accepted ones written back. The environment
// installs it; without one nothing is cached.
struct HttpCredentialStore {
  std::function<std::u16string(const std::string& key)> get;
  std::function<void(const std::string& key, const std::u16string& value)> set;
};
void SetHttpCredentialStore(HttpCredentialStore store);

extern const char* const kProxyUserNameKey;  // "INTERNET_OPTION_PROXY_USERNAME"
extern const char* const kProxyPasswordKey;  // "INTERNET_OPTION_PROXY_PASSWORD"

// Every send takes a deadline (none by default): the request is sent, its
// reply awaited and (through the reply stream) read only until then. A
// request that cannot start before it fails at once; a wait is cut at it,
// and the reply stream's reads then fail with kStreamTimedOut.

// true when a reply was read; status is the server's.
bool SendHttpRequest(HINTERNET session, const Url& url, const std::u16string& verb,
                     const std::u16string& contentType, const std::u16string& extraHeaders,
                     const std::u16string& body, std::u16string& reply, DWORD& status,
                     HttpDeadline deadline = kNoDeadline);
// Content type "application/atom+xml"; on status 302 the URL becomes the
// redirect target and the request is sent once more.
bool SendHttpRequestFollowingRedirect(HINTERNET session, Url& url, const std::u16string& verb,
                                      const std::u16string& extraHeaders, const std::u16string& body,
                                      std::u16string& reply, DWORD& status, HttpDeadline deadline = kNoDeadline);
// The reply stream (owned by the caller) or none.
std::unique_ptr<StubStream> SendGetRequest(HINTERNET session, const Url& url, const std::u16string& extraHeaders,
                                           DWORD& status, HttpDeadline deadline = kNoDeadline);
std::unique_ptr<StubStream> SendGetRequestFollowingRedirect(HINTERNET session, Url& url,
                                                            const std::u16string& extraHeaders, DWORD& status,
                                                            HttpDeadline deadline = kNoDeadline);
// Reads the stream to its end and converts the bytes from UTF-8. E_FAIL when
// there is no stream or a read fails (text unchanged then).
HRESULT ReadStreamAsText(IStream* stream, std::u16string& text);
