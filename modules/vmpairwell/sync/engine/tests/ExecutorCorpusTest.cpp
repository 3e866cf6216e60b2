// Replays every input of the executor fuzz corpus through the serving side's
// handlers, so inputs the fuzzer once found stay harmless in ordinary runs.
#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fuzz/ExecutorInput.h"

namespace {

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  if (DIR* d = opendir(EXECUTOR_CORPUS_DIR)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') files.push_back(std::string(EXECUTOR_CORPUS_DIR) + "/" + e->d_name);
    closedir(d);
  }
  return files;
}

std::string SettingsFile() { return TempHomeEnvironment::Home() + "/executor-corpus-Settings.dat"; }

// The type id item and the body, as the reading thread's factory reads them.
std::string Message(const Notifs::CNotif& n) {
  VmMemoryArchive ar;
  ar.WriteObject(static_cast<int32_t>(n.GetType()), n);
  return std::string(reinterpret_cast<const char*>(ar.GetData()), ar.GetSize());
}

}  // namespace

TEST(ExecutorCorpus, EveryInputReachesTheHandlersWithoutHarm) {
  auto files = CorpusFiles();
  ASSERT_GE(files.size(), 15u) << EXECUTOR_CORPUS_DIR;
  int served = 0;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    served += ExecutorFuzz::ReplayInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), SettingsFile());
  }
  // Most seeds are requests the handlers serve without an error.
  EXPECT_GE(served, 12);
}

// Writes the seed inputs: one request of each served type aimed at the
// world's folders and partnership, a sequence, and damaged ones. Run with
// --gtest_also_run_disabled_tests to renew them.
TEST(ExecutorCorpus, DISABLED_WriteSeeds) {
  using namespace Notifs;
  ExecutorFuzz::CWorld world(SettingsFile());
  CSynchroGroupPtr group = world.settings->GetActiveSynchroGroup();
  const std::string profile = ExecutorFuzz::kProfile;
  const std::string calendar = ExecutorFuzz::kCalendarId, contacts = ExecutorFuzz::kContactsId;
  CItemDescPtr item = world.store->Folder(calendar)->GetItems()->GetItems().front();

  CItemDescPtr uploaded(new CItemDesc("Uploaded", VmGuid(), "E-UP", 7, 7, 0, false,
                                      CItemActivitiesListPtr(new CItemActivitiesList())));
  CRefCountPtr<VmMemoryBuffer> data(new VmMemoryBuffer());
  data->Write("item image", 10);
  VmGuidVector ids;
  ids.push_back(item->GetId());
  // The partner's view of the tree: mirrored.
  CFolderAssocDescTreePtr tree = group->Clone()->GetFolderAssocTrees()->GetActive();
  tree->SwapSides();
  CSynchroGroupPtr proposal = group->Clone();
  proposal->SwapSides();

  std::vector<std::pair<std::string, std::string>> seeds = {
      {"download", Message(CNotifDownloadItem(profile, calendar, item->GetId()))},
      {"upload", Message(CNotifUploadItem(profile, calendar, uploaded, data))},
      {"content", Message(CNotifGetFolderContent(profile, contacts))},
      {"delete", Message(CNotifDeleteItems(profile, calendar, ids))},
      {"time", Message(CNotifSynchronizeTime())},
      {"setup", Message(CNotifSyncSetup(proposal))},
      {"profiles", Message(CNotifEnumProfiles())},
      {"presync-erase", Message(CNotifPreSyncSteps(profile, 1, contacts, group->GetId()))},
      {"folders-tree", Message(CNotifGetFoldersTree(profile))},
      {"close", Message(CNotifSyncClose())},
      {"hints", Message(CNotifHintsTransporter())},
      {"sync-tree", Message(CNotifSyncTree("Remote", profile, tree))},
      {"echo", Message(CNotifEcho())},
      {"abort", Message(CNotifSyncAbort())},
      {"close-sequence", Message(CNotifCloseSequence())},
  };
  seeds.push_back({"sequence", seeds[2].second + seeds[0].second + seeds[3].second + seeds[11].second});
  seeds.push_back({"truncated-upload", seeds[1].second.substr(0, seeds[1].second.size() / 2)});
  seeds.push_back({"answer-only", Message(CNotifSyncTreeResponse(tree))});
  for (auto& [name, bytes] : seeds) {
    std::ofstream out(std::string(EXECUTOR_CORPUS_DIR) + "/seed-" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}
