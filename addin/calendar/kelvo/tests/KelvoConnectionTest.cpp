// The service connection against the stand-in service run as a real process.
#include "KelvoConnection.h"
#include "Logger.h"
#include "StandInService.h"
#include "StringUtils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

using calendar_tidelink_addin::KelvoConnection;

namespace {

const char16_t kEmail[] = u"ann@example.org";
const char16_t kPassword[] = u"correct horse battery";

// A key store in memory, installed for the connection.
struct MemoryKeyStore {
  // Open to the tests, which read what the connection stored or clear it to force a new login.
  std::map<std::string, std::u16string> values;
  // The functions keep a pointer to this object, so it must stay alive until another store is
  // installed; the fixture's TearDown sees to that.
  void Install() {
    // Reading looks the key up with count first. Plain indexing would create an empty value for a
    // missing key and spoil the checks that a key was not stored.
    calendar_tidelink_addin::SetKelvoKeyStore(
        {[this](const std::string& k) { return values.count(k) ? values[k] : std::u16string(); },
         [this](const std::string& k, const std::u16string& v) { values[k] = v; }});
  }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The text a client sends: no id, stamp or edit link, which come back in the service's reply. The
// UID has no @ part, so the entry gets a base-32 name.
const char16_t kEntry[] =
    u"<entry xmlns='http://www.w3.org/2005/Atom' xmlns:kvd='http://schemas.kelvane.test/kvd/2005' "
    u"xmlns:kelvo='http://schemas.kelvane.test/kelvo/2005'><title type='text'>Lunch</title>"
    u"<kelvo:uid value='040000008200E00074C5B7101A82E008-lunch'/>"
    u"<kvd:when startTime='2030-05-06T11:00:00.000Z' endTime='2030-05-06T12:00:00.000Z'/>"
    u"<kvd:eventStatus value='http://schemas.kelvane.test/kvd/2005#event.confirmed'/>"
    u"<kelvo:sequence value='0'/></entry>";

// Gives each test an empty service and an empty key store. Connections made in one test share
// both, so a token or session saved by one is there for the next, and the service log shows
// whether a new login took place.
class KelvoConnectionTest : public ::testing::Test {
 protected:
  // The key store has to be in place before Connect, because a new connection already knows at
  // construction whether it has a token.
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    keys_.Install();
    session_ = InternetOpenW(u"tidewell-test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(session_, nullptr);
    SetLogger(std::make_unique<Logger>(Logger::VERBOSE, FromUtf8(service_.home()), u"kelvo.log"));
  }
  // The key store is global to the connection code. An empty one replaces it here, before the
  // fixture and its keys_ are destroyed.
  void TearDown() override {
    SetLogger(nullptr);
    InternetCloseHandle(session_);
    calendar_tidelink_addin::SetKelvoKeyStore({});
  }
  std::unique_ptr<KelvoConnection> Connect(const std::u16string& email = kEmail,
                                           const std::u16string& password = kPassword) {
    return std::make_unique<KelvoConnection>(session_, u"default", StandInService::Server(), StandInService::Server(),
                                             email, password, u"Kelvane-Tarvel-0.9.4.1 Test-1.0 Mode-1");
  }
  std::string Log() { return ReadFile(service_.home() + "/kelvo.log"); }
  std::string ServiceLog() { return ReadFile(service_.home() + "/service.log"); }

  StandInService service_{"[]"};
  MemoryKeyStore keys_;
  HINTERNET session_ = nullptr;
};

// Tries the right account, a wrong password and an unknown address. A refusal must name the
// address and leave no token, neither in the connection nor in the store.
TEST_F(KelvoConnectionTest, LoginAcceptsTheAccountAndRefusesWrongCredentials) {
  struct Case {
    std::u16string email, password;
    bool ok;
  } cases[] = {
      {kEmail, kPassword, true},
      {kEmail, u"correct horse", false},
      {u"nobody@example.org", kPassword, false},
  };
  for (const Case& c : cases) {
    // Without this a token stored by the case before could be taken over by the new connection.
    keys_.values.clear();
    auto connection = Connect(c.email, c.password);
    std::u16string message;
    EXPECT_EQ(connection->Login(message), c.ok) << ToUtf8(c.email);
    if (c.ok) {
      EXPECT_TRUE(message.empty());
      EXPECT_FALSE(keys_.values["kelvoconnection_auth_token"].empty());
      EXPECT_EQ(keys_.values["kelvoconnection_user_id"], c.email);
    } else {
      EXPECT_NE(message.find(c.email), std::u16string::npos) << "the message names the address";
      EXPECT_FALSE(connection->HasToken());
      // Uses count because indexing the map would add the key being checked for.
      EXPECT_EQ(keys_.values.count("kelvoconnection_auth_token"), 0u);
    }
  }
  // The wrong password and the unknown address give one refused login each.
  EXPECT_EQ(CountOf(ServiceLog(), "POST /accounts/Ostrelin 403"), 2);
}

TEST_F(KelvoConnectionTest, NoServerGivesTheConnectMessage) {
  service_.Stop();
  auto connection = Connect();
  std::u16string message, reply;
  EXPECT_FALSE(connection->Login(message));
  EXPECT_EQ(message, u"Please connect to the internet to use Tidewell.");
  // Emptied so that the last check sees the text set by AddEntry and not the one left by Login.
  message.clear();
  // With no answer from a server there is no HTTP status, and the result is 0.
  EXPECT_EQ(connection->AddEntry(kEntry, reply, message), 0);
  EXPECT_EQ(message, u"Please connect to the internet to use Tidewell.");
}

// Takes one entry through insert, conflict, lookup, update and delete on a single connection. Each
// edit link comes from a reply, since an update makes the previous link useless.
TEST_F(KelvoConnectionTest, EntryLifecycleWithStatusCodesAndSession) {
  auto connection = Connect();
  std::u16string message, reply;
  // The first request logs in, is redirected to get its session and is sent again.
  ASSERT_EQ(connection->AddEntry(kEntry, reply, message), 201) << ToUtf8(message);
  EXPECT_FALSE(keys_.values["kelvoconnection_session_id"].empty());
  EXPECT_NE(reply.find(u"<link rel=\"edit\""), std::u16string::npos);
  // The same UID again: the service reports the conflict with the entry it has.
  std::u16string conflict;
  EXPECT_EQ(connection->AddEntry(kEntry, conflict, message), 409);
  EXPECT_NE(conflict.find(u"Lunch"), std::u16string::npos);

  // The entry by its UID (an Outlook UID: base-32 name).
  std::u16string byId;
  ASSERT_TRUE(connection->GetEntryById(u"040000008200E00074C5B7101A82E008-lunch", u"", false, byId, message));
  // The lookup returns the same text as the insert did, so either can supply the edit link.
  EXPECT_EQ(byId, reply);

  size_t at = reply.find(u"rel=\"edit\"");
  // Searching from the rel attribute avoids the href of another link. The 6 skips the characters
  // of href=" so that the address begins right after the quote.
  size_t href = reply.find(u"href=\"", at) + 6;
  Url edit;
  ASSERT_TRUE(Url::Parse(reply.substr(href, reply.find(u'"', href) - href), edit));

  std::u16string changed = kEntry;
  // The 5 is the length of Lunch. The search is case-sensitive and so passes over the lower-case
  // lunch in the UID.
  changed.replace(changed.find(u"Lunch"), 5, u"Late lunch");
  std::u16string updated;
  EXPECT_EQ(connection->UpdateEntry(edit, changed, false, updated, message), 200);
  EXPECT_NE(updated.find(u"Late lunch"), std::u16string::npos);
  // The old edit link is stale now.
  EXPECT_EQ(connection->UpdateEntry(edit, changed, false, updated, message), 409);

  Url current;
  // The delete needs a current link, so it is taken from updated and not from the first reply.
  size_t h2 = updated.find(u"href=\"", updated.find(u"rel=\"edit\"")) + 6;
  ASSERT_TRUE(Url::Parse(updated.substr(h2, updated.find(u'"', h2) - h2), current));
  EXPECT_TRUE(connection->DeleteEntry(current, message));
  // The third argument decides whether a deleted entry counts as found: false hides it, true
  // returns it with the status canceled.
  EXPECT_FALSE(connection->GetEntryById(u"040000008200E00074C5B7101A82E008-lunch", u"", false, byId, message));
  EXPECT_TRUE(connection->GetEntryById(u"040000008200E00074C5B7101A82E008-lunch", u"", true, byId, message));
  EXPECT_NE(byId.find(u"#event.canceled"), std::u16string::npos);
  EXPECT_EQ(CountOf(ServiceLog(), "POST /accounts/Ostrelin 200"), 1) << "one login for the whole run";
}

// Four connections in turn show when a stored token is used: by the same address yes, by another
// no, and after a refusal it is replaced through a single new login.
TEST_F(KelvoConnectionTest, StoredTokenIsReusedOnlyForItsAddressAndRenewedOn401) {
  std::u16string message, reply;
  {
    auto first = Connect();
    ASSERT_EQ(first->AddEntry(kEntry, reply, message), 201);
  }
  EXPECT_EQ(CountOf(ServiceLog(), "POST /accounts/Ostrelin"), 1);
  {
    // Same address: the stored token and session are taken over, no login.
    auto second = Connect();
    EXPECT_TRUE(second->HasToken());
    EXPECT_TRUE(second->GetEntryById(u"040000008200E00074C5B7101A82E008-lunch", u"", false, reply, message));
    // Leaves out the status, so a refused login would raise the count too.
    EXPECT_EQ(CountOf(ServiceLog(), "POST /accounts/Ostrelin"), 1);
  }
  {
    // Another address does not get ann's token.
    auto other = Connect(u"bob@example.org", u"b0b's secret");
    EXPECT_FALSE(other->HasToken());
  }
  // The service forgot its tokens (restart): 401, one login, the request is sent again.
  service_.Stop();
  ASSERT_TRUE(service_.Start());
  auto third = Connect();
  EXPECT_TRUE(third->GetEntryById(u"040000008200E00074C5B7101A82E008-lunch", u"", false, reply, message))
      << ToUtf8(message) << ServiceLog();
  EXPECT_NE(ServiceLog().find("401"), std::string::npos);
  // The expected count is one, not two, so it covers the login after the restart and not the one
  // made by the first connection.
  EXPECT_EQ(CountOf(ServiceLog(), "POST /accounts/Ostrelin 200"), 1);
}

// Looks in the client's log, and for the token in the service's log as well, after a run that
// logged in and made two requests.
TEST_F(KelvoConnectionTest, PasswordAndTokenNeverReachTheLog) {
  auto connection = Connect();
  std::u16string message, reply;
  ASSERT_EQ(connection->AddEntry(kEntry, reply, message), 201);
  ASSERT_TRUE(connection->GetEntryById(u"040000008200E00074C5B7101A82E008-lunch", u"", true, reply, message));
  std::string log = Log();
  // An empty log would pass every check for absence below.
  ASSERT_FALSE(log.empty());
  std::string token = ToUtf8(keys_.values["kelvoconnection_auth_token"]);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(ServiceLog().find(token), std::string::npos);
  // The words are searched for one by one, so a password written with its spaces encoded as %20 is
  // found too.
  EXPECT_EQ(log.find("correct"), std::string::npos);
  EXPECT_EQ(log.find("horse"), std::string::npos);
}

// The session parameter travels in the query of every request; no log line
// may carry it.
TEST_F(KelvoConnectionTest, SessionIdNeverReachesTheLog) {
  auto connection = Connect();
  std::u16string message, reply;
  ASSERT_EQ(connection->AddEntry(kEntry, reply, message), 201);
  ASSERT_TRUE(connection->GetEntryById(u"040000008200E00074C5B7101A82E008-lunch", u"", true, reply, message));
  // The value is taken from the key store, so the search is for the real session id and not for
  // the parameter's name.
  std::string session = ToUtf8(keys_.values["kelvoconnection_session_id"]);
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(Log().find(session), std::string::npos);
  EXPECT_EQ(ServiceLog().find(session), std::string::npos);
}

}  // namespace
