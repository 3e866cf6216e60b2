// The request sender against a local HTTPS server reached as localhost:443:
// forced TLS, headers and bodies, gzip replies, one redirect by hand, proxy
// credentials from the store or the dialog, and the URL helpers.
#include "HttpSender.h"

#include "TestHttpsServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace {

// Shared by the tests below: created once before the first of them and released after the last.
TestHttpsServer* g_server = nullptr;
HINTERNET g_session = nullptr;

// Google Test calls SetUp before the first test and TearDown after the last, so the server starts
// only once.
class SenderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_server = new TestHttpsServer();
    ASSERT_TRUE(g_server->Start()) << "test server did not start";
    g_server->TrustAndRoute();
    // Proxy settings inherited from the shell could lead requests away from the local server, so
    // they go before the session is opened.
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    g_session = InternetOpenW(u"Tidewell", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  }
  void TearDown() override {
    // The session is closed while the server still exists.
    InternetCloseHandle(g_session);
    delete g_server;
  }
};
// Initialising a global registers the environment before main runs. Google Test takes ownership of
// the object, so nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SenderEnvironment);

// Uses EXPECT because ASSERT works only in functions returning void. After a failed parse the
// caller still gets a Url and the test goes on.
Url Parsed(const std::u16string& text) {
  Url url;
  EXPECT_TRUE(Url::Parse(text, url)) << std::string(text.begin(), text.end());
  return url;
}

// Each code unit beyond ASCII becomes one question mark, so an emoji gives two. Searches in the
// result should use ASCII text only.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

TEST(UrlHelpers, ParseForceAndAppend) {
  Url url = Parsed(u"http://Example.org:80/calendar/feeds?x=1#f");
  EXPECT_EQ(url.scheme, u"http");
  EXPECT_EQ(url.host, u"Example.org");
  EXPECT_EQ(url.port, 80);
  EXPECT_EQ(url.path, u"/calendar/feeds");
  // Query and fragment are kept together in one field, with their leading signs.
  EXPECT_EQ(url.extra, u"?x=1#f");
  // Port 80 has become the https default, and a default port is not printed. A port such as 8443
  // stays in the text.
  EXPECT_EQ(UrlToString(ForceHttps(url)), u"https://Example.org/calendar/feeds?x=1#f");
  EXPECT_EQ(UrlToString(Parsed(u"https://h:8443/p")), u"https://h:8443/p");

  // The first case needs a question mark and the second an ampersand. The second also shows that
  // an existing parameter of the same name is not replaced.
  const struct {
    std::u16string url, expected;
  } appends[] = {
      {u"https://h/feed", u"https://h/feed?max-results=25000"},
      {u"https://h/feed?max-results=25000", u"https://h/feed?max-results=25000&max-results=25000"},
  };
  for (const auto& a : appends)
    EXPECT_EQ(UrlToString(AppendQueryParameter(Parsed(a.url), u"max-results", u"25000")), a.expected);
  // Nothing is escaped on the way.
  EXPECT_EQ(UrlToString(AppendQueryParameter(Parsed(u"https://h/f"), u"updated-min", u"2010-01-01T00:00:00+01:00")),
            u"https://h/f?updated-min=2010-01-01T00:00:00+01:00");

  Url untouched = Parsed(u"https://keep/me");
  // Each text fails for a reason of its own: no scheme, no host, user data, a port above 65535, a
  // port with a letter, a space in the host. The old host must survive, since a failed parse may
  // not change its output.
  for (const char16_t* bad : {u"no scheme", u"https://", u"https://user:pw@host/", u"https://h:99999/",
                              u"https://h:8x/", u"https://bad host/"}) {
    EXPECT_FALSE(Url::Parse(bad, untouched)) << Narrow(bad);
    EXPECT_EQ(untouched.host, u"keep");
  }
}

TEST(HttpSender, PlainUrlIsSentOverTlsToPort443) {
  std::u16string reply;
  DWORD status = 0;
  // The URL asks for plain http on port 80, but only the TLS server can give this answer. The
  // header list has no final line break, which must not cost the last header.
  ASSERT_TRUE(SendHttpRequest(g_session, Parsed(u"http://localhost:80/echo?q=1"), u"POST",
                              u"application/x-www-form-urlencoded", u"X-One: 1\r\nX-Two: 2",
                              u"Email=a%40b&Passwd=p\u00e4", reply, status));
  EXPECT_EQ(status, 200u);
  std::string echo = Narrow(reply);
  EXPECT_NE(echo.find("\"method\": \"POST\""), std::string::npos) << echo;
  EXPECT_NE(echo.find("\"path\": \"/echo?q=1\""), std::string::npos) << echo;
  EXPECT_NE(echo.find("[\"Content-Type\", \"application/x-www-form-urlencoded\"]"), std::string::npos) << echo;
  EXPECT_NE(echo.find("[\"X-Two\", \"2\"]"), std::string::npos) << echo;
  // The test passed no such header, so the sender added it by itself.
  EXPECT_NE(echo.find("[\"Pragma\", \"no-cache\"]"), std::string::npos) << echo;
  // The server's echo writes the umlaut as a six-character ASCII escape, hence the double
  // backslash.
  EXPECT_NE(echo.find("Passwd=p\\u00e4"), std::string::npos) << echo;

  ASSERT_TRUE(SendHttpRequest(g_session, Parsed(u"https://localhost/utf8"), u"GET", u"", u"", u"", reply, status));
  // The text mixes UTF-8 sequences of two, three and four bytes. The last kind becomes a surrogate
  // pair in UTF-16.
  EXPECT_EQ(reply, u"Gr\u00fc\u00dfe, \u6771\u4eac, \U0001F600 caf\u00e9");
}

TEST(HttpSender, GzipRepliesAreDecodedOnlyWhenMarkedExactlySo) {
  DWORD status = 0;
  std::u16string text;
  auto stream = SendGetRequest(g_session, Parsed(u"https://localhost/gzip?text=feed-body"), u"", status);
  ASSERT_TRUE(stream);
  ASSERT_EQ(ReadStreamAsText(stream.get(), text), S_OK);
  EXPECT_EQ(text, u"feed-body");

  stream = SendGetRequest(g_session, Parsed(u"https://localhost/gzipupper?text=feed-body"), u"", status);
  ASSERT_TRUE(stream);
  unsigned char head[2] = {};
  ULONG read = 0;
  ASSERT_EQ(stream->Read(head, 2, &read), S_OK);
  // 0x1f 0x8b is the magic number that opens gzip data. Seeing it means this reply came through
  // without being decoded.
  EXPECT_EQ(head[0], 0x1f);
  EXPECT_EQ(head[1], 0x8b);
}

TEST(HttpSender, ReplyStreamClosesItsHandles) {
  DWORD status = 0;
  auto stream = SendGetRequest(g_session, Parsed(u"https://localhost/status/200"), u"", status);
  ASSERT_TRUE(stream);
  // Without gzip the returned stream is the WinINet reader itself, so the cast gives access to its
  // handle.
  auto* raw = dynamic_cast<HInternetReadStream*>(stream.get());
  ASSERT_NE(raw, nullptr);
  HINTERNET request = raw->request();
  stream.reset();
  // Closing a handle a second time fails, which proves that the stream's destructor had already
  // closed it.
  EXPECT_FALSE(InternetCloseHandle(request));
}

TEST(HttpSender, OneRedirectIsFollowedByHand) {
  std::u16string reply;
  DWORD status = 0;
  Url url = Parsed(u"https://localhost/redirect?loc=https://localhost/status/201");
  ASSERT_TRUE(SendHttpRequestFollowingRedirect(g_session, url, u"PUT", u"", u"<entry/>", reply, status));
  EXPECT_EQ(status, 201u);
  EXPECT_EQ(reply, u"status 201");
  // The url argument is updated too: it ends up holding the address that finally answered.
  EXPECT_EQ(UrlToString(url), u"https://localhost/status/201");

  // A second 302 comes back to the caller as it is.
  url = Parsed(u"https://localhost/redirect?loc=https://localhost/redirect%3Floc%3Dhttps://localhost/x");
  // In the address above, %3F and %3D keep the inner query inside the first loc value, so the
  // followed request is answered with a redirect of its own.
  ASSERT_TRUE(SendHttpRequestFollowingRedirect(g_session, url, u"GET", u"", u"", reply, status));
  EXPECT_EQ(status, 302u);
  EXPECT_EQ(reply, u"moved");

  // This location has no scheme or host and must be completed from the first address. The target
  // replies with gzip, so decoding is checked after a redirect as well.
  url = Parsed(u"https://localhost/redirect?loc=/gzip?text=moved-here");
  auto stream = SendGetRequestFollowingRedirect(g_session, url, u"", status);
  ASSERT_TRUE(stream);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(UrlToString(url), u"https://localhost/gzip?text=moved-here");
  ASSERT_EQ(ReadStreamAsText(stream.get(), reply), S_OK);
  EXPECT_EQ(reply, u"moved-here");
}

// The login token goes only where it was meant to go: a redirect to another
// scheme, host or port gets the request without it.
TEST(HttpSender, RedirectToAnotherOriginDropsCredentialHeaders) {
  // The lower-case cookie header checks that names are compared without regard to case. X-Keep is
  // the control that has to arrive in every case.
  const std::u16string headers = u"Authorization: KelvaneLogin auth=tok123\r\nX-Keep: 1\r\ncookie: s=1";
  // A relative address, another spelling of the host and an explicit 443 all mean the same origin.
  // A change of host, scheme or port does not, even where the machine is still localhost.
  const struct {
    const char16_t* location;
    bool credentialsKept;
  } cases[] = {
      {u"/echo", true},
      {u"https://localhost/echo", true},
      {u"https://LOCALHOST:443/echo", true},
      {u"https://elsewhere.test/echo", false},
      {u"http://localhost/echo", false},
      {u"https://localhost:8443/echo", false},
  };
  for (const auto& c : cases) {
    const std::string where = Narrow(c.location);
    // The two sending functions are separate entry points, so both go through the same table.
    for (bool get : {false, true}) {
      Url url = Parsed(u"https://localhost/redirect?loc=" + std::u16string(c.location));
      std::u16string reply;
      DWORD status = 0;
      if (get) {
        auto stream = SendGetRequestFollowingRedirect(g_session, url, headers, status);
        ASSERT_TRUE(stream) << where;
        ASSERT_EQ(ReadStreamAsText(stream.get(), reply), S_OK);
      } else {
        ASSERT_TRUE(SendHttpRequestFollowingRedirect(g_session, url, u"PUT", headers, u"<entry/>", reply, status))
            << where;
      }
      EXPECT_EQ(status, 200u) << where;
      std::string echo = Narrow(reply);
      EXPECT_NE(echo.find("\"path\": \"/echo\""), std::string::npos) << where << echo;
      EXPECT_NE(echo.find("[\"X-Keep\", \"1\"]"), std::string::npos) << where << echo;
      // The echo lists the headers the server received, so finding the token in it means that it
      // was sent.
      EXPECT_EQ(echo.find("tok123") != std::string::npos, c.credentialsKept) << where << echo;
      EXPECT_EQ(echo.find("s=1") != std::string::npos, c.credentialsKept) << where << echo;
      if (!get) {
        // The body has to be sent again to the new address, even when the credentials are dropped.
        EXPECT_NE(echo.find("<entry/>"), std::string::npos) << where << echo;
      }
    }
  }
}

TEST(HttpSender, ProxyCredentialsFromStoreOrDialog) {
  std::map<std::string, std::u16string> store;
  int writes = 0;
  // Looking up an unknown key gives an empty string, which stands for nothing cached. Only the
  // second function counts as a write.
  SetHttpCredentialStore({[&](const std::string& key) { return store[key]; },
                          [&](const std::string& key, const std::u16string& value) {
                            store[key] = value;
                            ++writes;
                          }});
  int asked = 0;
  // Plays the user: puts a name and password on the request and asks for it to be sent again. The
  // lengths are in characters, without a terminator.
  SetInternetErrorDlgHandler([&](HWND, HINTERNET request, DWORD, DWORD) -> DWORD {
    ++asked;
    std::u16string user = u"typed", password = u"secret";
    InternetSetOptionW(request, INTERNET_OPTION_PROXY_USERNAME, user.data(), static_cast<DWORD>(user.size()));
    InternetSetOptionW(request, INTERNET_OPTION_PROXY_PASSWORD, password.data(), static_cast<DWORD>(password.size()));
    return ERROR_INTERNET_FORCE_RETRY;
  });
  std::u16string reply = u"unchanged";
  DWORD status = 0;

  // Refused three times with the user answering twice: no reply.
  EXPECT_FALSE(SendHttpRequest(g_session, Parsed(u"https://localhost/proxyauth/always"), u"GET", u"", u"", u"",
                               reply, status));
  // The dialog comes after the first and second refusals; the third ends the attempt. Credentials
  // that never passed are not stored.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(reply, u"unchanged");

  // Cached credentials that pass: no dialog, stored again.
  store[kProxyUserNameKey] = u"cached";
  store[kProxyPasswordKey] = u"pw";
  asked = 0;
  ASSERT_TRUE(SendHttpRequest(g_session, Parsed(u"https://localhost/proxyauth/once/a"), u"GET", u"", u"", u"",
                              reply, status));
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(reply, u"welcome");
  EXPECT_EQ(asked, 0);
  // One write for the name and one for the password.
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(store[kProxyUserNameKey], u"cached");

  // Nothing cached and the user cancels: no reply, nothing stored.
  store.clear();
  writes = 0;
  SetInternetErrorDlgHandler(nullptr);
  EXPECT_FALSE(SendHttpRequest(g_session, Parsed(u"https://localhost/proxyauth/once/b"), u"GET", u"", u"", u"",
                               reply, status));
  EXPECT_EQ(writes, 0);
  // The stored functions refer to local variables of this test, so they must be removed before it
  // returns. The dialog handler was dropped above for the same reason.
  SetHttpCredentialStore({});
}

TEST(HttpSender, UntrustedServerGivesNoReply) {
  // Trusts a different certificate, so the server's own no longer verifies.
  setenv("PAIRWELL_CA_BUNDLE", g_server->otherCertificate().c_str(), 1);
  std::u16string reply;
  DWORD status = 0;
  EXPECT_FALSE(SendHttpRequest(g_session, Parsed(u"https://localhost/status/200"), u"GET", u"", u"", u"", reply,
                               status));
  EXPECT_FALSE(SendGetRequest(g_session, Parsed(u"https://localhost/status/200"), u"", status));
  // Later tests need the right certificate again. The checks above use EXPECT, so this line is
  // reached even when one of them fails.
  setenv("PAIRWELL_CA_BUNDLE", g_server->certificate().c_str(), 1);
  // A null stream is what a failed SendGetRequest returns, so its result can be passed on without
  // a test.
  EXPECT_EQ(ReadStreamAsText(nullptr, reply), E_FAIL);
}

}  // namespace
