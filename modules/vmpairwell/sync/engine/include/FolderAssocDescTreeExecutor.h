// Carries out the folder tasks of the local side of an association tree
// against this computer's store and records the results in the tree: a
// created folder's entry id, a renamed folder's name, a deleted folder's
// association removed. Tasks in the remote slots are the partner's.
#pragma once

#include <string>

#include "FolderAssocDescTree.h"
#include "MessageStore.h"

class CFolderAssocDescTreeExecutor {
 public:
  // The tree is worked on in place.
  CFolderAssocDescTreeExecutor(const std::string& profile, const IMessageStorePtr& store,
                               const CFolderAssocDescTreePtr& tree);
  virtual ~CFolderAssocDescTreeExecutor() = default;

  // Creation and renaming over the whole tree first, then deletion. Store
  // errors end it and pass to the caller; what was done stays recorded.
  void Execute();

 private:
  static bool IsEligible(const CFolderAssocDescNode& node);
  IFolderPtr FindParentFolder(const CFolderAssocDescNode& node);
  // The root's folder is the store's top folder; a node without entry id
  // has no folder yet.
  IFolderPtr FindNodeFolder(const CFolderAssocDescNode& node);
  void CreateAndRename(CFolderAssocDescNode& node);
  void Delete(CFolderAssocDescNode& node);

  std::string m_profile;
  IMessageStorePtr m_store;
  CFolderAssocDescTreePtr m_tree;
};
