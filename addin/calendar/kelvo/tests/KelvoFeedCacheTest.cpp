// The feed cache file and the last-full-fetch stamp, in a home of their own.
#include "KelvoFeedCache.h"

#include "Md5.h"
#include "StringUtils.h"
#include "dpapi.h"
#include "winsys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace calendar_tidelink_addin;

namespace {

// Each test gets a fresh directory as its home, so no cache file or stamp left by another test can
// be seen; the registry test relies on this when it expects no stamp at first.
class KelvoFeedCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array
    // rather than a pointer to a literal.
    char tmpl[] = "/tmp/kelvo-cache-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(KelvoFeedCacheTest, NamedByTheMd5OfAddressAndCalendar) {
  std::string path = FeedCachePath(dir_, u"ann@example.org", u"default");
  EXPECT_EQ(path, dir_ + "/" + Md5HexOfText(u"ann@example.org:default") + ".FEED");
  std::string expected;
  // md5sum works out the name a second time, because the check above uses Md5HexOfText itself and
  // would not notice a wrong digest. printf '%s' keeps a newline out of the hashed text, and tr
  // matches the uppercase digits of the file name.
  FILE* p = popen("printf '%s' 'ann@example.org:default' | md5sum | cut -c1-32 | tr a-f A-F", "r");
  char line[64] = {0};
  ASSERT_TRUE(fgets(line, sizeof line, p));
  pclose(p);
  EXPECT_EQ(path.substr(dir_.size() + 1, 32), std::string(line, 32));
}

TEST_F(KelvoFeedCacheTest, RoundTripIsProtectedGzipAndRefusesDamage) {
  std::string feed = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><updated>2030-01-01T00:00:00.000Z</updated>";
  // The 3000 entries make about 86 KB of text, so the round trip covers far more than a tiny feed.
  for (int i = 0; i < 3000; ++i) feed += "<entry><id>e" + std::to_string(i) + "</id></entry>";
  feed += "</feed>";
  std::string path = dir_ + "/cache.FEED";
  ASSERT_TRUE(WriteFeedCache(path, feed));
  std::string onDisk = Slurp(path);
  EXPECT_EQ(onDisk.find("<entry>"), std::string::npos) << "nothing readable on disk";

  std::string back;
  ASSERT_TRUE(ReadFeedCache(path, back));
  EXPECT_EQ(back, feed);

  // Under the protection lies a gzip stream that gzip itself decodes.
  DATA_BLOB in{DWORD(onDisk.size()), reinterpret_cast<BYTE*>(onDisk.data())}, out{0, nullptr};
  // The call allocates out.pbData, which stays owned by the test until LocalFree.
  ASSERT_TRUE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  {
    // The inner scope closes the stream, which flushes the file before gzip opens it.
    std::ofstream gz(dir_ + "/inner.gz", std::ios::binary);
    gz.write(reinterpret_cast<char*>(out.pbData), out.cbData);
  }
  LocalFree(out.pbData);
  ASSERT_EQ(std::system(("gzip -dc '" + dir_ + "/inner.gz' > '" + dir_ + "/inner.xml'").c_str()), 0);
  EXPECT_EQ(Slurp(dir_ + "/inner.xml"), feed);

  // Plain gzip is the content without its protection, so the reader must refuse it even though it
  // would decompress correctly.
  struct Case {
    const char* name;
    std::string bytes;
  } damaged[] = {
      {"flipped byte", [&] { std::string b = onDisk; b[b.size() / 2] ^= 0x40; return b; }()},
      {"cut short", onDisk.substr(0, onDisk.size() / 2)},
      {"empty", ""},
      {"plain gzip", Slurp(dir_ + "/inner.gz")},
  };
  for (const Case& c : damaged) {
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f << c.bytes;
    }
    std::string none;
    EXPECT_FALSE(ReadFeedCache(path, none)) << c.name;
  }
  std::string none;
  EXPECT_FALSE(ReadFeedCache(dir_ + "/missing.FEED", none));
}

TEST_F(KelvoFeedCacheTest, LastFullFetchTimeInTheRegistry) {
  // A null result means that no full fetch has been recorded yet.
  EXPECT_EQ(ReadLastFullFetchTime(), nullptr);
  WriteLastFullFetchTime();
  auto last = ReadLastFullFetchTime();
  ASSERT_NE(last, nullptr);
  auto now = DateTime::Now();
  EXPECT_LT(DateTime::SecondsSince(*now, *last), 5u);
  // REG_BINARY of 16 bytes under the product's key.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Kelvane\\Tidewell", 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // With a null data pointer the query returns just the type and the size.
  EXPECT_EQ(RegQueryValueExA(key, "LastFullFetchTime", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, DWORD(REG_BINARY));
  EXPECT_EQ(size, 16u);
}

// Query and fragment are cut off before the last slash is sought, so "/x/y?a=/b#c/d" gives "y" and
// not "d". Trailing slashes are skipped, and a URL without a path gives an empty segment.
TEST(KelvoText, LastPathSegment) {
  struct Case {
    std::u16string url, segment;
  } cases[] = {
      {u"https://h/calendar/feeds/default/private/full/abc", u"abc"},
      {u"https://h/calendar/feeds/default/private/full/abc_20300101T100000Z//", u"abc_20300101T100000Z"},
      {u"https://h/x/y?a=/b#c/d", u"y"},
      {u"https://h", u""},
      {u"not a url", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetLastPathSegment(c.url), c.segment) << ToUtf8(c.url);
}

}  // namespace
