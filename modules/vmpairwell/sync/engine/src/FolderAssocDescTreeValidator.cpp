#include "FolderAssocDescTreeValidator.h"

#include <set>

#include "FolderKind.h"
#include "StoreLog.h"
#include "StoreText.h"
#include "VmHelpers.h"
#include "VmExceptionText.h"
#include "VmGuid.h"

namespace {

bool IsDefaultFolder(const CFolderDescPtr& desc) { return desc && (desc->GetKind() & FolderKindDefault) != 0; }

}  // namespace

void CFolderAssocDescTreeValidator::CFolderNodeChasheEraser::Erase(const CFolderAssocDescNode& node) {
  if (!m_store) return;
  CFolderDescPtr local = node.GetValue().GetLocalFolder();
  if (local) {
    CFolderCachePtr cache = m_store->GetFolderCache(local->GetEntryId());
    if (cache) cache->Clear();
  }
  for (const CFolderAssocDescNodePtr& child : node.Children()) Erase(*child);
}

CFolderAssocDescTreeValidator::CFolderAssocDescTreeValidator(const std::string& profile, const IMessageStorePtr& store,
                                                             const CFolderAssocDescTreePtr& tree)
    : m_profile(profile), m_store(store) {
  m_tree = tree ? tree->Clone() : CFolderAssocDescTreePtr(new CFolderAssocDescTree());
  if (tree) m_tree->SetWorkingMode(tree->GetWorkingMode());
}

void CFolderAssocDescTreeValidatorSimple::OnProcessNode(CFolderAssocDescNode& node) {
  ProcessNode(node, Mode::Simple, "FolderAssocDescTreeValidatorSimple",
              "CFolderAssocDescTreeValidatorSimple::OnProcessNode");
}

void CFolderAssocDescTreeValidatorAdvanced::OnProcessNode(CFolderAssocDescNode& node) {
  ProcessNode(node, Mode::Advanced, "FolderAssocDescTreeValidatorAdvanced",
              "CFolderAssocDescTreeValidatorAdvanced::OnProcessNode");
}

void CFolderAssocDescTreeValidator::ProcessNode(CFolderAssocDescNode& node, Mode mode, const char* source,
                                                const char* function) {
  CFolderAssocDesc& assoc = node.GetValue();
  const bool isRoot = node.GetParentNode() == nullptr;
  // 1. Both descriptors are needed.
  if (!assoc.GetLocalFolder() || !assoc.GetRemoteFolder())
    throw Error::VmExceptionText("Fatal error while trying to process folders tree node (null pointer)", source,
                                 function, __LINE__);
  // 2. Not selected.
  if (assoc.GetState() == AssocNotSelected && (mode == Mode::Advanced || !isRoot)) return;
  // 3. The partner's folder is to go already.
  if (!isRoot && assoc.GetRemoteDeleteFolderTask()) return;
  // 4. This computer's folder.
  IFolderPtr folder;
  if (isRoot) {
    folder = m_store->GetRootFolder(m_profile);
    if (!folder) throw Error::VmExceptionText("Failed to get parent folder!", source, function, __LINE__);
  } else if (assoc.GetLocalFolder()->GetEntryId().empty()) {
    // Its folder is still to be made here (or could not be made): nothing
    // to compare yet, and its children are no missing folders either.
    StoreLog::LogError(function, FormatStr("Folder '%s' has no entry id yet; its pair is left as it is",
                                           assoc.GetLocalFolder()->GetName().c_str()));
    return;
  } else {
    folder = m_store->FindFolder(m_profile, assoc.GetLocalFolder()->GetEntryId());
  }
  // 5. Renamed here: the partner renames its folder.
  if (!isRoot && folder && !IsDefaultFolder(assoc.GetLocalFolder())) {
    std::string stored = StoreText::Trim(assoc.GetLocalFolder()->GetName());
    CFolderDescPtr current = folder->GetFolderDesc();
    std::string now = current ? StoreText::Trim(current->GetName()) : stored;
    if (!StoreText::EqualNoCase(stored, now)) {
      assoc.SetRemoteTask(Tasks::ITaskPtr(new Tasks::CTaskRenameFolder(now)));
      assoc.GetLocalFolder()->SetName(now);
    }
  }
  // 6. Simple: new subfolders matter only where the pair includes them; the
  // pairs already below it are checked all the same, so that a paired
  // subfolder deleted here goes on the partner too, "+" or not.
  const bool takesNewSubfolders = mode != Mode::Simple || isRoot || assoc.GetIncludeSubfolders();
  if (!takesNewSubfolders && node.GetChildCount() == 0) return;
  // 7. The subfolders as they are now.
  std::set<std::string> subfolders;
  if (folder)
    for (const std::string& id : folder->EnumChildFoldersEntryIds()) subfolders.insert(id);
  // 8. Children whose folder vanished.
  CFolderAssocDescNode::NodeVector children;
  node.GetChildren(children);
  for (CFolderAssocDescNodePtr& child : children) {
    CFolderAssocDesc& childAssoc = child->GetValue();
    std::string childId = childAssoc.GetLocalFolder() ? childAssoc.GetLocalFolder()->GetEntryId() : std::string();
    // Not made here yet: not a folder that vanished.
    if (childId.empty()) continue;
    auto found = subfolders.find(childId);
    if (found != subfolders.end()) {
      subfolders.erase(found);
      continue;
    }
    // A pair the user chose goes whatever its own "+"; in the simple mode a
    // pair that came with an including parent goes too.
    bool qualifies = !IsDefaultFolder(childAssoc.GetLocalFolder()) &&
                     (childAssoc.GetState() == AssocSelected ||
                      (mode == Mode::Simple && childAssoc.GetIncludeSubfolders()));
    if (qualifies) {
      childAssoc.SetRemoteTask(Tasks::ITaskPtr(new Tasks::CTaskDeleteFolder()));
      CFolderNodeChasheEraser(m_store).Erase(*child);
    }
  }
  // 9. Simple: new subfolders become new pairs that the partner creates.
  if (mode == Mode::Simple && !isRoot && takesNewSubfolders) {
    for (const std::string& id : subfolders) {
      IFolderPtr sub = m_store->FindFolder(m_profile, id);
      if (!sub) continue;
      CFolderDescPtr desc = sub->GetFolderDesc();
      if (!desc) continue;
      CFolderAssocSyncTypeVectorPtr syncTypes =
          assoc.GetSyncTypes() ? assoc.GetSyncTypes()->Clone() : CFolderAssocSyncTypeVectorPtr(new CFolderAssocSyncTypeVector());
      CFolderAssocDesc added(VmGuid(), desc, desc->Clone(), syncTypes, assoc.GetIncludeSubfolders());
      added.SetState(AssocNotSelected);
      added.SetRemoteTask(Tasks::ITaskPtr(new Tasks::CTaskCreateFolder()));
      node.AddChild(CFolderAssocDescNodePtr(new CFolderAssocDescNode(added)));
    }
  }
  // 10. Down the tree, the new children included.
  children.clear();
  node.GetChildren(children);
  for (CFolderAssocDescNodePtr& child : children) OnProcessNode(*child);
}

CFolderAssocDescTreeValidatorPtr CreateTreeValidator(const std::string& profile, const IMessageStorePtr& store,
                                                     const CFolderAssocDescTreePtr& tree) {
  if (!tree) return CFolderAssocDescTreeValidatorPtr();
  switch (tree->GetWorkingMode()) {
    case 0:
      return CFolderAssocDescTreeValidatorPtr(new CFolderAssocDescTreeValidatorSimple(profile, store, tree));
    case 1:
      return CFolderAssocDescTreeValidatorPtr(new CFolderAssocDescTreeValidatorAdvanced(profile, store, tree));
    default:
      return CFolderAssocDescTreeValidatorPtr();
  }
}
