// The Internet layer against a local HTTPS server with a certificate made for
// the run: status and headers, bodies large and cut, redirects and encodings
// left to the caller, certificate checks, options and the dialog seam.
#include "wininet.h"

#include "TestHttpsServer.h"
#include "textconv.h"
#include "winsys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Shared by all the tests: set before the first one runs and deleted after the last.
TestHttpsServer* g_server = nullptr;

// Starts one server for the whole run, so the tests do not each pay for making certificates and
// launching Python.
class InetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_server = new TestHttpsServer();
    ASSERT_TRUE(g_server->Start()) << "test server did not start";
    // Start does not touch the environment, so the trust is set up here. A route or proxy
    // inherited from the shell is cleared, because the tests connect straight to the server's
    // port.
    setenv("PAIRWELL_CA_BUNDLE", g_server->certificate().c_str(), 1);
    unsetenv("PAIRWELL_INET_CONNECT_TO");
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
  }
  void TearDown() override {
    delete g_server;
    g_server = nullptr;
  }
};
// Registered during static initialization, before the tests are run. GoogleTest takes ownership of
// the object and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new InetEnvironment);

struct Closer {
  void operator()(void* h) const {
    if (h) InternetCloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, Closer>;


// Members are destroyed in reverse order, so the request is closed first, then the connection,
// then the session. Keep the declaration order: each handle is opened from the one above it.
struct Exchange {
  Handle session;
  Handle connection;
  Handle request;
};

// Opens session, connection and request to the test server.
Exchange Open(const std::u16string& verb, const std::u16string& path, const std::u16string& host = u"localhost") {
  Exchange x;
  x.session.reset(InternetOpenW(u"InetTest/1.0", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  // The server listens on whatever port it reported, not on 443, so the port is passed explicitly
  // and TLS is asked for by flag on the request below.
  x.connection.reset(InternetConnectW(x.session.get(), host.c_str(), static_cast<INTERNET_PORT>(g_server->port()),
                                      nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  // Redirects are switched off so that a test sees the 3xx reply itself.
  x.request.reset(HttpOpenRequestW(x.connection.get(), verb.c_str(), path.c_str(), nullptr, nullptr, nullptr,
                                   INTERNET_FLAG_SECURE | INTERNET_FLAG_NO_AUTO_REDIRECT, 0));
  return x;
}

// The number flag makes the query write a DWORD instead of text. A failed query is recorded as a
// test failure and yields 0, but does not end the test.
DWORD Status(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof status;
  EXPECT_TRUE(HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr));
  return status;
}

// Reads until a successful call delivers 0 bytes, which marks the end of the body. A failing read
// is reported as a test failure and returns what arrived until then, so tests that expect a read
// error loop by themselves.
std::string ReadAll(HINTERNET request, DWORD chunk = 4096) {
  std::string out;
  std::string buffer(chunk, '\0');
  for (;;) {
    DWORD read = 0;
    if (!InternetReadFile(request, buffer.data(), chunk, &read)) {
      ADD_FAILURE() << "read failed: " << GetLastError();
      return out;
    }
    if (read == 0) return out;
    out.append(buffer.data(), read);
  }
}

// Asks twice: the first call has no buffer and must fail with ERROR_INSUFFICIENT_BUFFER, leaving
// the needed size in bytes. Any other error returns false with GetLastError untouched, so callers
// can check the reason.
bool QueryText(HINTERNET request, DWORD level, std::u16string& text, DWORD* index = nullptr) {
  DWORD size = 0;
  if (HttpQueryInfoW(request, level, nullptr, &size, index)) return false;
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  std::u16string buffer(size / sizeof(WCHAR), u'\0');
  if (!HttpQueryInfoW(request, level, buffer.data(), &size, index)) return false;
  // After success the size is the length of the text in bytes, so halving it gives the characters
  // without the terminator.
  text.assign(buffer.c_str(), size / sizeof(WCHAR));
  return true;
}

TEST(WinInet, StatusCodesAndBodiesComeBackAsSent) {
  // Codes such as 404 and 500 are still completed exchanges: the send must succeed and the error
  // page must be readable.
  for (int code : {200, 201, 401, 404, 409, 500}) {
    std::u16string path = u"/status/";
    // The digits are ASCII, so each char widens to one UTF-16 unit.
    for (char c : std::to_string(code)) path += static_cast<char16_t>(c);
    Exchange x = Open(u"GET", path);
    ASSERT_TRUE(HttpSendRequestW(x.request.get(), nullptr, 0, nullptr, 0)) << GetLastError();
    EXPECT_EQ(Status(x.request.get()), static_cast<DWORD>(code));
    EXPECT_EQ(ReadAll(x.request.get()), "status " + std::to_string(code));
  }
}

TEST(WinInet, RequestHeadersVerbAndBodyReachTheServer) {
  Exchange x = Open(u"PUT", u"/echo?a=1&b=2");
  // Added first only to be replaced by the next call; the echo must not contain it.
  const std::u16string added = u"Content-Type: text/old\r\n";
  ASSERT_TRUE(HttpAddRequestHeadersW(x.request.get(), added.c_str(), static_cast<DWORD>(added.size()),
                                     HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE));
  const std::u16string type = u"Content-Type: application/atom+xml\r\n";
  ASSERT_TRUE(HttpAddRequestHeadersW(x.request.get(), type.c_str(), static_cast<DWORD>(type.size()),
                                     HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE));
  // Extra headers as the service client writes them: LF apart, no blank.
  const std::u16string extra = u"Authorization: KelvaneLogin auth=T0K\nUser-Agent:Agent(gzip)\nAccept-Encoding: gzip";
  std::string body = "<entry>é</entry>";
  ASSERT_TRUE(HttpSendRequestW(x.request.get(), extra.c_str(), static_cast<DWORD>(extra.size()), body.data(),
                               static_cast<DWORD>(body.size())));
  EXPECT_EQ(Status(x.request.get()), 200u);
  std::string echo = ReadAll(x.request.get());
  EXPECT_NE(echo.find("\"method\": \"PUT\""), std::string::npos) << echo;
  EXPECT_NE(echo.find("\"path\": \"/echo?a=1&b=2\""), std::string::npos) << echo;
  EXPECT_NE(echo.find("[\"Content-Type\", \"application/atom+xml\"]"), std::string::npos) << echo;
  EXPECT_EQ(echo.find("text/old"), std::string::npos) << echo;
  EXPECT_NE(echo.find("[\"Authorization\", \"KelvaneLogin auth=T0K\"]"), std::string::npos) << echo;
  EXPECT_NE(echo.find("[\"User-Agent\", \"Agent(gzip)\"]"), std::string::npos) << echo;
  EXPECT_NE(echo.find("[\"Accept-Encoding\", \"gzip\"]"), std::string::npos) << echo;
  EXPECT_NE(echo.find("\"body\": \"<entry>\\u00e9</entry>\""), std::string::npos) << echo;
  EXPECT_EQ(echo.find("Expect"), std::string::npos) << echo;

  std::u16string text;
  ASSERT_TRUE(QueryText(x.request.get(), HTTP_QUERY_CONTENT_TYPE, text));
  EXPECT_EQ(text, u"application/json");
  // A custom query uses one buffer both ways: it holds the header name on entry and the value on
  // return. The zeros after the 7 characters terminate the name, and the size passed is that of
  // the whole buffer, 128 bytes.
  std::u16string custom(64, u'\0');
  custom.replace(0, 7, u"x-twice");
  DWORD size = static_cast<DWORD>(custom.size() * sizeof(WCHAR));
  ASSERT_TRUE(HttpQueryInfoW(x.request.get(), HTTP_QUERY_CUSTOM, custom.data(), &size, nullptr));
  EXPECT_EQ(std::u16string(custom.c_str()), u"one");
  // QueryText gives up after its first call here, so the error checked next is the one from the
  // missing header.
  EXPECT_FALSE(QueryText(x.request.get(), HTTP_QUERY_LOCATION, text));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));
}

TEST(WinInet, SessionAgentIsSentWhenTheCallerGivesNone) {
  Exchange x = Open(u"GET", u"/echo");
  ASSERT_TRUE(HttpSendRequestW(x.request.get(), nullptr, 0, nullptr, 0));
  std::string echo = ReadAll(x.request.get());
  EXPECT_NE(echo.find("[\"User-Agent\", \"InetTest/1.0\"]"), std::string::npos) << echo;
  // A request without a body must not claim a content type.
  EXPECT_EQ(echo.find("Content-Type"), std::string::npos) << echo;
}

TEST(WinInet, RedirectsAndEncodingsAreLeftToTheCaller) {
  Exchange x = Open(u"GET", u"/redirect?loc=https://localhost/elsewhere");
  ASSERT_TRUE(HttpSendRequestW(x.request.get(), nullptr, 0, nullptr, 0));
  EXPECT_EQ(Status(x.request.get()), 302u);
  std::u16string location;
  ASSERT_TRUE(QueryText(x.request.get(), HTTP_QUERY_LOCATION, location));
  EXPECT_EQ(location, u"https://localhost/elsewhere");
  // The body of the redirect reply stays readable too.
  EXPECT_EQ(ReadAll(x.request.get()), "moved");

  Exchange z = Open(u"GET", u"/gzip?text=plain");
  ASSERT_TRUE(HttpSendRequestW(z.request.get(), nullptr, 0, nullptr, 0));
  std::u16string encoding;
  ASSERT_TRUE(QueryText(z.request.get(), HTTP_QUERY_CONTENT_ENCODING, encoding));
  EXPECT_EQ(encoding, u"gzip");
  std::string raw = ReadAll(z.request.get());
  ASSERT_GE(raw.size(), 2u);
  // 0x1f 0x8b is the gzip signature: the bytes arrive still compressed.
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x8b);
}

TEST(WinInet, LargeBodyArrivesWholeInSmallReads) {
  // 3 * 1048576 + 17 = 3145745, the same number as in the path below; the two must change
  // together. The odd 17 keeps the size from being a multiple of the 1000-byte reads.
  const int n = 3 * 1024 * 1024 + 17;
  Exchange x = Open(u"GET", u"/big?n=3145745");
  ASSERT_TRUE(HttpSendRequestW(x.request.get(), nullptr, 0, nullptr, 0));
  DWORD available = 0;
  // Asking how much is available must not consume anything, since the full size is still expected
  // afterwards.
  ASSERT_TRUE(InternetQueryDataAvailable(x.request.get(), &available, 0, 0));
  EXPECT_GT(available, 0u);
  std::string body = ReadAll(x.request.get(), 1000);
  ASSERT_EQ(body.size(), static_cast<size_t>(n));
  // The byte at offset i is i % 256, so offset 4093 must hold 253. As the step is not a multiple
  // of 256, the expected value changes from sample to sample, and lost or shifted data shows up.
  for (int i = 0; i < n; i += 4093) ASSERT_EQ(static_cast<unsigned char>(body[i]), i % 256) << i;
}

TEST(WinInet, BodyCutShortIsAReadError) {
  Exchange x = Open(u"GET", u"/cut");
  ASSERT_TRUE(HttpSendRequestW(x.request.get(), nullptr, 0, nullptr, 0));
  char buffer[4096];
  DWORD read = 0;
  std::string got;
  // The loop below ends either on a failed read or on 0 bytes; ok tells the two apart. The ten
  // bytes sent before the cut must still be delivered, and only then may the error come.
  BOOL ok = TRUE;
  while ((ok = InternetReadFile(x.request.get(), buffer, sizeof buffer, &read)) && read > 0) got.append(buffer, read);
  EXPECT_FALSE(ok);
  EXPECT_EQ(got, "0123456789");
}

// A server that stops sending ends the wait after the receive time-out, both
// before the reply's headers and between pieces of its body; the time-out
// is set on the session and taken over by its requests.
TEST(WinInet, ReceiveTimeoutEndsAWaitForAServerThatStopsSending) {
  // The first path fails in HttpSendRequestW, since no headers come. The second gets its headers
  // and 10 bytes, then fails in InternetReadFile.
  for (const char16_t* path : {u"/silent", u"/stall?after=10"}) {
    Exchange x = Open(u"GET", path);
    DWORD timeout = 300;
    ASSERT_TRUE(InternetSetOptionW(x.session.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout));
    // The request was made before: its own setting counts.
    ASSERT_TRUE(InternetSetOptionW(x.request.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout));
    DWORD back = 0, size = sizeof back;
    ASSERT_TRUE(InternetQueryOptionW(x.request.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &back, &size));
    EXPECT_EQ(back, 300u);
    auto start = std::chrono::steady_clock::now();
    BOOL ok = HttpSendRequestW(x.request.get(), nullptr, 0, nullptr, 0);
    std::string got;
    // If the send failed, ok stays FALSE and the read loop is skipped, so both paths end in the
    // same checks.
    if (ok) {
      char buffer[4096];
      DWORD read = 0;
      while ((ok = InternetReadFile(x.request.get(), buffer, sizeof buffer, &read)) && read > 0)
        got.append(buffer, read);
    }
    // Taken right after the failing call, before the clock and the text conversions could change
    // it.
    DWORD error = GetLastError();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(ok) << Platform::Utf16ToUtf8(path);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INTERNET_TIMEOUT)) << Platform::Utf16ToUtf8(path);
    EXPECT_EQ(got.size(), std::u16string(path) == u"/silent" ? 0u : 10u);
    // A wide margin over the 300 ms time-out, so a slow machine does not fail the test while an
    // endless wait still does.
    EXPECT_LT(seconds, 10.0) << Platform::Utf16ToUtf8(path);
  }
}

TEST(WinInet, CertificatesAreChecked) {
  struct Case {
    const char* name;
    std::string bundle;
    std::u16string host;
    DWORD error;
  };
  const Case cases[] = {
      {"certificate of an authority not trusted", g_server->otherCertificate(), u"localhost",
       ERROR_INTERNET_INVALID_CA},
      {"host name not in the certificate", g_server->certificate(), u"127.0.0.1", ERROR_INTERNET_SEC_CERT_CN_INVALID},
      {"system roots only", "", u"localhost", ERROR_INTERNET_INVALID_CA},
  };
  for (const Case& c : cases) {
    // The variable is changed before the session is opened, so the whole exchange runs under the
    // case's setting.
    if (c.bundle.empty())
      unsetenv("PAIRWELL_CA_BUNDLE");
    else
      setenv("PAIRWELL_CA_BUNDLE", c.bundle.c_str(), 1);
    Exchange x = Open(u"GET", u"/status/200", c.host);
    EXPECT_FALSE(HttpSendRequestW(x.request.get(), nullptr, 0, nullptr, 0)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    DWORD status = 0, size = sizeof status;
    EXPECT_FALSE(HttpQueryInfoW(x.request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size,
                                nullptr))
        << c.name;
  }
  // The environment belongs to the whole process, so later tests need the server's certificate
  // back. The loop uses only EXPECT checks, which do not return early, so this line is reached.
  setenv("PAIRWELL_CA_BUNDLE", g_server->certificate().c_str(), 1);
}

TEST(WinInet, ConnectToRouteKeepsTheNameForTheCertificate) {
  std::string route = "localhost:443:127.0.0.1:" + std::to_string(g_server->port());
  setenv("PAIRWELL_INET_CONNECT_TO", route.c_str(), 1);
  // Opened by hand because Open would use the server's real port, which the route does not match.
  Handle session(InternetOpenW(u"InetTest/1.0", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  Handle connection(InternetConnectW(session.get(), u"localhost", INTERNET_DEFAULT_HTTPS_PORT, nullptr, nullptr,
                                     INTERNET_SERVICE_HTTP, 0, 0));
  Handle request(HttpOpenRequestW(connection.get(), u"GET", u"/status/204", nullptr, nullptr, nullptr,
                                  INTERNET_FLAG_SECURE, 0));
  EXPECT_TRUE(HttpSendRequestW(request.get(), nullptr, 0, nullptr, 0)) << GetLastError();
  EXPECT_EQ(Status(request.get()), 204u);
  // Checks above do not return early, so the route is removed for the tests that follow.
  unsetenv("PAIRWELL_INET_CONNECT_TO");
}

TEST(WinInet, ProxyCredentialOptionsAndTheDialogSeam) {
  Exchange x = Open(u"GET", u"/status/200");
  HINTERNET request = x.request.get();
  // Nobody to ask: the dialog counts as cancelled.
  SetInternetErrorDlgHandler(nullptr);
  EXPECT_EQ(InternetErrorDlg(nullptr, request, ERROR_INTERNET_INCORRECT_PASSWORD, 7, nullptr),
            static_cast<DWORD>(ERROR_CANCELLED));

  HINTERNET asked = nullptr;
  // Stands in for the user: it stores proxy credentials on the request and asks for a retry.
  // Lengths are in characters, without the terminator.
  SetInternetErrorDlgHandler([&](HWND, HINTERNET r, DWORD error, DWORD) -> DWORD {
    asked = r;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INTERNET_INCORRECT_PASSWORD));
    std::u16string user = u"proxy user", password = u"pässword";
    InternetSetOptionW(r, INTERNET_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
    InternetSetOptionW(r, INTERNET_OPTION_PROXY_PASSWORD, password.data(), static_cast<DWORD>(password.size()));
    return ERROR_INTERNET_FORCE_RETRY;
  });
  EXPECT_EQ(InternetErrorDlg(nullptr, request, ERROR_INTERNET_INCORRECT_PASSWORD, 7, nullptr),
            static_cast<DWORD>(ERROR_INTERNET_FORCE_RETRY));
  // The handler refers to the local variable asked, so it must be removed before this test
  // returns.
  SetInternetErrorDlgHandler(nullptr);
  EXPECT_EQ(asked, request);

  WCHAR buffer[128];
  // Four bytes are too few, so the query must fail and report the need: 8 characters plus the
  // terminator, 9 units or 18 bytes.
  DWORD size = 4;
  EXPECT_FALSE(InternetQueryOptionW(request, INTERNET_OPTION_PROXY_PASSWORD, buffer, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, 9u * sizeof(WCHAR));
  // The failed query overwrote size, so it is set again to the real capacity.
  size = sizeof buffer;
  ASSERT_TRUE(InternetQueryOptionW(request, INTERNET_OPTION_PROXY_PASSWORD, buffer, &size));
  EXPECT_EQ(std::u16string(buffer), u"pässword");
  // Credentials for a proxy do not disturb a direct request.
  ASSERT_TRUE(HttpSendRequestW(request, nullptr, 0, nullptr, 0));
  EXPECT_EQ(Status(request), 200u);
}

TEST(WinInet, HandlesAreCheckedBeforeUse) {
  // The address of a local variable is no handle, and closing it must be refused with an error.
  int bogus = 0;
  EXPECT_FALSE(InternetCloseHandle(&bogus));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  Handle session(InternetOpenW(u"x", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  DWORD read = 0;
  char c;
  // A valid handle of the wrong kind: a session cannot be read from, and the error differs from
  // that for an unknown handle.
  EXPECT_FALSE(InternetReadFile(session.get(), &c, 1, &read));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE));
  // A host name with a blank and a slash is refused at once, before any request is made.
  EXPECT_EQ(InternetConnectW(session.get(), u"bad host/x", 443, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0),
            nullptr);
  Exchange x = Open(u"GET", u"/status/200");
  // The right kind of handle, but the request has not been sent, so there is no reply to read.
  EXPECT_FALSE(InternetReadFile(x.request.get(), &c, 1, &read));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_STATE));
}

}  // namespace
