// What one sync takes from the service is bounded: a feed over the size cap,
// an endless feed, a trickle and a server that stops answering end the fetch
// with their own message, and nothing on this computer changes. The feed
// server (feed_server.py) sends what each case asks for over the real
// transport; the limits come from the settings file, made small here.
#include "Environment.h"
#include "FeedServer.h"
#include "Kelvo.h"
#include "KelvoConnection.h"
#include "KelvoXml.h"
#include "Recurrence.h"
#include "StringUtils.h"
#include "TestServer.h"
#include "winsys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

using namespace calendar_tidelink_addin;

namespace {

const char16_t kEmail[] = u"ann@example.org";

// The raw registry value of the last full fetch (16 bytes; empty when none).
std::string LastFullFetchValue() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Kelvane\\Tidewell", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return {};
  char value[16] = {};
  DWORD type = 0, size = sizeof value;
  LONG rc = RegQueryValueExA(key, "LastFullFetchTime", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::string(value, size) : std::string();
}

class KelvoFeedLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    session_ = InternetOpenW(u"tidewell-test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override { InternetCloseHandle(session_); }

  KelvoConnection* Connect() {
    return new KelvoConnection(session_, u"default", FeedServer::Server(), FeedServer::Server(), kEmail, u"secret",
                               u"Kelvane-Tarvel-0.9.4.1 Test-1.0 Mode-1");
  }
  std::unique_ptr<Kelvo> NewKelvo() {
    auto kelvo = std::make_unique<Kelvo>(Connect(), kEmail, u"default");
    kelvo->set_data_folder(server_.dataFolder());
    return kelvo;
  }
  std::string CachePath() { return NewKelvo()->GetCachePath(); }
  // A sync that works; the number of events it read.
  size_t FetchedEvents() {
    auto kelvo = NewKelvo();
    std::u16string message;
    EXPECT_TRUE(kelvo->FetchEvents(nullptr, message, nullptr)) << ToUtf8(message);
    return kelvo->events().size();
  }

  FeedServer server_;
  HINTERNET session_ = nullptr;
};

TEST_F(KelvoFeedLimitsTest, LimitsComeFromTheSettingsWithSaneDefaults) {
  struct Case {
    std::string settings;
    unsigned long long maxMb;
    long long seconds;
  } cases[] = {
      {"", 128, 300},
      {"FEED_MAX_MB=8\nREQUEST_TIMEOUT_SECONDS=45\n", 8, 45},
      // Not a number, nothing or out of range: the default, never "no limit".
      {"FEED_MAX_MB=0\nREQUEST_TIMEOUT_SECONDS=0\n", 128, 300},
      {"FEED_MAX_MB=lots\nREQUEST_TIMEOUT_SECONDS=-5\n", 128, 300},
      {"FEED_MAX_MB=100000\nREQUEST_TIMEOUT_SECONDS=9999999\n", 128, 300},
  };
  for (const Case& c : cases) {
    server_.SetSettings(c.settings);
    std::unique_ptr<KelvoConnection> connection(Connect());
    EXPECT_EQ(connection->feedMaxBytes(), c.maxMb << 20) << c.settings;
    EXPECT_EQ(connection->timeLimit().count(), c.seconds) << c.settings;
  }
}

TEST_F(KelvoFeedLimitsTest, FeedOverTheCapOrPastTheDeadlineEndsTheSyncAndChangesNothing) {
  server_.SetSettings("FEED_MAX_MB=1\nREQUEST_TIMEOUT_SECONDS=2\n");
  // A first sync that works leaves a cache and the time of a full fetch.
  ASSERT_TRUE(server_.GenerateFeed(5, 0));
  server_.SetMode("file");
  ASSERT_EQ(FetchedEvents(), 5u);
  const std::string cache = kelvo_test::ReadWholeFile(CachePath());
  const std::string lastFullFetch = LastFullFetchValue();
  ASSERT_FALSE(cache.empty());
  ASSERT_EQ(lastFullFetch.size(), 16u);

  const std::u16string tooLarge =
      u"Tidewell: Your Kelvane Calendar sent more than 1 MB of events, more than Tidewell takes in one sync, so "
      u"nothing was changed. Error code: 2030. Please see our <a>Help Center</a> for more "
      u"information.|https://support.kelvane.com/tidewell/sync-errors";
  const std::u16string tooSlow =
      u"Tidewell: Kelvane Calendar did not send your events within 2 seconds, so nothing was changed. Please try "
      u"syncing again later. Error code: 2031. Please see our <a>Help Center</a> for more "
      u"information.|https://support.kelvane.com/tidewell/sync-errors";
  struct Case {
    const char* name;
    std::string mode;
    int entries;  // of the feed file the mode sends
    std::u16string message;
  } cases[] = {
      {"a feed of 1.5 MB, gzip-compressed on the wire", "file", 1200, tooLarge},
      {"a feed of 1.5 MB as it is", "file plain", 1200, tooLarge},
      {"a feed without end", "endless", 5, tooLarge},
      {"a feed trickling at 16 bytes a second", "trickle 16", 5, tooSlow},
      {"a server that sends the headers and then nothing", "stall", 5, tooSlow},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(server_.GenerateFeed(c.entries, 0));
    server_.SetMode(c.mode);
    auto kelvo = NewKelvo();
    std::u16string message;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(kelvo->FetchEvents(nullptr, message, nullptr)) << c.name;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_LT(seconds, 20.0) << c.name << ": the fetch must end by its limit, not run on";
    EXPECT_TRUE(kelvo->events().empty()) << c.name;
    EXPECT_EQ(kelvo_test::ReadWholeFile(CachePath()), cache) << c.name << ": the cache keeps the last complete feed";
    EXPECT_EQ(LastFullFetchValue(), lastFullFetch) << c.name;
  }

  // Within the limits again, the next sync reads the feed.
  ASSERT_TRUE(server_.GenerateFeed(700, 0));
  server_.SetMode("file plain");
  EXPECT_EQ(FetchedEvents(), 700u);
}

// A feed made in memory: one series and its exception entries; with
// "mixed" every other exception entry is a cancellation (a delta).
std::string SeriesWithExceptions(int count, bool mixed = false) {
  const std::string base = "https://www.kelvane.test/calendar/feeds/default/private/full/";
  const std::string kvd = "http://schemas.kelvane.test/kvd/2005";
  std::string xml =
      "<feed xmlns='http://www.w3.org/2005/Atom' xmlns:kvd='" + kvd +
      "' xmlns:kelvo='http://schemas.kelvane.test/kelvo/2005'><updated>2030-01-01T00:00:00.000Z</updated>";
  auto entry = [&](const std::string& id, const std::string& inner, bool cancelled = false) {
    return "<entry><id>" + base + id + "</id><updated>2030-01-01T10:00:00.000Z</updated><link rel='edit' href='" +
           base + id + "/1'/><kelvo:uid value='s@x'/>" + inner + "<kvd:transparency value='" + kvd +
           "#event.opaque'/><kvd:eventStatus value='" + kvd + (cancelled ? "#event.canceled" : "#event.confirmed") +
           "'/><kelvo:sequence value='0'/></entry>";
  };
  xml += entry("s", "<kvd:recurrence>DTSTART:20300301T080000Z&#13;\nDURATION:PT900S&#13;\nRRULE:FREQ=DAILY"
                    "</kvd:recurrence>");
  for (int i = 0; i < count; ++i) {
    char start[32], moved[64];
    std::snprintf(start, sizeof start, "%04d-%02d-%02dT08:00:00.000Z", 2030 + i / 336, 1 + i / 28 % 12, 1 + i % 28);
    std::snprintf(moved, sizeof moved, "%.10sT09:00:00.000Z", start);
    xml += entry("s_" + std::to_string(i), std::string("<kvd:when startTime='") + moved + "' endTime='" + moved +
                                               "'/><kvd:originalEvent id='s' href='" + base +
                                               "s'><kvd:when startTime='" + start + "'/></kvd:originalEvent>",
                 mixed && i % 2 == 1);
  }
  return xml + "</feed>";
}

// Reading a series' exceptions costs the same for each: eight times the
// exceptions take about eight times as long, never the square of it. The
// shortest of three runs of each size is compared, so a busy machine does
// not decide it.
TEST(KelvoFeedScale, ExceptionsOfASeriesAreReadInLinearTime) {
  auto shortest = [](int count) {
    std::string xml = SeriesWithExceptions(count);
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      ComRef<IXMLDOMDocument> document;
      EXPECT_EQ(kelvoxml::ParseDocument(FromUtf8(xml), document), S_OK);
      ComRef<IXMLDOMNode> feed;
      EXPECT_EQ(kelvoxml::Select(document.Get(), u"feed", feed), S_OK);
      Kelvo kelvo(nullptr, kEmail, u"default");
      EventMap events;
      std::u16string message;
      auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(kelvo.ProcessFeed(feed.Get(), events, message, nullptr));
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      EXPECT_EQ(events.size(), 1u);
      if (!events.empty()) {
        EXPECT_EQ(events.begin()->second->recurrence()->GetExceptions().size(), size_t(count));
      }
    }
    return best;
  };
  double small = shortest(500), large = shortest(4000);
  EXPECT_LT(large / small, 24.0) << "500 exceptions: " << small << " s, 4000: " << large << " s";
}

// The same for a delta that cancels every other exception of the series and
// changes the rest, merged into the feed that holds them all.
TEST(KelvoFeedScale, ADeltaOfExceptionsIsMergedInLinearTime) {
  auto shortest = [](int count) {
    const std::u16string base = FromUtf8(SeriesWithExceptions(count));
    const std::u16string delta = FromUtf8(SeriesWithExceptions(count, true));
    double best = 1e9;
    // Three runs, as above: with two, a busy spell over both runs of the
    // large size failed it now and then.
    for (int run = 0; run < 3; ++run) {
      ComRef<IXMLDOMDocument> baseDocument, deltaDocument;
      ComRef<IXMLDOMNode> baseFeed, deltaFeed;
      EXPECT_EQ(kelvoxml::ParseDocument(base, baseDocument), S_OK);
      EXPECT_EQ(kelvoxml::ParseDocument(delta, deltaDocument), S_OK);
      EXPECT_EQ(kelvoxml::Select(baseDocument.Get(), u"feed", baseFeed), S_OK);
      EXPECT_EQ(kelvoxml::Select(deltaDocument.Get(), u"feed", deltaFeed), S_OK);
      Kelvo kelvo(nullptr, kEmail, u"default");
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(kelvo.ApplyDelta(baseFeed.Get(), deltaFeed.Get()), S_OK);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      std::vector<ComRef<IXMLDOMNode>> entries;
      EXPECT_EQ(kelvoxml::SelectAll(baseFeed.Get(), u"entry", entries), S_OK);
      EXPECT_EQ(entries.size(), size_t(count + 1)) << "the series and every exception, changed or cancelled";
    }
    return best;
  };
  // Sixteen times the exceptions: linear gives about 16, the earlier
  // comparison of every changed entry with every cancelled one gave 45.
  double small = shortest(1000), large = shortest(16000);
  EXPECT_LT(large / small, 30.0) << "1000 exceptions: " << small << " s, 16000: " << large << " s";
}

}  // namespace
