// The simple view of the folder page as data: six default-folder kinds, each
// with an include-subfolders flag, turned into the simple pair tree (tree 0)
// and read back from it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "FolderAssocDescTree.h"
#include "FolderDesc.h"

class CSimpleFolderAssocs {
 public:
  // Rows in the table's order.
  enum Row { Calendars, Contacts, Tasks, Journal, Notes, EMails, RowCount };
  struct RowInfo {
    int kindBox;     // check box id of the kind
    int includeBox;  // check box id of "Include subfolders"
    const char* label;
    UINT picture;    // PNG of the kind box
  };
  static const RowInfo kRows[RowCount];

  std::array<bool, RowCount> checked{};
  std::array<bool, RowCount> include{};

  // The entry id of this computer's default folder of a kind.
  typedef std::function<std::string(uint32_t kind)> DefaultFolderLookup;

  // Checks the rows from the chosen pairs of tree 0 (by their local
  // folder's kind); a row's "Include subfolders" is ticked when one of its
  // pairs includes subfolders or has a subfolder paired below it.
  void ReadFrom(const CFolderAssocDescNode& tree);
  // Rebuilds tree 0 from the rows. The pairs of a row that was checked and
  // stays checked are kept as they are (id, paired subfolders, tasks,
  // first-sync choices); only a change of the row's include box changes
  // their flag, and taking it away drops their paired subfolders. A row
  // checked anew gets its pairs afresh (E-Mails: Inbox, Sent Items and
  // Drafts), selected, keeping a previous first-sync choice per kind. Stops
  // at the first new kind the partner has no default folder of (the pairs
  // before it stay in the tree).
  void BuildInto(CFolderAssocDescTree& tree, const DefaultFolderLookup& localDefault,
                 const CFolderDescNodePtr& remoteTree) const;

  // The first node (pre-order, root included) of the partner's tree that is
  // a default folder sharing a bit with the kind; null when none.
  static CFolderDescNodePtr FindDefaultFolder(const CFolderDescNodePtr& tree, int32_t kind);
  // One simple-view pair; throws "Failed to find default '%s' folder on the
  // remote computer." when the partner lacks the folder.
  static CFolderAssocDescNodePtr CreateNewDefaultTreeNode(const std::string& localId, const std::string& name,
                                                          int32_t kind, const CFolderAssocSyncTypeVectorPtr& syncTypes,
                                                          bool includeSubfolders, const CFolderDescNodePtr& remoteTree);
};
