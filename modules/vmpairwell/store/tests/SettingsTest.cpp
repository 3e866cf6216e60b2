// Partnerships, the recent list, the settings file, the registry options
// and the configuration manager; and the one lock they share.
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include "CLogFile.h"
#include "ConfigurationManager.h"
#include "Settings.h"
#include "StoreTestSupport.h"
#include "winsys.h"

using namespace StoreTest;

namespace {

CSynchroGroupPtr Group(const std::string& name) { return CSynchroGroupPtr(new CSynchroGroup(name)); }

std::vector<std::string> Names(const CMRUSynchroGroupsList& list) {
  std::vector<std::string> names;
  for (const CSynchroGroupPtr& g : list.GetGroups()) names.push_back(g->GetName());
  return names;
}

// Records what the configuration manager reports. The engine host saves the
// settings on the calling thread; the manager must not hold anything that
// makes this wait.
struct ChangeRecorder {
  std::function<void()> Callback() {
    return [this] {
      calls.push_back("OnConfigurationChanged");
      std::thread other([this] { if (settings) settings->Save(); });
      other.join();
    };
  }
  std::vector<std::string> calls;
  CSettingsPtr settings;
};

}  // namespace

TEST(RecentPartners, KeepsFiveMostRecentFirstAndOneEntryPerName) {
  CMRUSynchroGroupsList list;
  for (const char* n : {"A", "B", "C", "D", "E", "F"}) list.Add(Group(n));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"F", "E", "D", "C", "B"}));

  CMRUSynchroGroupsList abc;
  for (const char* n : {"C", "B", "A"}) abc.Add(Group(n));
  CSynchroGroupPtr spaced = Group(" b ");
  abc.Add(spaced);
  EXPECT_EQ(Names(abc), (std::vector<std::string>{" b ", "A", "C"}));
  EXPECT_EQ(abc.GetGroups()[0].Get(), spaced.Get());
  abc.Add(Group(""));
  abc.Add(Group("  \t"));
  EXPECT_EQ(abc.GetCount(), 3u);

  // Reading keeps every stored entry; the next Add cuts to five.
  CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
  ar->WriteInt(1).WriteInt(7);
  for (int i = 0; i < 7; ++i) Group("G" + std::to_string(i))->Serialize(*ar);
  ar->Rewind();
  CMRUSynchroGroupsList seven;
  seven.Deserialize(*ar);
  EXPECT_EQ(seven.GetCount(), 7u);
  seven.Add(Group("new"));
  EXPECT_EQ(Names(seven), (std::vector<std::string>{"new", "G0", "G1", "G2", "G3"}));
}

TEST(Partnerships, NamesDifferingInCaseAreOneKeyAndClonesShareNoNodes) {
  CSynchroGroupsContainer groups;
  CSynchroGroupPtr one = Group("PC-ONE");
  groups.Put(one);
  EXPECT_EQ(groups.Find("pc-one").Get(), one.Get());
  CSynchroGroupPtr other = Group("pc-one");
  groups.Put(other);
  EXPECT_EQ(groups.GetCount(), 1u);
  EXPECT_EQ(groups.Find("PC-ONE").Get(), other.Get());

  one->GetFolderAssocTrees()->GetAt(0)->AddChild(CFolderAssocDescNodePtr(new CFolderAssocDescNode()));
  CSynchroGroupPtr copy = one->Clone();
  EXPECT_EQ(copy->GetId(), one->GetId());
  EXPECT_NE(copy->GetFolderAssocTrees()->GetAt(0)->Children()[0].Get(),
            one->GetFolderAssocTrees()->GetAt(0)->Children()[0].Get());
  EXPECT_NE(Group("x")->GetId(), Group("x")->GetId());
  EXPECT_EQ(one->GetId().size(), 38u);
  EXPECT_EQ(one->GetId().front(), '{');

  groups.ReleaseAll();
  EXPECT_EQ(groups.GetCount(), 0u);
}

TEST(SettingsFile, DefaultsMissingFileTruncatedFileAndFailedSave) {
  std::string dir = MakeTempDir("settings-file");
  CSettingsPtr none(new CSettings(dir + "/Settings.dat"));
  none->Load();
  EXPECT_EQ(none->GetListeningPort(), 5998);
  EXPECT_FALSE(none->GetAutoSync());
  EXPECT_FALSE(none->GetShowNotificationWindow());
  EXPECT_TRUE(none->GetMinimizeToTray());
  EXPECT_FALSE(none->GetActiveSynchroGroup());

  // A file that ends after the port item.
  WriteAll(dir + "/Settings.dat", Bytes{4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0x39, 0x30, 0, 0});
  CSettingsPtr cut(new CSettings(dir + "/Settings.dat"));
  cut->Load();
  EXPECT_EQ(cut->GetListeningPort(), 12345);
  EXPECT_TRUE(cut->GetMinimizeToTray());
  EXPECT_EQ(cut->GetLastSyncTime(), 0);

  // A port outside 1-65535 in the file is refused for the default, which
  // the program can listen on; the ends of the range stay.
  for (int32_t port : {0, -1, 65536, 70000, 1, 65535}) {
    VmMemoryArchive ar;
    ar.WriteInt(1).WriteInt(port);
    ASSERT_TRUE(ar.WriteFile(dir + "/Settings.dat"));
    CSettingsPtr read(new CSettings(dir + "/Settings.dat"));
    read->Load();
    EXPECT_EQ(read->GetListeningPort(), CSettings::IsValidPort(port) ? port : 5998) << port;
  }

  // A full round through the file.
  CSettingsPtr s(new CSettings(dir + "/Settings.dat"));
  s->SetAutoSync(true);
  s->SetLastSyncTime(1700000000);
  CSynchroGroupPtr g = Group("PC2");
  g->SetLocalProfile("Mine");
  s->SetActiveSynchroGroup(g);
  ASSERT_TRUE(s->Save());
  CSettingsPtr back(new CSettings(dir + "/Settings.dat"));
  back->Load();
  EXPECT_TRUE(back->GetAutoSync());
  EXPECT_EQ(back->GetLastSyncTime(), 1700000000);
  ASSERT_TRUE(back->GetActiveSynchroGroup());
  EXPECT_EQ(back->GetActiveSynchroGroup()->GetId(), g->GetId());
  EXPECT_EQ(back->GetActiveSynchroGroup()->GetLocalProfile(), "Mine");
  EXPECT_EQ(back->GetMRUSynchroGroupsList()->GetCount(), 1u);

  // A folder that does not exist: the save fails, is reported, and the old
  // file elsewhere is untouched.
  CSettingsPtr lost(new CSettings(dir + "/missing/Settings.dat"));
  EXPECT_FALSE(lost->Save());
  EXPECT_FALSE(FileExists(dir + "/missing/Settings.dat"));
}

namespace {
std::string LogText() {
  std::string path = Patterns::CMeyersSingletonT<CLogFile>::Instance().GetFilePath();
  Bytes bytes = ReadAll(path);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> KeptFiles(const std::string& dir) {
  std::vector<std::string> kept;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind("Settings.dat.damaged-", 0) == 0) kept.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  return kept;
}
}  // namespace

// A settings file that cannot be read whole is kept beside it under a time
// stamp, logged with what to do, and no partnership is taken from it; the
// next save writes a new file and leaves the kept one as it was. An empty
// or missing file is the first start; a file without the check (an earlier
// version's) is read as before.
TEST(SettingsFile, DamagedFileIsKeptAsideAndNeverOverwritten) {
  std::string source = MakeTempDir("settings-good") + "/Settings.dat";
  CSettingsPtr good(new CSettings(source));
  good->SetListeningPort(6001);
  CSynchroGroupPtr group = Group("PC2");
  group->SetLocalProfile("Mine");
  good->SetActiveSynchroGroup(group);
  ASSERT_TRUE(good->Save());
  const Bytes saved = ReadAll(source);
  VmMemoryArchive older;
  good->Serialize(older);
  const Bytes unchecked = BytesOf(older);
  ASSERT_EQ(saved.size(), unchecked.size() + 16);

  auto flipped = [&](size_t at) {
    Bytes b = saved;
    b[at] ^= 0x20;
    return b;
  };
  typedef CSettings::ELoadResult R;
  struct {
    const char* name;
    bool present;
    Bytes bytes;
    R result;
    bool partnership;
    int32_t port;
  } cases[] = {
      {"missing", false, {}, R::FirstStart, false, 5998},
      {"empty", true, {}, R::FirstStart, false, 5998},
      {"whole", true, saved, R::Loaded, true, 6001},
      {"earlier version without a check", true, unchecked, R::Loaded, true, 6001},
      {"cut in half", true, Bytes(saved.begin(), saved.begin() + saved.size() / 2), R::Damaged, false, 6001},
      {"cut by one byte", true, Bytes(saved.begin(), saved.end() - 1), R::Damaged, false, 6001},
      {"a byte of a name flipped", true, flipped(saved.size() / 2), R::Damaged, false, 5998},
      {"the port flipped", true, flipped(12), R::Damaged, false, 5998},
      {"the check flipped", true, flipped(saved.size() - 10), R::Damaged, false, 6001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = MakeTempDir("settings-damage");
    std::string path = dir + "/Settings.dat";
    if (c.present) WriteAll(path, c.bytes);
    const size_t logBefore = LogText().size();
    CSettingsPtr s(new CSettings(path));
    s->Load();
    const CSettings::SLoadOutcome outcome = s->GetLoadOutcome();
    EXPECT_EQ(c.result, outcome.result);
    EXPECT_EQ(c.partnership, s->GetActiveSynchroGroup() != nullptr);
    EXPECT_EQ(c.port, s->GetListeningPort());
    std::vector<std::string> kept = KeptFiles(dir);
    const std::string logged = LogText().substr(logBefore);
    if (c.result != R::Damaged) {
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ("", s->DescribeLoadOutcome());
      EXPECT_EQ(std::string::npos, logged.find("Settings.dat")) << logged;
      continue;
    }
    // Kept byte for byte, named in the log and in what the window shows.
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(kept[0], outcome.keptAs);
    EXPECT_EQ(c.bytes, ReadAll(kept[0]));
    EXPECT_FALSE(FileExists(path));
    EXPECT_NE(std::string::npos, logged.find("is damaged")) << logged;
    EXPECT_NE(std::string::npos, logged.find(kept[0])) << logged;
    EXPECT_NE(std::string::npos, logged.find("configuration wizard")) << logged;
    EXPECT_NE(std::string::npos, s->DescribeLoadOutcome().find(kept[0]));
    // The next save writes a new file beside the kept one.
    ASSERT_TRUE(s->Save());
    EXPECT_EQ(c.bytes, ReadAll(kept[0]));
    CSettingsPtr again(new CSettings(path));
    again->Load();
    EXPECT_EQ(R::Loaded, again->GetLoadOutcome().result);
    EXPECT_EQ(1u, KeptFiles(dir).size());
  }
}

// A settings file that cannot be read at all (here a folder in its place)
// is left as it is and nothing is saved over it.
TEST(SettingsFile, UnreadableFileIsNeverSavedOver) {
  std::string dir = MakeTempDir("settings-unreadable");
  std::string path = dir + "/Settings.dat";
  ASSERT_EQ(0, mkdir(path.c_str(), 0700));
  WriteAll(path + "/inside", Bytes{1, 2, 3});
  CSettingsPtr s(new CSettings(path));
  s->Load();
  EXPECT_EQ(CSettings::ELoadResult::Unreadable, s->GetLoadOutcome().result);
  EXPECT_NE(std::string::npos, s->DescribeLoadOutcome().find("nothing is saved over it"));
  EXPECT_FALSE(s->Save());
  EXPECT_EQ((Bytes{1, 2, 3}), ReadAll(path + "/inside"));
  EXPECT_TRUE(KeptFiles(dir).empty());
}

TEST(SettingsFile, ActiveGroupNameIsTrimmedAndCaseBlind) {
  CSettingsPtr s(new CSettings(std::string("unused")));
  s->SetActiveSynchroGroup(Group("PC2"));
  s->SetActiveGroupName("  PC2 ");
  ASSERT_TRUE(s->GetActiveSynchroGroup());
  EXPECT_EQ(s->GetActiveGroupName(), "PC2");

  CSynchroGroupPtr blanks = Group(" PC3 ");
  s->GetSynchroGroups()->Put(blanks);
  s->SetActiveGroupName(" PC3 ");
  EXPECT_FALSE(s->GetActiveSynchroGroup());

  CSynchroGroupPtr lower = Group("pc2");
  s->SetActiveSynchroGroup(lower);
  EXPECT_EQ(s->GetSynchroGroups()->GetCount(), 2u);
  EXPECT_EQ(s->GetActiveSynchroGroup().Get(), lower.Get());
  EXPECT_EQ(s->GetMRUSynchroGroupsList()->GetCount(), 1u);
}

TEST(RegistryOptions, DwordValuesOnly) {
  CRegOptionsManager reg;
  EXPECT_EQ(reg.GetOption("AlreadyConfigured"), 0u);
  reg.SetAlreadyConfigured(1);
  EXPECT_EQ(reg.GetOption("AlreadyConfigured"), 1u);
  EXPECT_EQ(reg.GetOption("AutoSyncSleepTime"), 0u);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Velmora\\Pairwell", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  const char text[] = "1";
  RegSetValueExA(key, "AlreadyConfigured", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text));
  DWORD seconds = 9;
  RegSetValueExA(key, "AutoSyncSleepTime", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seconds), sizeof(seconds));
  RegCloseKey(key);
  EXPECT_EQ(reg.GetOption("AlreadyConfigured"), 0u);
  EXPECT_EQ(reg.GetOption("AutoSyncSleepTime"), 9u);
}

TEST(ConfigurationManager, StoresTheSettledTreeOfTheActivePartnership) {
  std::string dir = MakeTempDir("config-manager");
  CSettingsPtr settings(new CSettings(dir + "/Settings.dat"));
  ChangeRecorder recorder;
  recorder.settings = settings;
  CRefCountPtr<CConfigurationManager> manager(new CConfigurationManager(recorder.Callback(), settings));
  CFolderAssocDescTreePtr tree(new CFolderAssocDescTree());

  // No active partnership: nothing happens.
  manager->SetFolderAssocTrees(tree);
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_FALSE(FileExists(dir + "/Settings.dat"));
  EXPECT_EQ(manager->GetActiveGroupName(), "");

  CSynchroGroupPtr group = Group("PC2");
  group->GetFolderAssocTrees()->SetActiveIndex(1);
  settings->SetActiveSynchroGroup(group);
  EXPECT_EQ(manager->GetActiveGroupName(), group->GetId());

  manager->SetFolderAssocTrees(tree);
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"OnConfigurationChanged"}));
  EXPECT_EQ(group->GetFolderAssocTrees()->GetActive().Get(), tree.Get());
  CSettingsPtr saved(new CSettings(dir + "/Settings.dat"));
  saved->Load();
  ASSERT_TRUE(saved->GetActiveSynchroGroup());
  EXPECT_EQ(saved->GetActiveSynchroGroup()->GetFolderAssocTrees()->GetActiveIndex(), 1);

  // A partnership whose trees name no active view stores nothing.
  group->GetFolderAssocTrees()->SetActiveIndex(-1);
  manager->SetFolderAssocTrees(CFolderAssocDescTreePtr(new CFolderAssocDescTree()));
  EXPECT_EQ(recorder.calls.size(), 1u);

  // Without a listener the tree is still stored and saved.
  group->GetFolderAssocTrees()->SetActiveIndex(0);
  CRefCountPtr<CConfigurationManager> headless(new CConfigurationManager(nullptr, settings));
  headless->SetFolderAssocTrees(tree);
  EXPECT_EQ(group->GetFolderAssocTrees()->GetAt(0).Get(), tree.Get());
}

TEST(SettingsLock, ThreadsChangeReadAndSaveTogether) {
  std::string dir = MakeTempDir("settings-lock");
  CSettingsPtr s(new CSettings(dir + "/Settings.dat"));
  CRefCountPtr<CConfigurationManager> manager(new CConfigurationManager(nullptr, s));
  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // Changes go on until a save has run beside them, however the threads
    // are scheduled.
    for (int i = 0; i < 300 || saves.load() == 0; ++i) {
      CSynchroGroupPtr g = Group("PC" + std::to_string(i % 9));
      g->GetFolderAssocTrees()->SetActiveIndex(i % 2);
      s->SetActiveSynchroGroup(g);
    }
    stop = true;
  });
  threads.emplace_back([&] {
    while (!stop) {
      if (s->Save()) ++saves;
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      manager->SetFolderAssocTrees(CFolderAssocDescTreePtr(new CFolderAssocDescTree()));
      manager->GetActiveGroupName();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      for (const CSynchroGroupPtr& g : s->GetMRUSynchroGroupsList()->GetGroups()) g->GetName();
      s->GetSynchroGroups()->GetCount();
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_GT(saves.load(), 0);
  EXPECT_LE(s->GetMRUSynchroGroupsList()->GetCount(), 5u);
  EXPECT_EQ(s->GetSynchroGroups()->GetCount(), 9u);

  CSettingsPtr back(new CSettings(dir + "/Settings.dat"));
  back->Load();
  EXPECT_LE(back->GetSynchroGroups()->GetCount(), 9u);
  EXPECT_TRUE(s->Save());
  back = new CSettings(dir + "/Settings.dat");
  back->Load();
  EXPECT_EQ(Serialized(*back), Serialized(*s));
}

// A finished edit of the pairs is kept as a pending choice in the file,
// after everything older programs read; the group's own form, which also
// travels to the partner, is the same as before; a file without the
// table loads with no pending choice.
TEST(SettingsFile, PendingChoiceOfPairsSurvivesASaveAndOldFilesStillLoad) {
  std::string dir = MakeTempDir("pending-choice");
  CSettingsPtr s(new CSettings(dir + "/Settings.dat"));
  CSynchroGroupPtr other = Group("PC3");
  s->SetActiveSynchroGroup(other);
  CSynchroGroupPtr g = Group("PC2");
  VmMemoryArchive before;
  g->Serialize(before);
  ASSERT_TRUE(s->ApplyEditedGroup(g, 1700000123));
  EXPECT_EQ(s->GetActiveSynchroGroup().Get(), g.Get());
  VmMemoryArchive after;
  g->Serialize(after);
  EXPECT_EQ(before.GetSize(), after.GetSize());
  EXPECT_EQ(g->Clone()->GetChoiceTime(), 1700000123);

  CSettingsPtr back(new CSettings(dir + "/Settings.dat"));
  back->Load();
  ASSERT_TRUE(back->GetActiveSynchroGroup());
  EXPECT_EQ(back->GetActiveSynchroGroup()->GetChoiceTime(), 1700000123);
  EXPECT_EQ(back->GetSynchroGroups()->Find("PC3")->GetChoiceTime(), 0);
  EXPECT_EQ(back->GetMRUSynchroGroupsList()->GetGroups()[0]->GetChoiceTime(), 1700000123);

  // The same settings as an older program writes them: no table at the end.
  VmMemoryArchive old;
  old.WriteInt(1).WriteInt(5998).WriteStringA("PC2").WriteBool(false).WriteBool(false).WriteBool(true).WriteInt64(0);
  back->GetSynchroGroups()->Serialize(old);
  back->GetMRUSynchroGroupsList()->Serialize(old);
  ASSERT_TRUE(old.WriteFile(dir + "/Old.dat"));
  CSettingsPtr older(new CSettings(dir + "/Old.dat"));
  older->Load();
  ASSERT_TRUE(older->GetActiveSynchroGroup());
  EXPECT_EQ(older->GetActiveSynchroGroup()->GetId(), g->GetId());
  EXPECT_EQ(older->GetActiveSynchroGroup()->GetChoiceTime(), 0);

  // A group from the partner keeps the trees of a pending choice of the
  // same partnership, and only of that one.
  CSynchroGroupPtr fromPartner = g->Clone();
  fromPartner->SetChoiceTime(0);
  fromPartner->SetFolderAssocTrees(CFolderAssocDescTreeVectorPtr(new CFolderAssocDescTreeVector()));
  fromPartner->KeepLocalChoice(*g);
  EXPECT_EQ(fromPartner->GetChoiceTime(), 1700000123);
  EXPECT_NE(fromPartner->GetFolderAssocTrees().Get(), g->GetFolderAssocTrees().Get());
  CSynchroGroupPtr stranger = Group("PC2");
  stranger->KeepLocalChoice(*g);
  EXPECT_EQ(stranger->GetChoiceTime(), 0);
}
