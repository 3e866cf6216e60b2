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
  return FindNodeFolder(*parent);
}

IFolderPtr CFolderAssocDescTreeExecutor::FindNodeFolder(const CFolderAssocDescNode& node) {
  // The root stands for the store's top folder; any other node names its
  // folder by entry id, and one without (its folder still to be made) has
  // none yet.
  if (!node.GetParentNode()) return m_store->GetRootFolder(m_profile);
  CFolderDescPtr local = node.GetValue().GetLocalFolder();
  if (!local || local->GetEntryId().empty()) return IFolderPtr();
  return m_store->FindFolder(m_profile, local->GetEntryId());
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
      IFolderPtr folder = node.GetParentNode() ? FindNodeFolder(node) : IFolderPtr();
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
      nodeFolder = FindNodeFolder(node);
      looked = true;
    }
    if (!nodeFolder) continue;  // the task stays for a later run
    const std::string childId = child.GetValue().GetLocalFolder()->GetEntryId();
    // A folder that was never made here is gone already; one that is there
    // and could not be moved away keeps its task for the next run.
    if (!childId.empty() && !nodeFolder->DeleteFolder(childId)) continue;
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
