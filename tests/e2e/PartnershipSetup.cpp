// pairwell_e2e_setup: prepares one simulated computer for the whole-system
// tests and the demo, the way a finished configuration wizard leaves it. It
// runs with that computer's HOME, XDG folders and COMPUTERNAME.
//
//   pairwell_e2e_setup folders PROFILE
//       prints "<kind> <entry id>" for the default Calendar, Contacts and
//       Notes folders of the profile
//   pairwell_e2e_setup configure PROFILE PARTNER REMOTEPROFILE GROUPID
//                      KIND:LOCALID=REMOTEID...
//       writes Settings.dat with one active partnership (the same GROUPID on
//       both computers, each side's pairs mirrored), every pair's first
//       synchronisation keeping both folders, auto-sync on; marks the
//       computer as configured so no wizard opens
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "FolderAssocDesc.h"
#include "FolderAssocDescTree.h"
#include "FolderDesc.h"
#include "FolderKind.h"
#include "MessageStore.h"
#include "Settings.h"
#include "SynchroGroup.h"
#include "VmMAPIDllProxy.h"
#include "VmMAPIModule.h"
#include "winsys.h"

namespace {

struct Kind {
  const char* name;
  int32_t kind;
};
const Kind kKinds[] = {{"Calendar", FolderKindCalendar}, {"Contacts", FolderKindContacts}, {"Notes", FolderKindNotes}};

int Usage() {
  std::fprintf(stderr,
               "usage: pairwell_e2e_setup folders PROFILE\n"
               "       pairwell_e2e_setup configure PROFILE PARTNER REMOTEPROFILE GROUPID KIND:LOCALID=REMOTEID...\n");
  return 1;
}

bool RegisterMapiLibrary() {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kVmMAPILibraryKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  std::string path = PWMAPI_LIBRARY;
  LONG rc = RegSetValueExA(key, kVmMAPILibraryValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                           static_cast<DWORD>(path.size() + 1));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

int Folders(const std::string& profile) {
  if (!RegisterMapiLibrary() || FAILED(VmMAPIModule::Instance().MAPIInitialize(nullptr))) {
    std::fprintf(stderr, "pairwell_e2e_setup: the MAPI layer did not start\n");
    return 2;
  }
  int rc = 0;
  {
    CMessageStorePtr store(new CMessageStore());
    for (const Kind& kind : kKinds) {
      std::string id = store->GetDefaultFolderEntryId(profile, kind.kind);
      if (id.empty()) rc = 3;
      std::printf("%s %s\n", kind.name, id.c_str());
    }
  }
  VmMAPIModule::Instance().MAPIUninitialize();
  return rc;
}

int Configure(const std::vector<std::string>& args) {
  const std::string& profile = args[1];
  const std::string& partner = args[2];
  const std::string& remoteProfile = args[3];
  CSynchroGroupPtr group(new CSynchroGroup(partner));
  group->SetId(args[4]);
  group->SetPartnerComputerName(partner);
  group->SetLocalProfile(profile);
  group->SetRemoteProfile(remoteProfile);
  CFolderAssocDescTreeVectorPtr trees = group->GetFolderAssocTrees();
  trees->SetActiveIndex(0);
  CFolderAssocDescTreePtr tree = trees->GetActive();
  tree->SetWorkingMode(0);
  tree->GetValue().SetLocalFolder(CFolderDescPtr(new CFolderDesc()));
  tree->GetValue().SetRemoteFolder(CFolderDescPtr(new CFolderDesc()));
  tree->GetValue().SetState(AssocPartlySelected);
  for (size_t i = 5; i < args.size(); ++i) {
    const std::string& spec = args[i];
    size_t colon = spec.find(':');
    size_t eq = spec.find('=', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || eq == std::string::npos) return Usage();
    std::string name = spec.substr(0, colon);
    int32_t kind = 0;
    for (const Kind& k : kKinds)
      if (name == k.name) kind = k.kind;
    if (kind == 0) return Usage();
    std::string local = spec.substr(colon + 1, eq - colon - 1);
    std::string remote = spec.substr(eq + 1);
    CFolderAssocSyncTypeVectorPtr types(new CFolderAssocSyncTypeVector());
    types->SetActiveIndex(0);
    types->GetActive()->SetValue(FirstSyncKeepBoth);
    CFolderAssocDesc assoc(VmGuid(), CFolderDescPtr(new CFolderDesc(local, name, false, kind)),
                           CFolderDescPtr(new CFolderDesc(remote, name, false, kind)), types, false);
    assoc.SetState(AssocSelected);
    tree->AddChild(CFolderAssocDescNodePtr(new CFolderAssocDescNode(assoc)));
  }

  std::filesystem::create_directories(std::filesystem::path(CSettings::GetDefaultFilePath()).parent_path());
  CSettings settings;
  settings.Load();
  settings.SetActiveSynchroGroup(group);
  settings.SetAutoSync(true);
  if (!settings.Save()) {
    std::fprintf(stderr, "pairwell_e2e_setup: could not write %s\n", settings.GetFilePath().c_str());
    return 2;
  }
  CRegOptionsManager().SetAlreadyConfigured(1);
  std::printf("%s\n", settings.GetFilePath().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "folders") return Folders(args[1]);
  if (args.size() >= 6 && args[0] == "configure") return Configure(args);
  return Usage();
}
