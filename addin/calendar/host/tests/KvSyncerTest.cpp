// The sync driver over calendars kept in memory: direction, pairing file,
// the mass-deletion question, failure messages for the tray program and the
// progress texts.
#include "HostTestHome.h"
#include "KvSyncer.h"
#include "MemoryCalendar.h"

#include <cstdio>

using namespace calendar_tidelink_addin;

namespace {

// Hands the driver a calendar it may delete while the test keeps the store.
class ForwardingCalendar : public Calendar {
 public:
  // Keeps only a reference, so the target must outlive the wrapper. Destroying the wrapper leaves
  // the target's store intact for the test to inspect.
  explicit ForwardingCalendar(MemoryCalendar& target) : Calendar(u"ann@kelvane.test"), target_(target) {}
  std::u16string& GetName(std::u16string& name) override { return target_.GetName(name); }
  bool FetchEvents(const DateTime* since, std::u16string& message, IProgressMonitor* progress) override {
    bool ok = target_.FetchEvents(since, message, progress);
    // Moves the fetched events into the wrapper's own events_ and gives the target whatever the
    // wrapper held before. This happens on a failed fetch too.
    events_.swap(target_.events());
    return ok;
  }
  bool LoadEvent(Event* event) override { return target_.LoadEvent(event); }
  HRESULT Import(Event* event, std::u16string& newId, std::unique_ptr<DateTime>& newUpdated,
                 std::u16string& message) override {
    return target_.Import(event, newId, newUpdated, message);
  }
  HRESULT Update(const std::u16string& id, Event* event, std::u16string& newId, std::unique_ptr<DateTime>& newUpdated,
                 std::u16string& message) override {
    return target_.Update(id, event, newId, newUpdated, message);
  }
  HRESULT Delete(const std::u16string& id, std::u16string& message) override { return target_.Delete(id, message); }
  std::unique_ptr<DateTime> GetUpdated(Event* event) override { return target_.GetUpdated(event); }

 private:
  MemoryCalendar& target_;
};

// Each factory call makes a new wrapper around the same two stores, so what one Sync writes is
// still there for the next Sync of the same test.
class FakeBackends : public SyncBackends {
 public:
  std::unique_ptr<Calendar> CreateKelvo(HINTERNET, const std::u16string& calendarId, const std::u16string& email,
                                        const std::u16string& password, const std::u16string& calendarServer,
                                        const std::u16string& accountServer, const std::u16string&) override {
    // Filled before the noKelvo check, so the arguments are recorded even when creation is
    // refused. The order is calendar id, address, password, calendar server, account server; the
    // last parameter is not kept. Each call replaces the previous record.
    seen = {calendarId, email, password, calendarServer, accountServer};
    if (noKelvo) return nullptr;
    return std::make_unique<ForwardingCalendar>(kelvo);
  }
  std::unique_ptr<Calendar> CreateOutlook(IDispatch*, const UserInfo&) override {
    return std::make_unique<ForwardingCalendar>(outlook);
  }
  // The folder id is handed out even when logonResult is a failure. It stays the same between
  // runs, and since the pairing file's name is made from it, repeated runs in one test share one
  // pairing.
  HRESULT Logon(Calendar&, const std::u16string& profile, std::u16string& entryId) override {
    logonProfile = profile;
    entryId = folderId;
    return logonResult;
  }
  void Logoff(Calendar&) override { ++logoffs; }

  MemoryCalendar kelvo{u"Kelvo"};
  MemoryCalendar outlook{u"Outlook"};
  std::vector<std::u16string> seen;
  std::u16string logonProfile;
  std::u16string folderId = u"00000000AABBCCDD";
  HRESULT logonResult = 0;
  bool noKelvo = false;
  int logoffs = 0;
};

class KvSyncerTest : public HostTestHome {
 protected:
  void SetUp() override {
    HostTestHome::SetUp();
    // Attach has to follow the base SetUp, because the library must find the temporary HOME and
    // object names when it builds its environment.
    ASSERT_TRUE(Attach());
    previous_ = SetSyncBackends(&backends_);
  }
  void TearDown() override {
    // The previous backends go back in before the fixture is destroyed, since backends_ is a
    // member and the library would otherwise keep a pointer to a dead object.
    SetSyncBackends(previous_);
    HostTestHome::TearDown();
  }
  // Replaces the whole settings file, so a second call drops the first call's values. The caller
  // ends each line with a newline.
  void WriteSettings(const std::string& lines) {
    std::ofstream(ToUtf8(GetSettingsFile())) << "[General]\n" << lines;
  }
  std::string LogText() const { return ReadFile(ToUtf8(GetLogger()->path())); }
  // Prefix "k" with n = 2 gives k0 and k1, with uids k0@uid and k1@uid. Using another prefix for
  // the other calendar keeps the two sides from sharing a uid.
  void PutEvents(MemoryCalendar& calendar, const std::u16string& prefix, int n) {
    for (int i = 0; i < n; ++i) {
      std::u16string k = prefix + IntToString(i);
      calendar.Put(k, k + u"@uid", u"Event " + k, i);
    }
  }

  FakeBackends backends_;
  SyncBackends* previous_ = nullptr;
};

// Takes the expected digest from the system's md5sum, so the library's own MD5 is not checked
// against itself. The text goes between single quotes in a shell command and must not contain one.
std::string Md5sumOf(const std::string& text) {
  FILE* p = popen(("printf '%s' '" + text + "' | md5sum").c_str(), "r");
  char out[64] = {};
  if (p) {
    if (!fgets(out, sizeof out, p)) out[0] = 0;
    pclose(p);
  }
  // md5sum prints 32 hex digits and then a file name, so only the first 32 characters count. If
  // the command gave no output these are NULs, and the comparison fails.
  std::string hex(out, 32);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace

TEST(KvSyncerMode, SettingOverridesTheAccountsSyncMode) {
  struct {
    int user;
    const char16_t* setting;
    int mode;
  } cases[] = {{1, u"", 3},        {2, u"", 1},         {3, u"", 2},       {0, u"", 3},
               {7, u"", 3},        {2, u"OUTLOOK", 2},  {3, u"KELVO", 1},  {2, u"outlook", 3},
               {3, u"Kelvo", 3},   {1, u"BOTH", 3}};
  // An empty setting leaves the choice to the account: 2 gives 1, 3 gives 2, and the other tested
  // values give 3. A setting is matched by exact case, and an unknown one gives 3 without falling
  // back to the account, so account 2 with "outlook" yields 3 and not 1.
  for (const auto& c : cases)
    EXPECT_EQ(KvSyncer::ChooseSyncMode(c.user, c.setting), c.mode) << c.user << " " << ToUtf8(c.setting);
}

TEST(KvSyncerPairing, NameIsTheMd5OfAddressCalendarAndFolderInUpperCaseHex) {
  EXPECT_EQ(KvSyncer::PairingFileName(u"ann@kelvane.test", u"default", u"00AB"),
            Md5sumOf("ann@kelvane.test:default:00AB"));
  // A bare user name is completed first, so both forms name one pairing.
  EXPECT_EQ(KvSyncer::PairingFileName(KvSyncer::CompleteEmail(u"ann"), u"default", u"00AB"),
            KvSyncer::PairingFileName(u"ann@kelvane.test", u"default", u"00AB"));
  EXPECT_EQ(KvSyncer::CompleteEmail(u"ann@example.org"), u"ann@example.org");
  // Each name below differs from this one in a single part, so address, calendar and folder must
  // each affect the result. Otherwise two pairings would share one file.
  const std::string base = KvSyncer::PairingFileName(u"ann@kelvane.test", u"default", u"00AB");
  EXPECT_NE(KvSyncer::PairingFileName(u"ann@kelvane.test", u"work", u"00AB"), base);
  EXPECT_NE(KvSyncer::PairingFileName(u"bob@kelvane.test", u"default", u"00AB"), base);
  EXPECT_NE(KvSyncer::PairingFileName(u"ann@kelvane.test", u"default", u"00AC"), base);
}

TEST_F(KvSyncerTest, MassDeletionAsksAboveTenAndStopsAtTheFirstNo) {
  const std::string first =
      "Tidewell: Warning|Tidewell has detected that you have deleted 11 events from your Outlook calendar. This will "
      "delete 11 events from your Kelvane Calendar.\nProceed with the operation?";
  // The limit applies to each side and not to the sum: 10 and 10 ask nothing although 20 events
  // go. With 11 and 12, a first IDNO ends the matter after one box, while IDYES leads to the
  // second question. IDCANCEL counts as a refusal.
  struct {
    int leftDeletes, rightDeletes;
    std::vector<int> answers;
    bool result;
    size_t boxes;
  } cases[] = {
      {10, 10, {}, true, 0},         {11, 0, {IDYES}, true, 1},        {11, 0, {IDNO}, false, 1},
      {11, 12, {IDNO}, false, 1},    {11, 12, {IDYES, IDYES}, true, 2}, {0, 12, {IDCANCEL}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.leftDeletes) + "/" + std::to_string(c.rightDeletes));
    boxes_.clear();
    boxAnswers_ = c.answers;
    // Slots 2 and 5 carry the deletions for the left and right side; the other counts stay zero
    // because only deletions matter here.
    int counts[6] = {0, 0, c.leftDeletes, 0, 0, c.rightDeletes};
    EXPECT_EQ(KvSyncer::ConfirmMassDelete(counts), c.result);
    ASSERT_EQ(boxes_.size(), c.boxes);
    if (c.leftDeletes == 11) {
      EXPECT_EQ(boxes_[0], first);
    }
  }
  // The last case has deletions only on the right, so its single box shows the text for the
  // opposite direction.
  EXPECT_EQ(boxes_.back(),
            "Tidewell: Warning|Tidewell has detected that you have deleted 12 events from your Kelvane Calendar. This "
            "will delete 12 events from your Outlook calendar.\nProceed with the operation?");
}

TEST_F(KvSyncerTest, ProgressGoesToTheStatusBlockAndCancellationComesFromTheStopEvent) {
  ProgressImpl progress;
  progress.SetTaskName(u"Loading");
  EXPECT_EQ(ReadTaskbarStatus(), u"Loading");
  progress.Worked(12);
  // 12 plus 0.9 must still read 12%: a partial step is not rounded up to 13.
  progress.InternalWorked(0.9);
  progress.SubTask(u"Lunch");
  EXPECT_EQ(ReadTaskbarStatus(), u"Progress: 12%\nAction: Loading\nItem Lunch");
  // An empty item removes the whole third line, including the line break before it.
  progress.SubTask(u"");
  EXPECT_EQ(ReadTaskbarStatus(), u"Progress: 12%\nAction: Loading");

  EXPECT_FALSE(progress.IsCanceled());
  SetEvent(GetStopSyncEvent());
  EXPECT_TRUE(progress.IsCanceled());
  EXPECT_TRUE(progress.IsCanceled());  // manual reset: only the tray program clears it
  ResetEvent(GetStopSyncEvent());
  EXPECT_FALSE(progress.IsCanceled());
}

TEST_F(KvSyncerTest, OneRunBringsBothCalendarsInStepUnderItsPairingFile) {
  WriteSettings("EMAIL=ann\nPASSWORD=s3cret-Pa55\nPROFILE=Work\n");
  PutEvents(backends_.kelvo, u"k", 2);
  PutEvents(backends_.outlook, u"o", 1);

  KvSyncer::Sync(nullptr, true);

  // Two hosted events and one Outlook event without a common uid: a run in both directions leaves
  // all three on each side.
  EXPECT_EQ(backends_.kelvo.store().size(), 3u);
  EXPECT_EQ(backends_.outlook.store().size(), 3u);
  ASSERT_EQ(backends_.seen.size(), 5u);
  // The settings name neither a calendar nor a server, so this value and the server below are the
  // defaults.
  EXPECT_EQ(backends_.seen[0], u"default");
  EXPECT_EQ(backends_.seen[1], u"ann@kelvane.test");
  EXPECT_EQ(backends_.seen[2], u"s3cret-Pa55");
  EXPECT_EQ(backends_.seen[3], u"https://www.kelvane.test");
  EXPECT_EQ(backends_.logonProfile, u"Work");
  EXPECT_EQ(backends_.logoffs, 1);
  // The name is built from the completed address although the settings hold only "ann".
  const std::string name = KvSyncer::PairingFileName(u"ann@kelvane.test", u"default", backends_.folderId);
  EXPECT_TRUE(std::filesystem::exists(ToUtf8(GetDataFilesDir()) + name));
  EXPECT_EQ(ReadTrayMessage(), u"");
  EXPECT_FALSE(ReadTaskbarStatus().empty());

  const std::string log = LogText();
  EXPECT_NE(log.find("Sync data file to use: " + name), std::string::npos);
  EXPECT_NE(log.find("user = ann@kelvane.test"), std::string::npos);
  // The password reaches the backend, as checked above, but must not appear in the log.
  EXPECT_EQ(log.find("s3cret-Pa55"), std::string::npos);
}

TEST_F(KvSyncerTest, ModeOutlookWritesOnlyTheHostedCalendar) {
  WriteSettings("EMAIL=ann@kelvane.test\nSYNC_MODE=OUTLOOK\n");
  PutEvents(backends_.kelvo, u"k", 2);
  PutEvents(backends_.outlook, u"o", 1);
  KvSyncer::Sync(nullptr, false);
  // Both sides start with events the other lacks, so a run in both directions would have written
  // here as well.
  EXPECT_EQ(backends_.outlook.writes_, 0);
  EXPECT_GT(backends_.kelvo.writes_, 0);
}

TEST_F(KvSyncerTest, DecliningTheMassDeletionLeavesBothCalendarsAsTheyWere) {
  WriteSettings("EMAIL=ann@kelvane.test\n");
  PutEvents(backends_.kelvo, u"k", 12);
  // This first run records the pairing. Without it, the events missing from Outlook later would
  // look like new hosted events and not like deletions.
  KvSyncer::Sync(nullptr, true);
  ASSERT_EQ(backends_.outlook.store().size(), 12u);

  backends_.outlook.store().clear();  // the user emptied the Outlook calendar
  boxAnswers_ = {IDNO};
  KvSyncer::Sync(nullptr, true);
  // One box in total: the first run deleted nothing and asked nothing, and the second found 12
  // deletions, above the limit of ten.
  EXPECT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(backends_.kelvo.store().size(), 12u);

  // The refused run must not use up the deletions. The next run has to find all 12 again, or the
  // hosted calendar would not end up empty.
  boxAnswers_ = {IDYES};
  KvSyncer::Sync(nullptr, true);
  EXPECT_EQ(backends_.kelvo.store().size(), 0u);
}

TEST_F(KvSyncerTest, FailedLoadingReachesTheTrayUnlessAnAutomaticRunJustLacksTheConnection) {
  WriteSettings("EMAIL=ann@kelvane.test\n");
  const std::u16string offline = LoadResString(IDS_CONNECT_TO_INTERNET);
  // Only an automatic run that is offline stays silent. A manual run reports the same text, and a
  // different failure is reported in either kind of run.
  struct {
    bool manual;
    bool offline;
    bool posted;
  } cases[] = {{true, true, true}, {false, true, false}, {false, false, true}, {true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.manual) + std::to_string(c.offline));
    // Clears the message left by the previous case, which would otherwise be read as this one's
    // result.
    PostTrayMessage(u"");
    // A failing fetch with the service connection's text, or a text of its own.
    std::u16string expected = c.offline ? offline : u"fetch failed";
    class MessageCalendar : public ForwardingCalendar {
     public:
      MessageCalendar(MemoryCalendar& t, std::u16string m) : ForwardingCalendar(t), m_(std::move(m)) {}
      bool FetchEvents(const DateTime* s, std::u16string& message, IProgressMonitor* p) override {
        bool ok = ForwardingCalendar::FetchEvents(s, message, p);
        // The text is replaced only after a real failure of the store, which failFetch_ brings
        // about below.
        if (!ok) message = m_;
        return ok;
      }
      std::u16string m_;
    };
    class Backends : public FakeBackends {
     public:
      std::u16string m;
      std::unique_ptr<Calendar> CreateKelvo(HINTERNET, const std::u16string&, const std::u16string&,
                                            const std::u16string&, const std::u16string&, const std::u16string&,
                                            const std::u16string&) override {
        return std::make_unique<MessageCalendar>(kelvo, m);
      }
    } failing;
    failing.kelvo.failFetch_ = true;
    failing.m = expected;
    SetSyncBackends(&failing);
    KvSyncer::Sync(nullptr, c.manual);
    EXPECT_EQ(ReadTrayMessage(), c.posted ? expected : u"");
    // failing lives for one pass of the loop, so the library must be pointed away from it before
    // the pass ends.
    SetSyncBackends(&backends_);
  }
}

TEST_F(KvSyncerTest, OutlookLogonFailureReportsCode2006AndAMissingServiceClientStaysSilent) {
  WriteSettings("EMAIL=ann@kelvane.test\n");
  backends_.logonResult = E_FAIL;
  // An automatic run: unlike a missing connection, a failed Outlook logon is reported even when
  // nobody started the sync by hand.
  KvSyncer::Sync(nullptr, false);
  EXPECT_NE(ReadTrayMessage().find(u"Error code: 2006"), std::u16string::npos);

  PostTrayMessage(u"");
  // logonResult is still E_FAIL, so the empty tray message below also shows that error 2006 was
  // not posted this time.
  backends_.noKelvo = true;
  KvSyncer::Sync(nullptr, true);
  EXPECT_EQ(ReadTrayMessage(), u"");
  EXPECT_NE(LogText().find("Unable to login into Kelvo."), std::string::npos);
}

TEST_F(KvSyncerTest, EmptyAddressIsReportedAndTheRunGoesOnWithTheCompletedAddress) {
  // No settings were written, so the address is empty. Completing it adds only the domain, which
  // gives the "@kelvane.test" seen below.
  KvSyncer::Sync(nullptr, true);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].rfind("Error|", 0), 0u);
  EXPECT_NE(LogText().find("Empty email address"), std::string::npos);
  ASSERT_EQ(backends_.seen.size(), 5u);
  EXPECT_EQ(backends_.seen[1], u"@kelvane.test");
}
