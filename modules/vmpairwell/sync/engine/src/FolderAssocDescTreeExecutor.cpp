#include "FolderAssocDescTreeExecutor.h"

#include <vector>

CFolderAssocDescTreeExecutor::CFolderAssocDescTreeExecutor(const std::string& profile, const IMessageStorePtr& store,
                                                           const CFolderAssocDescTreePtr& tree)
    : m_profile(profile), m_store(store), m_tree(tree) {}

void CFolderAssocDescTreeExecutor::Execute() {
  if (!m_tree || !m_store) return;
  CreateAndRename(*m_tree);
  Delete(*m_tree);
}

bool CFolderAssocDescTreeExecutor::IsEligible(const CFolderAssocDescNode& node) {
  const CFolderAssocDesc& assoc = node.GetValue();
  return assoc.GetState() != AssocNotSelected && assoc.GetLocalFolder() && assoc.GetRemoteFolder();
}

IFolderPtr CFolderAssocDescTreeExecutor::FindParentFolder(const CFolderAssocDescNode& node) {
  const CFolderAssocDescNode* parent = node.GetParentNode();
  if (!parent) return IFolderPtr();
  CFolderDescPtr parentLocal = parent->GetValue().GetLocalFolder();
  // The root's empty entry id finds the store's top folder.
  return m_store->FindFolder(m_profile, parentLocal ? parentLocal->GetEntryId() : std::string());
}

void CFolderAssocDescTreeExecutor::CreateAndRename(CFolderAssocDescNode& node) {
  CFolderAssocDesc& assoc = node.GetValue();
  if (IsEligible(node)) {
    if (assoc.GetLocalCreateFolderTask()) {
      IFolderPtr parentFolder = FindParentFolder(node);
      if (parentFolder) {
        // Recorded before the children are visited, so that they are made
        // inside the new folder in this same pass.
        assoc.GetLocalFolder()->SetEntryId(parentFolder->CreateSubfolder(assoc.GetLocalFolder()));
        assoc.SetLocalTask(Tasks::ITaskPtr());
      }
    } else if (CRefCountPtr<Tasks::CTaskRenameFolder> rename = assoc.GetLocalRenameFolderTask()) {
      IFolderPtr folder = m_store->FindFolder(m_profile, assoc.GetLocalFolder()->GetEntryId());
      if (folder) {
        folder->Rename(rename->GetNewName());
        assoc.GetLocalFolder()->SetName(rename->GetNewName());
      }
      assoc.SetLocalTask(Tasks::ITaskPtr());
    }
  }
  CFolderAssocDescNode::NodeVector children;
  node.GetChildren(children);
  for (CFolderAssocDescNodePtr& child : children) CreateAndRename(*child);
}

void CFolderAssocDescTreeExecutor::Delete(CFolderAssocDescNode& node) {
  CFolderAssocDescNode::NodeVector children;
  node.GetChildren(children);
  std::vector<bool> remove(children.size(), false);
  bool looked = false;
  IFolderPtr nodeFolder;
  for (size_t i = 0; i < children.size(); ++i) {
    CFolderAssocDescNode& child = *children[i];
    if (!IsEligible(child) || !child.GetValue().GetLocalDeleteFolderTask()) continue;
    if (!looked) {
      CFolderDescPtr local = node.GetValue().GetLocalFolder();
      nodeFolder = m_store->FindFolder(m_profile, local ? local->GetEntryId() : std::string());
      looked = true;
    }
    if (!nodeFolder) continue;  // the task stays for a later run
    nodeFolder->DeleteFolder(child.GetValue().GetLocalFolder()->GetEntryId());
    child.GetValue().SetLocalTask(Tasks::ITaskPtr());
    remove[i] = true;
  }
  bool any = false;
  for (bool r : remove) any = any || r;
  if (any) {
    node.RemoveChildren();
    for (size_t i = 0; i < children.size(); ++i)
      if (!remove[i]) node.AddChild(children[i]);
  }
  for (size_t i = 0; i < children.size(); ++i)
    if (!remove[i]) Delete(*children[i]);
}
