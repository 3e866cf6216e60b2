#include "SimpleFolderAssocs.h"

#include <map>

#include "FolderKind.h"
#include "VmExceptionText.h"
#include "VmGuid.h"
#include "VmHelpers.h"
#include "winsys.h"

const CSimpleFolderAssocs::RowInfo CSimpleFolderAssocs::kRows[RowCount] = {
    {1048, 1056, "Calendars", 216}, {1049, 1057, "Contacts", 217}, {1054, 1060, "Tasks", 221},
    {1051, 1059, "Journal", 218},   {1055, 1061, "Notes", 220},    {1053, 1062, "E-Mails", 219},
};

namespace {
struct NewPair {
  CSimpleFolderAssocs::Row row;
  const char* name;
  int32_t kind;
  int32_t lookupKey;  // the kind its previous first-sync choice is kept under
};
// The order the pairs are created in.
const NewPair kNewPairs[] = {
    {CSimpleFolderAssocs::Calendars, "Calendars", FolderKindCalendar, FolderKindCalendar},
    {CSimpleFolderAssocs::Contacts, "Contacts", FolderKindContacts, FolderKindContacts},
    {CSimpleFolderAssocs::Journal, "Journal", FolderKindJournal, FolderKindJournal},
    {CSimpleFolderAssocs::Tasks, "Tasks", FolderKindTasks, FolderKindTasks},
    {CSimpleFolderAssocs::Notes, "Notes", FolderKindNotes, FolderKindNotes},
    {CSimpleFolderAssocs::EMails, "Inbox", FolderKindInbox, FolderKindMail},
    {CSimpleFolderAssocs::EMails, "Sent Items", FolderKindSentItems, FolderKindMail},
    {CSimpleFolderAssocs::EMails, "Drafts", FolderKindDrafts, FolderKindMail},
};
}  // namespace

void CSimpleFolderAssocs::ReadFrom(const CFolderAssocDescNode& tree) {
  for (const CFolderAssocDescNodePtr& child : tree.Children()) {
    const CFolderAssocDesc& pair = child->GetValue();
    const int32_t kind = pair.GetLocalFolder() ? pair.GetLocalFolder()->GetKind() : 0;
    int row = -1;
    if (kind & (FolderKindInbox | FolderKindSentItems | FolderKindDrafts)) row = EMails;
    else if (kind & FolderKindCalendar) row = Calendars;
    else if (kind & FolderKindContacts) row = Contacts;
    else if (kind & FolderKindJournal) row = Journal;
    else if (kind & FolderKindTasks) row = Tasks;
    else if (kind & FolderKindNotes) row = Notes;
    if (row < 0) continue;
    checked[row] = true;
    include[row] = pair.GetIncludeSubfolders();
  }
}

CFolderDescNodePtr CSimpleFolderAssocs::FindDefaultFolder(const CFolderDescNodePtr& node, int32_t kind) {
  if (!node) return CFolderDescNodePtr();
  CFolderDescPtr desc = node->GetValue();
  if (desc && (desc->GetKind() & FolderKindDefault) && (desc->GetKind() & kind)) return node;
  for (const CFolderDescNodePtr& child : node->Children())
    if (CFolderDescNodePtr hit = FindDefaultFolder(child, kind)) return hit;
  return CFolderDescNodePtr();
}

CFolderAssocDescNodePtr CSimpleFolderAssocs::CreateNewDefaultTreeNode(const std::string& localId,
                                                                      const std::string& name, int32_t kind,
                                                                      const CFolderAssocSyncTypeVectorPtr& syncTypes,
                                                                      bool includeSubfolders,
                                                                      const CFolderDescNodePtr& remoteTree) {
  CFolderDescPtr local(new CFolderDesc(localId, name, false, kind | FolderKindDefault));
  CFolderDescNodePtr remote = FindDefaultFolder(remoteTree, kind);
  if (!remote)
    throw Error::VmExceptionText(FormatStr(Platform::LoadResString(178).c_str(), name.c_str()), "PropPageSelectFolders",
                                 "CPropPageSelectFolders::CreateNewDefaultTreeNode", 727);
  CFolderAssocDesc pair(VmGuid(), local, remote->GetValue(), syncTypes, includeSubfolders);
  // The node gets its own copies of both descriptors and the choices.
  CFolderAssocDescNodePtr node(new CFolderAssocDescNode(pair));
  return node;
}

void CSimpleFolderAssocs::BuildInto(CFolderAssocDescTree& tree, const DefaultFolderLookup& localDefault,
                                    const CFolderDescNodePtr& remoteTree) const {
  std::map<int32_t, CFolderAssocSyncTypeVectorPtr> previous;
  for (const CFolderAssocDescNodePtr& child : tree.Children()) {
    const CFolderAssocDesc& pair = child->GetValue();
    const int32_t kind = pair.GetLocalFolder() ? pair.GetLocalFolder()->GetKind() : 0;
    previous[kind & 0xFFFF] = pair.GetSyncTypes();
  }
  tree.RemoveChildren();
  tree.SetWorkingMode(0);
  for (const NewPair& p : kNewPairs) {
    if (!checked[p.row]) continue;
    CFolderAssocSyncTypeVectorPtr syncTypes;
    auto it = previous.find(p.lookupKey);
    if (it != previous.end()) syncTypes = it->second;
    if (!syncTypes) syncTypes = CFolderAssocSyncTypeVectorPtr(new CFolderAssocSyncTypeVector());
    const std::string localId = localDefault(static_cast<uint32_t>(p.kind));
    CFolderAssocDescNodePtr node =
        CreateNewDefaultTreeNode(localId, p.name, p.kind, syncTypes, include[p.row], remoteTree);
    node->GetValue().SetState(AssocSelected);
    tree.AddChild(node);
  }
}
