/*
 * Translates between a tree of folder pairs and a simple list of rows, each with a check mark and
 * an "Include subfolders" box. ReadFrom derives the rows from the selected pairs at the top level
 * of the tree. BuildInto goes the other way: it first reads the old rows from the tree, so that
 * pairs of rows that stay checked can be reused, and then fills the emptied tree again. New pairs
 * are made from the default folders of both sides.
 */
#include "SimpleFolderAssocs.h"

#include <map>
#include <vector>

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
// One pair to be created for a checked row. Several entries may share a row: E-Mails stands for
// Inbox, Sent Items and Drafts, so checking it afresh creates three pairs.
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

// Kinds are bit masks, so a folder with further bits set still finds its row. The three mail kinds
// share one row, and a kind that fits no row gives -1.
int RowOfKind(int32_t kind) {
  if (kind & (FolderKindInbox | FolderKindSentItems | FolderKindDrafts)) return CSimpleFolderAssocs::EMails;
  if (kind & FolderKindCalendar) return CSimpleFolderAssocs::Calendars;
  if (kind & FolderKindContacts) return CSimpleFolderAssocs::Contacts;
  if (kind & FolderKindJournal) return CSimpleFolderAssocs::Journal;
  if (kind & FolderKindTasks) return CSimpleFolderAssocs::Tasks;
  if (kind & FolderKindNotes) return CSimpleFolderAssocs::Notes;
  return -1;
}

// The local folder alone decides the row. A pair without one has kind 0 and therefore belongs to
// no row.
int RowOf(const CFolderAssocDesc& pair) {
  return RowOfKind(pair.GetLocalFolder() ? pair.GetLocalFolder()->GetKind() : 0);
}

// Searches all levels, so a chosen folder counts even if the folder between it and the node is not
// selected.
bool AnyChosenBelow(const CFolderAssocDescNode& node) {
  for (const CFolderAssocDescNodePtr& child : node.Children())
    if (child->GetValue().GetState() != AssocNotSelected || AnyChosenBelow(*child)) return true;
  return false;
}
}  // namespace

void CSimpleFolderAssocs::ReadFrom(const CFolderAssocDescNode& tree) {
  for (const CFolderAssocDescNodePtr& child : tree.Children()) {
    const CFolderAssocDesc& pair = child->GetValue();
    // A pair taken out of the choice stays in the tree unselected.
    if (pair.GetState() == AssocNotSelected) continue;
    const int row = RowOf(pair);
    if (row < 0) continue;
    // A subfolder paired below it goes with the row as well.
    const bool withSubfolders = pair.GetIncludeSubfolders() || AnyChosenBelow(*child);
    // The first pair of a row sets the box and later ones can only add to it. Inbox without
    // subfolders followed by Drafts with them ends as true. Flags are not cleared beforehand, so
    // the object should be fresh if only this tree is to count.
    include[row] = checked[row] ? (include[row] || withSubfolders) : withSubfolders;
    checked[row] = true;
  }
}

// Searches depth first and returns the first match, testing a node before its children. A null
// tree gives a null result.
CFolderDescNodePtr CSimpleFolderAssocs::FindDefaultFolder(const CFolderDescNodePtr& node, int32_t kind) {
  if (!node) return CFolderDescNodePtr();
  CFolderDescPtr desc = node->GetValue();
  // Both bits are required: an ordinary folder of the right kind does not count, nor does the
  // default folder of another kind.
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
  // A pair needs a folder on both sides, so a partner without a default folder of this kind ends
  // in an exception that names the folder.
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
  // What the rows showed before the user changed them.
  CSimpleFolderAssocs shown;
  shown.ReadFrom(tree);
  std::map<int32_t, CFolderAssocSyncTypeVectorPtr> previous;
  // Pairs of the rows that stay checked are kept as they are (their id,
  // their paired subfolders, their pending tasks and first-sync choices);
  // a row that was not checked gets its pairs afresh.
  std::vector<CFolderAssocDescNodePtr> existing;
  for (const CFolderAssocDescNodePtr& child : tree.Children()) {
    const CFolderAssocDesc& pair = child->GetValue();
    const int32_t kind = pair.GetLocalFolder() ? pair.GetLocalFolder()->GetKind() : 0;
    // Only the low 16 bits form the key. If two pairs have the same key, the choices of the later
    // one are kept.
    previous[kind & 0xFFFF] = pair.GetSyncTypes();
    const int row = RowOf(pair);
    if (row >= 0 && shown.checked[row] && pair.GetState() != AssocNotSelected) existing.push_back(child);
  }
  // Comes after the loop above because the nodes to be reused are then held by the existing
  // vector. Pairs of unchecked rows are not put back, which is how they leave the tree.
  tree.RemoveChildren();
  tree.SetWorkingMode(0);
  for (const NewPair& p : kNewPairs) {
    if (!checked[p.row]) continue;
    if (shown.checked[p.row]) {
      for (CFolderAssocDescNodePtr& node : existing) {
        if (!node) continue;
        CFolderAssocDesc& pair = node->GetValue();
        const int32_t kind = pair.GetLocalFolder() ? pair.GetLocalFolder()->GetKind() : 0;
        // Lets each entry take only the nodes of its own kind. The kept mail pairs thus return in
        // the order Inbox, Sent Items, Drafts, whatever their order was before.
        if (!(kind & p.kind)) continue;
        if (include[p.row] != shown.include[p.row]) {
          // The user changed the row's "Include subfolders": without it the
          // paired subfolders go with the box.
          pair.SetIncludeSubfolders(include[p.row]);
          if (!include[p.row]) node->RemoveChildren();
        }
        pair.SetState(AssocSelected);
        tree.AddChild(node);
        node = nullptr;  // placed once
      }
      continue;
    }
    CFolderAssocSyncTypeVectorPtr syncTypes;
    auto it = previous.find(p.lookupKey);
    if (it != previous.end()) syncTypes = it->second;
    // A pair without earlier choices gets an empty vector, not a null one.
    if (!syncTypes) syncTypes = CFolderAssocSyncTypeVectorPtr(new CFolderAssocSyncTypeVector());
    // The local default folder is looked up only for rows that have just been checked; kept pairs
    // retain the folders they had.
    const std::string localId = localDefault(static_cast<uint32_t>(p.kind));
    CFolderAssocDescNodePtr node =
        CreateNewDefaultTreeNode(localId, p.name, p.kind, syncTypes, include[p.row], remoteTree);
    node->GetValue().SetState(AssocSelected);
    tree.AddChild(node);
  }
}
