/*
 * Merges a local and a remote folder tree into one tree of pairs. Merge handles the top level,
 * where default folders match by kind and the others by name and kind; CreateAssocNode and
 * MergeChildren then call each other to pair the levels below by name and kind. A folder without a
 * counterpart is paired with a placeholder, and the pair gets a create-folder task for the side
 * that lacks it. In these calls the first folder is the local one and the second the remote one.
 */
#include "FolderTreesMergeProcessor.h"

#include <map>

#include "StoreText.h"

namespace {
typedef std::map<std::string, CFolderDescNodePtr, StoreText::NoCaseLess> NameIndex;
typedef std::map<uint32_t, CFolderDescNodePtr> KindIndex;

bool IsDefaultFolder(const CFolderDescPtr& folder) { return (folder->GetKind() & FolderKindDefault) != 0; }

// Of two folders of one name, only those of one kind (default bit included)
// are the same folder.
bool SameKind(const CFolderDescNodePtr& a, const CFolderDescNodePtr& b) {
  return a->GetValue()->GetKind() == b->GetValue()->GetKind();
}

void GiveLocalTask(const CFolderAssocDescNodePtr& pair) {
  pair->GetValue().SetLocalTask(Tasks::ITaskPtr(new Tasks::CTaskCreateFolder()));
}
void GiveRemoteTask(const CFolderAssocDescNodePtr& pair) {
  pair->GetValue().SetTask(Tasks::ITaskPtr(new Tasks::CTaskCreateFolder()));
}
}  // namespace

// The placeholder takes the name and kind of the opposite folder but has an empty entry id, which
// marks it as not yet existing.
CFolderDescNodePtr CFolderTreesMergeProcessor::MakePlaceholder(const CFolderDescPtr& opposite) {
  CFolderDescPtr folder(new CFolderDesc(std::string(), opposite->GetName(), false, opposite->GetKind()));
  return CFolderDescNodePtr(new CFolderDescNode(folder));
}

// Neither argument may be null. A placeholder has no children, so when one side is a placeholder
// the whole subtree of the other side is paired with placeholders, and each of those pairs gets
// its own task in MergeChildren.
CFolderAssocDescNodePtr CFolderTreesMergeProcessor::CreateAssocNode(CFolderDescNodePtr first,
                                                                   CFolderDescNodePtr second) {
  CFolderAssocSyncTypeVectorPtr syncTypes(new CFolderAssocSyncTypeVector());
  CFolderAssocDesc pair(VmGuid(), first->GetValue(), second->GetValue(), syncTypes, false);
  // The node holds a deep copy: its descriptors are not the folder trees'.
  CFolderAssocDescNodePtr node(new CFolderAssocDescNode(pair));
  MergeChildren(first, second, node);
  return node;
}

void CFolderTreesMergeProcessor::MergeChildren(CFolderDescNodePtr first, CFolderDescNodePtr second,
                                               CFolderAssocDescNodePtr node) {
  NameIndex index;
  for (const CFolderDescNodePtr& child : first->Children()) index[child->GetValue()->GetName()] = child;

  for (const CFolderDescNodePtr& child : second->Children()) {
    auto it = index.find(child->GetValue()->GetName());
    // Equal names with different kinds give two pairs: the remote folder gets a local placeholder
    // here, and the local folder stays in the index and gets a remote placeholder in the last
    // loop.
    if (it != index.end() && SameKind(it->second, child)) {
      CFolderDescNodePtr match = it->second;
      // The match is copied out first because erasing invalidates the iterator. What is left in
      // the index after this loop are the local folders without a partner.
      index.erase(it);
      node->AddChild(CreateAssocNode(match, child));
    } else {
      CFolderAssocDescNodePtr pair = CreateAssocNode(MakePlaceholder(child->GetValue()), child);
      GiveLocalTask(pair);
      node->AddChild(pair);
    }
  }
  for (auto& entry : index) {
    CFolderAssocDescNodePtr pair = CreateAssocNode(entry.second, MakePlaceholder(entry.second->GetValue()));
    GiveRemoteTask(pair);
    node->AddChild(pair);
  }
}

CRefCountPtr<CFolderAssocDescTree> CFolderTreesMergeProcessor::Merge(CFolderDescNodePtr local,
                                                                      CFolderDescNodePtr remote) {
  CRefCountPtr<CFolderAssocDescTree> result(new CFolderAssocDescTree());
  // A missing side becomes an empty node, so all folders of the other side come out as unmatched
  // pairs with tasks.
  if (!local) local = new CFolderDescNode();
  if (!remote) remote = new CFolderDescNode();

  // Default folders pair by kind whatever they are called; all others by name.
  KindIndex localDefaults;
  NameIndex localNames;
  for (const CFolderDescNodePtr& child : local->Children()) {
    CFolderDescPtr folder = child->GetValue();
    if (IsDefaultFolder(folder))
      localDefaults[static_cast<uint32_t>(folder->GetKind())] = child;
    else
      localNames[folder->GetName()] = child;
  }

  // Non-default remote folders are set aside here while the default ones are paired at once, which
  // puts the default pairs ahead of the named ones in the result.
  NameIndex remoteNames;
  for (const CFolderDescNodePtr& child : remote->Children()) {
    CFolderDescPtr folder = child->GetValue();
    if (!IsDefaultFolder(folder)) {
      remoteNames[folder->GetName()] = child;
      continue;
    }
    auto it = localDefaults.find(static_cast<uint32_t>(folder->GetKind()));
    if (it != localDefaults.end()) {
      CFolderDescNodePtr match = it->second;
      localDefaults.erase(it);
      result->AddChild(CreateAssocNode(match, child));
    } else {
      CFolderAssocDescNodePtr pair = CreateAssocNode(MakePlaceholder(folder), child);
      GiveLocalTask(pair);
      result->AddChild(pair);
    }
  }

  // Remote default folders have taken their matches out of this index, so the entries left exist
  // on the local side alone.
  for (auto& entry : localDefaults) {
    CFolderAssocDescNodePtr pair = CreateAssocNode(entry.second, MakePlaceholder(entry.second->GetValue()));
    GiveRemoteTask(pair);
    result->AddChild(pair);
  }

  for (auto& entry : localNames) {
    auto it = remoteNames.find(entry.first);
    // When the kinds differ, the remote folder stays in remoteNames and gets its own pair in the
    // loop below.
    if (it != remoteNames.end() && SameKind(entry.second, it->second)) {
      CFolderDescNodePtr match = it->second;
      remoteNames.erase(it);
      result->AddChild(CreateAssocNode(entry.second, match));
    } else {
      CFolderAssocDescNodePtr pair = CreateAssocNode(entry.second, MakePlaceholder(entry.second->GetValue()));
      GiveRemoteTask(pair);
      result->AddChild(pair);
    }
  }

  for (auto& entry : remoteNames) {
    CFolderAssocDescNodePtr pair = CreateAssocNode(MakePlaceholder(entry.second->GetValue()), entry.second);
    GiveLocalTask(pair);
    result->AddChild(pair);
  }
  return result;
}
