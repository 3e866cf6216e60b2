// Merges the folder tree of this computer's store and the partner's into one
// tree of folder pairs. A folder found on one side only is paired with a
// placeholder (empty entry id, the other folder's name and kind) whose side
// carries a create-folder task.
#pragma once

#include "FolderAssocDescTree.h"
#include "FolderDesc.h"

class CFolderTreesMergeProcessor {
 public:
  CFolderTreesMergeProcessor() = default;
  virtual ~CFolderTreesMergeProcessor() = default;

  // The first tree is this computer's (local side of every pair), the second
  // the partner's. Only the roots' children and deeper nodes are paired.
  // Never null.
  CRefCountPtr<CFolderAssocDescTree> Merge(CFolderDescNodePtr local, CFolderDescNodePtr remote);

  // One pair node with its whole merged subtree.
  CFolderAssocDescNodePtr CreateAssocNode(CFolderDescNodePtr first, CFolderDescNodePtr second);
  // Pairs the children of the two folder nodes below the pair node.
  void MergeChildren(CFolderDescNodePtr first, CFolderDescNodePtr second, CFolderAssocDescNodePtr node);

  // A folder node standing opposite the given folder: empty entry id, the
  // folder's name and kind flags, no subfolders, no children.
  static CFolderDescNodePtr MakePlaceholder(const CFolderDescPtr& opposite);
};
