// The Internet client layer: sessions, connections and HTTP requests in the
// shape their callers know, carried by libcurl.
//
// What holds here:
// - TLS certificates and host names are always verified. The trusted roots
//   are the system's, or the PEM bundle named by PAIRWELL_CA_BUNDLE (tests
//   trust their own authority that way). Nothing turns verification off.
// - Redirects are never followed: the caller reads the status and Location.
// - Reply bodies come as the server sent them: no content decoding.
// - Proxy credentials go through InternetSetOptionW on the request; the
//   credentials dialog is a seam (SetInternetErrorDlgHandler) whose default
//   answer, with nobody to ask, is "cancelled".
// - PAIRWELL_INET_CONNECT_TO ("host:port:address:port", several separated by
//   ';') reroutes connections as a hosts file would; the certificate is still
//   checked against the host name asked for.
// Failures set GetLastError to a system code or an ERROR_INTERNET_* code.
#pragma once

#include "wintypes.h"

#include <functional>

typedef void* HINTERNET;
typedef HINTERNET* LPHINTERNET;
typedef WORD INTERNET_PORT;

#define INTERNET_INVALID_PORT_NUMBER 0
#define INTERNET_DEFAULT_HTTP_PORT 80
#define INTERNET_DEFAULT_HTTPS_PORT 443

// InternetOpenW access types.
#define INTERNET_OPEN_TYPE_PRECONFIG 0
#define INTERNET_OPEN_TYPE_DIRECT 1
#define INTERNET_OPEN_TYPE_PROXY 3

#define INTERNET_SERVICE_HTTP 3

// Request flags.
#define INTERNET_FLAG_RELOAD 0x80000000
#define INTERNET_FLAG_NO_CACHE_WRITE 0x04000000
#define INTERNET_FLAG_SECURE 0x00800000
#define INTERNET_FLAG_KEEP_CONNECTION 0x00400000
#define INTERNET_FLAG_NO_AUTO_REDIRECT 0x00200000
#define INTERNET_FLAG_NO_COOKIES 0x00080000
#define INTERNET_FLAG_PRAGMA_NOCACHE 0x00000100

// HttpAddRequestHeadersW modifiers.
#define HTTP_ADDREQ_FLAG_ADD_IF_NEW 0x10000000
#define HTTP_ADDREQ_FLAG_ADD 0x20000000
#define HTTP_ADDREQ_FLAG_REPLACE 0x80000000

// HttpQueryInfoW levels and modifiers.
#define HTTP_QUERY_CONTENT_TYPE 1
#define HTTP_QUERY_CONTENT_LENGTH 5
#define HTTP_QUERY_STATUS_CODE 19
#define HTTP_QUERY_STATUS_TEXT 20
#define HTTP_QUERY_RAW_HEADERS_CRLF 22
#define HTTP_QUERY_CONTENT_ENCODING 29
#define HTTP_QUERY_LOCATION 33
#define HTTP_QUERY_CUSTOM 65535
#define HTTP_QUERY_FLAG_NUMBER 0x20000000

#define HTTP_STATUS_OK 200
#define HTTP_STATUS_CREATED 201
#define HTTP_STATUS_REDIRECT 302
#define HTTP_STATUS_DENIED 401
#define HTTP_STATUS_PROXY_AUTH_REQ 407
#define HTTP_STATUS_CONFLICT 409

// Options.
#define INTERNET_OPTION_CONNECT_TIMEOUT 2
#define INTERNET_OPTION_RECEIVE_TIMEOUT 6
#define INTERNET_OPTION_PROXY_USERNAME 43
#define INTERNET_OPTION_PROXY_PASSWORD 44

// Credentials dialog.
#define FLAGS_ERROR_UI_FILTER_FOR_ERRORS 0x01
#define FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS 0x02
#define FLAGS_ERROR_UI_FLAGS_GENERATE_DATA 0x04
#define FLAGS_ERROR_UI_FLAGS_NO_UI 0x08

// Error codes.
#define ERROR_INTERNET_OUT_OF_HANDLES 12001L
#define ERROR_INTERNET_TIMEOUT 12002L
#define ERROR_INTERNET_INTERNAL_ERROR 12004L
#define ERROR_INTERNET_INVALID_URL 12005L
#define ERROR_INTERNET_NAME_NOT_RESOLVED 12007L
#define ERROR_INTERNET_INVALID_OPTION 12009L
#define ERROR_INTERNET_INCORRECT_PASSWORD 12014L
#define ERROR_INTERNET_INCORRECT_HANDLE_TYPE 12018L
#define ERROR_INTERNET_INCORRECT_HANDLE_STATE 12019L
#define ERROR_INTERNET_CANNOT_CONNECT 12029L
#define ERROR_INTERNET_CONNECTION_ABORTED 12030L
#define ERROR_INTERNET_CONNECTION_RESET 12031L
#define ERROR_INTERNET_FORCE_RETRY 12032L
#define ERROR_INTERNET_SEC_CERT_DATE_INVALID 12037L
#define ERROR_INTERNET_SEC_CERT_CN_INVALID 12038L
#define ERROR_INTERNET_INVALID_CA 12045L
#define ERROR_INTERNET_SECURITY_CHANNEL_ERROR 12157L
#define ERROR_HTTP_HEADER_NOT_FOUND 12150L
#define ERROR_HTTP_INVALID_SERVER_RESPONSE 12152L
#define ERROR_INTERNET_SEC_CERT_ERRORS 12055L

HINTERNET InternetOpenW(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass, DWORD flags);
HINTERNET InternetConnectW(HINTERNET session, LPCWSTR serverName, INTERNET_PORT serverPort, LPCWSTR userName,
                           LPCWSTR password, DWORD service, DWORD flags, DWORD_PTR context);
// objectName is the path with its query; no verb means "GET". acceptTypes is
// a null-terminated array or none.
HINTERNET HttpOpenRequestW(HINTERNET connect, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version, LPCWSTR referrer,
                           LPCWSTR* acceptTypes, DWORD flags, DWORD_PTR context);
// Header lines separated by CR LF (a bare LF is taken too); length in
// characters, or (DWORD)-1 for a terminated text.
BOOL HttpAddRequestHeadersW(HINTERNET request, LPCWSTR headers, DWORD headersLength, DWORD modifiers);
// Sends the request and waits for the reply's status and headers; the body is
// then read with InternetReadFile. A request may be sent again (for example
// after proxy credentials were set); the earlier reply is dropped.
BOOL HttpSendRequestW(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                      DWORD optionalLength);
// Texts are returned with their length in bytes (terminator not counted);
// ERROR_INSUFFICIENT_BUFFER gives the bytes needed. HTTP_QUERY_FLAG_NUMBER
// returns a DWORD. HTTP_QUERY_CUSTOM takes the header name in the buffer.
BOOL HttpQueryInfoW(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD index);
// *bytesRead = 0 with TRUE at the end of the body.
BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead);
BOOL InternetQueryDataAvailable(HINTERNET file, LPDWORD bytesAvailable, DWORD flags, DWORD_PTR context);
// Proxy user name and password (request handles): the buffer is a text of
// bufferLength characters (or terminated when the length is 0). Connect and
// receive time-outs (any handle; handles made from it later take them over):
// a DWORD of milliseconds (0: the layer's default, 60 s to connect and
// 120 s without a byte). The receive time-out bounds every wait for the
// reply's headers and for each piece of its body (no byte for that long:
// ERROR_INTERNET_TIMEOUT); a request's own setting counts from its next call.
BOOL InternetSetOptionW(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength);
// Texts come back terminated, time-outs as a DWORD; *bufferLength is in bytes.
BOOL InternetQueryOptionW(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD bufferLength);
BOOL InternetCloseHandle(HINTERNET handle);

// The credentials dialog. It answers ERROR_INTERNET_FORCE_RETRY when the user
// entered credentials (set on the request with InternetSetOptionW), or
// ERROR_CANCELLED.
DWORD InternetErrorDlg(HWND parent, HINTERNET request, DWORD error, DWORD flags, LPVOID* data);
// The seam behind InternetErrorDlg: the program installs a real prompt,
// tests a scripted one; none installed means cancelled. Returns the previous.
typedef std::function<DWORD(HWND parent, HINTERNET request, DWORD error, DWORD flags)> InternetErrorDlgHandler;
InternetErrorDlgHandler SetInternetErrorDlgHandler(InternetErrorDlgHandler handler);
