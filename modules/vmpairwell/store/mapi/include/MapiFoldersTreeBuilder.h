// Builds the folder tree of a store below one node, folder by folder, with
// the hierarchy walker. Every folder is opened, whatever its has-subfolders
// flag says; one folder that cannot be opened ends the whole build.
#pragma once

#include "FolderDesc.h"
#include "MapiDefaultFoldersEntryIds.h"
#include "VmIMsgStore.h"

class CMapiFoldersTreeBuilder {
 public:
  // Deeper trees are refused: a hierarchy that loops must not recurse
  // without end, and no reader of the tree form would take more levels.
  static constexpr int kMaxDepth = StoreArchive::kMaxTreeDepth;

  CMapiFoldersTreeBuilder(const VmIMsgStore& store, const CFolderDescNodePtr& node,
                          const CMapiDefaultFoldersEntryIdsPtr& defaultFolders);
  virtual ~CMapiFoldersTreeBuilder() = default;

  // Fills the node with the folder's subtree; throws on failure.
  void Proceed();

 private:
  void Proceed(int depth);

  VmIMsgStore m_store;
  CFolderDescNodePtr m_node;
  CMapiDefaultFoldersEntryIdsPtr m_defaultFolders;
};
