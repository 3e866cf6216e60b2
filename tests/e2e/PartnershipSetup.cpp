// pairwell_e2e_setup: prepares one simulated computer for the whole-system
// tests and the demo, the way a finished configuration wizard leaves it. It
// runs with that computer's HOME, XDG folders and COMPUTERNAME.
//
//   pairwell_e2e_setup folders PROFILE [PATH...]
//       prints "<kind> <entry id>" for every default folder of the profile
//       (Calendar, Contacts, Notes, Tasks, Journal, Inbox, SentItems,
//       Drafts), then "<PATH> <entry id>" for each PATH given
//   pairwell_e2e_setup configure PROFILE PARTNER REMOTEPROFILE GROUPID
//                      NAME[+]:LOCALID=REMOTEID...
//       writes Settings.dat with one active partnership (the same GROUPID on
//       both computers, each side's pairs mirrored), every pair's first
//       synchronisation keeping both folders, auto-sync on; marks the
//       computer as configured so no wizard opens. Another partnership
//       than the one there has no last sync time, as after the wizard.
//   pairwell_e2e_setup edit NAME[+]:LOCALID=REMOTEID...
//       the user's finished edit of the active partnership: its pairs become
//       the given ones (pairs kept keep their identity), applied and saved
//       as the main window applies the wizard's result; run while the
//       program is stopped
//   pairwell_e2e_setup configured
//       marks the computer as configured with no partnership (its user
//       closed the wizard), so no wizard opens at start
//   pairwell_e2e_setup pairs
//       prints "<name path> <entry id>" for every selected pair of the
//       active partnership, then "pending" while the partner has not yet
//       agreed to the user's latest choice
//
// A PATH, and a NAME that is not a bare kind, is a kind followed by folder
// names below that kind's default folder: "Inbox/Projects". In configure, a
// kind pairs two default folders; a path pairs two subfolders, selected, below
// the pair of its parent path (given before it). A "+" after the name marks
// the pair as including its subfolders, as the wizard's "Include subfolders"
// box does.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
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
  int32_t subfolderKind;  // the kind of a folder made below it
};
// The first three come first: older callers read only those.
const Kind kKinds[] = {
    {"Calendar", FolderKindCalendar, FolderKindCalendar},
    {"Contacts", FolderKindContacts, FolderKindContacts},
    {"Notes", FolderKindNotes, FolderKindNotes},
    {"Tasks", FolderKindTasks, FolderKindTasks},
    {"Journal", FolderKindJournal, FolderKindJournal},
    {"Inbox", FolderKindInbox, FolderKindMail},
    {"SentItems", FolderKindSentItems, FolderKindMail},
    {"Drafts", FolderKindDrafts, FolderKindMail},
};

const Kind* FindKind(const std::string& name) {
  for (const Kind& k : kKinds)
    if (name == k.name) return &k;
  return nullptr;
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

int Usage() {
  std::fprintf(stderr,
               "usage: pairwell_e2e_setup folders PROFILE [PATH...]\n"
               "       pairwell_e2e_setup configure PROFILE PARTNER REMOTEPROFILE GROUPID NAME[+]:LOCALID=REMOTEID...\n"
               "       pairwell_e2e_setup edit NAME[+]:LOCALID=REMOTEID...\n"
               "       pairwell_e2e_setup pairs\n"
               "NAME: Calendar Contacts Notes Tasks Journal Inbox SentItems Drafts, or a path below one of them\n"
               "(Inbox/Projects); + includes subfolders\n");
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

// The entry id of a path: the kind's default folder, then subfolders by
// display name. Empty when a part is missing.
std::string FolderIdOfPath(CMessageStore& store, const std::string& profile, const std::string& path) {
  std::vector<std::string> parts = SplitPath(path);
  const Kind* kind = parts.empty() ? nullptr : FindKind(parts[0]);
  if (!kind) return std::string();
  std::string id = store.GetDefaultFolderEntryId(profile, kind->kind);
  for (size_t i = 1; i < parts.size() && !id.empty(); ++i) {
    IFolderPtr folder = store.FindFolder(profile, id);
    id.clear();
    if (!folder) break;
    for (const std::string& childId : folder->EnumChildFoldersEntryIds()) {
      IFolderPtr child = store.FindFolder(profile, childId);
      CFolderDescPtr desc = child ? child->GetFolderDesc() : CFolderDescPtr();
      if (desc && desc->GetName() == parts[i]) {
        id = childId;
        break;
      }
    }
  }
  return id;
}

int Folders(const std::string& profile, const std::vector<std::string>& paths) {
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
    for (const std::string& path : paths) {
      std::string id = FolderIdOfPath(*store, profile, path);
      if (id.empty()) {
        std::fprintf(stderr, "pairwell_e2e_setup: no folder %s\n", path.c_str());
        rc = 3;
      }
      std::printf("%s %s\n", path.c_str(), id.c_str());
    }
  }
  VmMAPIModule::Instance().MAPIUninitialize();
  return rc;
}

// Fills the group's simple tree from NAME[+]:LOCALID=REMOTEID pairs; false
// (usage printed) for a pair that cannot be read.
bool BuildTree(const CSynchroGroupPtr& group, const std::vector<std::string>& specs, int& rc) {
  CFolderAssocDescTreeVectorPtr trees = group->GetFolderAssocTrees();
  trees->SetActiveIndex(0);
  CFolderAssocDescTreePtr tree = trees->GetActive();
  tree->RemoveChildren();
  tree->SetWorkingMode(0);
  tree->GetValue().SetLocalFolder(CFolderDescPtr(new CFolderDesc()));
  tree->GetValue().SetRemoteFolder(CFolderDescPtr(new CFolderDesc()));
  tree->GetValue().SetState(AssocPartlySelected);
  // The node of every path paired so far, so a subfolder finds its parent.
  std::map<std::string, CFolderAssocDescNodePtr> nodes;
  for (const std::string& spec : specs) {
    size_t colon = spec.find(':');
    size_t eq = spec.find('=', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || eq == std::string::npos) {
      rc = Usage();
      return false;
    }
    std::string name = spec.substr(0, colon);
    const bool includeSubfolders = !name.empty() && name.back() == '+';
    if (includeSubfolders) name.pop_back();
    std::vector<std::string> parts = SplitPath(name);
    const Kind* kind = parts.empty() ? nullptr : FindKind(parts[0]);
    if (!kind) {
      rc = Usage();
      return false;
    }
    std::string path = parts[0];
    for (size_t p = 1; p < parts.size(); ++p) path += "/" + parts[p];
    // Default folders, as the wizard's simple view pairs them; a subfolder
    // has the kind its container class gives it.
    const bool isDefault = parts.size() == 1;
    const int32_t descKind = isDefault ? (kind->kind | FolderKindDefault) : kind->subfolderKind;
    CFolderAssocDescNode* parent = tree.Get();
    if (!isDefault) {
      auto found = nodes.find(path.substr(0, path.rfind('/')));
      if (found == nodes.end()) {
        std::fprintf(stderr, "pairwell_e2e_setup: pair the parent of %s first\n", path.c_str());
        rc = 1;
        return false;
      }
      parent = found->second.Get();
    }
    std::string local = spec.substr(colon + 1, eq - colon - 1);
    std::string remote = spec.substr(eq + 1);
    CFolderAssocSyncTypeVectorPtr types(new CFolderAssocSyncTypeVector());
    types->SetActiveIndex(0);
    types->GetActive()->SetValue(FirstSyncKeepBoth);
    CFolderAssocDesc assoc(VmGuid(), CFolderDescPtr(new CFolderDesc(local, parts.back(), false, descKind)),
                           CFolderDescPtr(new CFolderDesc(remote, parts.back(), false, descKind)), types,
                           includeSubfolders);
    assoc.SetState(AssocSelected);
    CFolderAssocDescNodePtr node(new CFolderAssocDescNode(assoc));
    parent->AddChild(node);
    nodes[path] = node;
  }
  return true;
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
  int rc = 0;
  if (!BuildTree(group, {args.begin() + 5, args.end()}, rc)) return rc;

  std::filesystem::create_directories(std::filesystem::path(CSettings::GetDefaultFilePath()).parent_path());
  CSettings settings;
  settings.Load();
  // Another partner, as the wizard leaves it: nothing synchronised with it.
  CSynchroGroupPtr old = settings.GetActiveSynchroGroup();
  if (!old || old->GetId() != group->GetId()) settings.SetLastSyncTime(0);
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

void Ids(const CFolderAssocDescNode& node, std::map<std::string, VmGuid>& out) {
  for (const CFolderAssocDescNodePtr& child : node.Children()) {
    out[child->GetValue().GetLocalFolder()->GetEntryId()] = child->GetValue().GetId();
    Ids(*child, out);
  }
}

void KeepIds(CFolderAssocDescNode& node, const std::map<std::string, VmGuid>& ids) {
  for (const CFolderAssocDescNodePtr& child : node.Children()) {
    auto it = ids.find(child->GetValue().GetLocalFolder()->GetEntryId());
    if (it != ids.end()) child->GetValue().SetId(it->second);
    KeepIds(*child, ids);
  }
}

// A finished edit of the active partnership's pairs, applied as the main
// window applies the edited copy the wizard hands back; the program must not
// run meanwhile (it keeps the settings in memory).
int Edit(const std::vector<std::string>& args) {
  CSettings settings;
  settings.Load();
  CSynchroGroupPtr current = settings.GetActiveSynchroGroup();
  if (!current) {
    std::fprintf(stderr, "pairwell_e2e_setup: no active partnership in %s\n", settings.GetFilePath().c_str());
    return 2;
  }
  CSynchroGroupPtr edited = current->Clone();
  std::map<std::string, VmGuid> ids;
  if (CFolderAssocDescTreePtr tree = current->GetFolderAssocTrees()->GetActive()) Ids(*tree, ids);
  int rc = 0;
  if (!BuildTree(edited, {args.begin() + 1, args.end()}, rc)) return rc;
  // Pairs the user kept keep their identity, as the wizard keeps them.
  KeepIds(*edited->GetFolderAssocTrees()->GetActive(), ids);
  if (!settings.ApplyEditedGroup(edited, static_cast<int64_t>(std::time(nullptr)))) {
    std::fprintf(stderr, "pairwell_e2e_setup: could not write %s\n", settings.GetFilePath().c_str());
    return 2;
  }
  return 0;
}

void PrintSelected(const CFolderAssocDescNode& node, const std::string& prefix) {
  for (const CFolderAssocDescNodePtr& child : node.Children()) {
    const CFolderAssocDesc& pair = child->GetValue();
    std::string path = prefix + pair.GetLocalFolder()->GetName();
    if (pair.GetState() == AssocSelected)
      std::printf("%s %s\n", path.c_str(), pair.GetLocalFolder()->GetEntryId().c_str());
    PrintSelected(*child, path + "/");
  }
}

// The selected pairs of the active partnership ("<name path> <entry id>"),
// then "pending" when a choice waits for the partner's agreement.
int Pairs() {
  CSettings settings;
  settings.Load();
  CSynchroGroupPtr group = settings.GetActiveSynchroGroup();
  if (!group) return 2;
  if (CFolderAssocDescTreePtr tree = group->GetFolderAssocTrees()->GetActive()) PrintSelected(*tree, "");
  if (group->GetChoiceTime() != 0) std::printf("pending\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "folders") return Folders(args[1], {args.begin() + 2, args.end()});
  if (args.size() >= 6 && args[0] == "configure") return Configure(args);
  if (args.size() >= 2 && args[0] == "edit") return Edit(args);
  if (args.size() == 1 && args[0] == "pairs") return Pairs();
  if (args.size() == 1 && args[0] == "configured") {
    CRegOptionsManager().SetAlreadyConfigured(1);
    return 0;
  }
  return Usage();
}
