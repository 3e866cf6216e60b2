// The connection's text rules, without a service.
#include "KelvoConnection.h"
#include "StringUtils.h"

#include <gtest/gtest.h>

using calendar_tidelink_addin::KelvoConnection;

// Everything else is written as the percent-coded bytes of its UTF-8 form: a space becomes %20 and
// not a plus sign, the dot is coded too, and the umlaut gives the two bytes C3 A4.
TEST(KelvoConnectionText, UrlEncodeKeepsLettersAndDigitsOnly) {
  EXPECT_EQ(KelvoConnection::UrlEncode(u"ann smith@example.org"), "ann%20smith%40example%2Eorg");
  EXPECT_EQ(KelvoConnection::UrlEncode(u"p\u00e4ss&w=1"), "p%C3%A4ss%26w%3D1");
  EXPECT_EQ(KelvoConnection::UrlEncode(u"AZaz09"), "AZaz09");
}

// A line is split at its first equals sign, so the value tok=en stays whole. Blanks around key and
// value go, the first of two equal keys wins, and a line without an equals sign is dropped.
TEST(KelvoConnectionText, LoginReplyLines) {
  auto v = KelvoConnection::ParseKeyValueLines(u"SID=abc\r\nLSID=def\n\n  Auth =  tok=en  \nAuth=second\nnoequals\n");
  EXPECT_EQ(v[u"Auth"], u"tok=en");
  EXPECT_EQ(v[u"SID"], u"abc");
  EXPECT_EQ(v.count(u"noequals"), 0u);
  EXPECT_TRUE(KelvoConnection::ParseKeyValueLines(u"Error=BadAuthentication").count(u"Auth") == 0);
}

// A UID of the service's own domain gives the part before the @; others are coded. For abc the
// bits 01100 00101 10001 00110 00110 are 12, 5, 17, 6, 6, hence c5h66.
TEST(KelvoConnectionText, EntryIdsOfUids) {
  struct Case {
    std::u16string uid, suffix, id;
  } cases[] = {
      {u"standup7@kelvane-calendar.test", u"", u"standup7"},
      {u"standup7@kelvane-calendar.test", u"20300304T080000Z", u"standup7_20300304T080000Z"},
      {u"abc", u"", u"_c5h66"},  // base32hex of "abc", lower case, no padding
      {u"abc", u"20300304", u"_c5h66_20300304"},
  };
  for (const Case& c : cases) EXPECT_EQ(KelvoConnection::EntryIdForUid(c.uid, c.suffix), c.id) << ToUtf8(c.uid);
}

// No session is needed because nothing is sent. The path and query of the given server address are
// discarded.
TEST(KelvoConnectionText, HeadersAndSessionInLogs) {
  KelvoConnection connection(nullptr, u"default", u"https://www.kelvane.test/ignored/path?x=1",
                             u"https://accounts.kelvane.test", u"ann@example.org", u"pw", u"UA-1");
  EXPECT_EQ(UrlToString(connection.feedUrl()), u"https://www.kelvane.test/calendar/feeds/default/private/full");
  EXPECT_EQ(UrlToString(connection.loginUrl()), u"https://accounts.kelvane.test/accounts/Ostrelin");
  EXPECT_EQ(connection.BuildHeaders(true),
            u"Authorization: KelvaneLogin auth=\nUser-Agent:UA-1(gzip)\nAccept-Encoding: gzip");
  Url url;
  ASSERT_TRUE(Url::Parse(u"https://h/p?a=1&kvsessionid=SECRET&b=2", url));
  // Every value is masked, not just the session's, while the names remain readable.
  EXPECT_EQ(UrlForLog(url), u"https://h/p?a=...&kvsessionid=...&b=...");
  ASSERT_TRUE(Url::Parse(u"https://h/p?kvsessionid=SECRET", url));
  EXPECT_EQ(UrlForLog(url), u"https://h/p?kvsessionid=...");
}
