/*
 * Provides the operations on whole trees of folder pairs: cloning, swapping sides, archiving,
 * keeping one tree per view, recolouring and extracting the active part. A tree is itself the root
 * node, so the walks include its own value, and its archive form is the node data followed by the
 * tree's fields. The colorizer derives parent states from the children, while the active-part
 * builder looks only for selected pairs and keeps the parents that lead to them.
 */
#include "FolderAssocDescTree.h"

namespace {
// Walks depth first, node before its children. Trees are read with a depth
// cap, so the recursion is bounded for every tree that came from outside.
template <class F>
void Walk(CFolderAssocDescNode& node, F&& f) {
  f(node);
  for (const CFolderAssocDescNodePtr& child : node.Children()) Walk(*child, f);
}
template <class F>
void Walk(const CFolderAssocDescNode& node, F&& f) {
  f(node);
  for (const CFolderAssocDescNodePtr& child : node.Children()) Walk(static_cast<const CFolderAssocDescNode&>(*child), f);
}
}  // namespace

// ---------------------------------------------------------------- tree

CFolderAssocDescTreePtr CFolderAssocDescTree::Clone() const {
  CFolderAssocDescTreePtr copy(new CFolderAssocDescTree());
  CopyInto(*copy);
  return copy;
}

void CFolderAssocDescTree::SwapSides() {
  Walk(static_cast<CFolderAssocDescNode&>(*this), [](CFolderAssocDescNode& n) { n.GetValue().SwapSides(); });
}

std::set<std::string> CFolderAssocDescTree::GetLocalFolderIds() const {
  std::set<std::string> ids;
  Walk(static_cast<const CFolderAssocDescNode&>(*this), [&ids](const CFolderAssocDescNode& n) {
    CFolderDescPtr local = n.GetValue().GetLocalFolder();
    // Pairs whose local folder has no entry id all add the same empty string, so the set can
    // contain one.
    if (local) ids.insert(local->GetEntryId());
  });
  return ids;
}

void CFolderAssocDescTree::Serialize(VmMemoryArchive& ar) const {
  CFolderAssocDescNode::Serialize(ar);
  ar.WriteInt(1);
  ar.WriteInt(m_workingMode);
}

void CFolderAssocDescTree::Deserialize(VmMemoryArchive& ar) {
  // The nodes come first, as in Serialize; the working mode can be read only after the whole tree
  // has been consumed.
  ReadNode(ar, 0);
  ar.SkipItem();
  ar.ReadInt(m_workingMode);
}

// ---------------------------------------------------------------- vector

CFolderAssocDescTreePtr CFolderAssocDescTreeVector::GetAt(int32_t index) {
  // Creates the view's tree on first use, so a valid index never gives null, and the slots before
  // it may stay null.
  if (!IsFolderAssocView(index)) return CFolderAssocDescTreePtr();
  size_t i = static_cast<size_t>(index);
  if (m_trees.size() <= i) m_trees.resize(i + 1);
  if (!m_trees[i]) m_trees[i] = new CFolderAssocDescTree();
  return m_trees[i];
}

// The tree is held, not cloned, so later changes by the caller show here. Null empties the slot,
// and the next GetAt for that view creates an empty tree. Without a valid active view nothing
// changes.
bool CFolderAssocDescTreeVector::SetActive(const CFolderAssocDescTreePtr& tree) {
  if (!IsFolderAssocView(m_active)) return false;
  size_t i = static_cast<size_t>(m_active);
  if (m_trees.size() <= i) m_trees.resize(i + 1);
  m_trees[i] = tree;
  return true;
}

CFolderAssocDescTreeVectorPtr CFolderAssocDescTreeVector::Clone() const {
  CFolderAssocDescTreeVectorPtr copy(new CFolderAssocDescTreeVector());
  copy->m_trees.resize(m_trees.size());
  for (size_t i = 0; i < m_trees.size(); ++i) {
    if (!m_trees[i]) continue;
    copy->m_trees[i] = m_trees[i]->Clone();
    copy->m_trees[i]->SetWorkingMode(m_trees[i]->GetWorkingMode());
  }
  copy->m_active = m_active;
  return copy;
}

void CFolderAssocDescTreeVector::SwapSides() {
  for (const CFolderAssocDescTreePtr& tree : m_trees)
    if (tree) tree->SwapSides();
}

// Only the nodes below each root go: the tree objects and their slots remain, so anyone still
// holding such a tree sees it emptied.
void CFolderAssocDescTreeVector::ReleaseTrees() {
  for (const CFolderAssocDescTreePtr& tree : m_trees)
    if (tree) tree->RemoveChildren();
}

void CFolderAssocDescTreeVector::Serialize(VmMemoryArchive& ar) const {
  ar.WriteInt(1);
  ar.WriteInt(static_cast<int32_t>(m_trees.size()));
  for (const CFolderAssocDescTreePtr& tree : m_trees) {
    ar.WriteBool(!tree.IsNull());
    if (tree) tree->Serialize(ar);
  }
  ar.WriteInt(m_active);
}

void CFolderAssocDescTreeVector::Deserialize(VmMemoryArchive& ar) {
  // Cleared first so that slots marked absent in the archive end up null instead of keeping an
  // earlier tree.
  m_trees.clear();
  ar.SkipItem();
  int32_t count = StoreArchive::ReadCount(ar, StoreArchive::kBoolItem);
  m_trees.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    bool present = false;
    ar.ReadBool(present);
    if (!present) continue;
    CFolderAssocDescTreePtr tree(new CFolderAssocDescTree());
    tree->Deserialize(ar);
    m_trees[static_cast<size_t>(i)] = tree;
  }
  // The active view follows the trees here, whereas the sync type vector stores its own ahead of
  // the entries.
  ar.ReadInt(m_active);
}

// ---------------------------------------------------------------- colorizer

void CFolderAssocDescTreeColorizer::Colorize(const CFolderAssocDescNodePtr& node) {
  if (node) ColorizeNode(*node);
}

void CFolderAssocDescTreeColorizer::ColorizeNode(CFolderAssocDescNode& node) {
  CFolderAssocDesc& value = node.GetValue();
  if (node.GetChildCount() == 0) {
    // A leaf cannot be partly selected, so that state, perhaps left from children since removed,
    // is reset.
    if (value.GetState() != AssocSelected) value.SetState(AssocNotSelected);
    return;
  }
  bool allNotSelected = true;
  for (const CFolderAssocDescNodePtr& child : node.Children()) {
    // Children are coloured first, because the parent's state rests on their new states. A parent
    // that is not selected, with one selected and one unselected child, becomes partly selected; a
    // selected parent stays selected whatever its children are.
    ColorizeNode(*child);
    if (child->GetValue().GetState() != AssocNotSelected) allNotSelected = false;
  }
  if (value.GetState() != AssocSelected)
    value.SetState(allNotSelected ? AssocNotSelected : AssocPartlySelected);
}

// ---------------------------------------------------------------- active part

void CActiveFoldersTreeBuilder::Build(CFolderAssocDescNode& destination) {
  // The source's root is not copied: its children go directly below the destination. Without a
  // source the destination stays as it is.
  if (!m_source) return;
  for (const CFolderAssocDescNodePtr& child : m_source->Children()) Visit(child, destination);
}

void CActiveFoldersTreeBuilder::Visit(const CFolderAssocDescNodePtr& node, CFolderAssocDescNode& destination) {
  // A copy of the node's value without its children.
  CFolderAssocDescNodePtr copy(new CFolderAssocDescNode(node->GetValue()));
  // Visited before the decision below, which needs to know whether any descendant was kept.
  for (const CFolderAssocDescNodePtr& child : node->Children()) Visit(child, *copy);
  // An unselected parent with one selected and one unselected child is kept, holding only the
  // selected one; with no selected descendant its copy is discarded. The copied pair keeps its own
  // state.
  if (node->GetValue().GetState() == AssocSelected || copy->GetChildCount() > 0) destination.AddChild(copy);
}
