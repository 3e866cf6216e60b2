// Trees of folder pairs: one per view of a partnership, kept in a tree
// vector. The root pairs no folders and stands for the two stores.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "FolderAssocDesc.h"
#include "TreeNode.h"

typedef CTreeNodeT<CFolderAssocDesc> CFolderAssocDescNode;
typedef CRefCountPtr<CFolderAssocDescNode> CFolderAssocDescNodePtr;

class CFolderAssocDescTree : public CFolderAssocDescNode {
 public:
  // The root's node form, then int 1 and the working mode.
  static constexpr DWORD kMinTreeArchiveSize = CFolderAssocDescNode::kMinArchiveSize + 2 * StoreArchive::kIntItem;

  CFolderAssocDescTree() = default;

  // 0: a tree of the simple view; 1: of the advanced view.
  int32_t GetWorkingMode() const { return m_workingMode; }
  void SetWorkingMode(int32_t mode) { m_workingMode = mode; }

  // A deep copy whose working mode is 0; callers copy the mode themselves.
  CRefCountPtr<CFolderAssocDescTree> Clone() const;
  // Mirrors every pair of the tree in place for the partner.
  void SwapSides();
  // The local folder entry ids of every node, the root's empty one included.
  std::set<std::string> GetLocalFolderIds() const;

  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;

 private:
  int32_t m_workingMode = 0;
};

typedef CRefCountPtr<CFolderAssocDescTree> CFolderAssocDescTreePtr;

// One tree per view (0 simple, 1 advanced) and the view in force.
class CFolderAssocDescTreeVector : public CRefCountedT<FreeThreadedModel> {
 public:
  CFolderAssocDescTreeVector() = default;

  // The tree of a view, made empty when missing; null for an index that
  // names no view.
  CFolderAssocDescTreePtr GetAt(int32_t index);
  // The tree of the active view; null while no view is active.
  CFolderAssocDescTreePtr GetActive() { return GetAt(m_active); }
  // Stores the tree at the active view; false (nothing stored) while no
  // view is active.
  bool SetActive(const CFolderAssocDescTreePtr& tree);
  int32_t GetActiveIndex() const { return m_active; }
  void SetActiveIndex(int32_t index) { m_active = index; }
  size_t GetCount() const { return m_trees.size(); }
  // The stored tree, without making one.
  CFolderAssocDescTreePtr Peek(size_t index) const {
    return index < m_trees.size() ? m_trees[index] : CFolderAssocDescTreePtr();
  }

  CRefCountPtr<CFolderAssocDescTreeVector> Clone() const;
  void SwapSides();
  // Drops the nodes below every root, so that they go once nobody else
  // holds them.
  void ReleaseTrees();

  void Serialize(VmMemoryArchive& ar) const;
  void Deserialize(VmMemoryArchive& ar);

  // Version, entry count, active index.
  static constexpr DWORD kMinArchiveSize = 3 * StoreArchive::kIntItem;

 private:
  std::vector<CFolderAssocDescTreePtr> m_trees;
  int32_t m_active = -1;
};

typedef CRefCountPtr<CFolderAssocDescTreeVector> CFolderAssocDescTreeVectorPtr;

// Derives the state of the unselected pairs from what lies below them:
// partly selected above a selected pair, not selected otherwise. Selected
// pairs keep their state.
class CFolderAssocDescTreeColorizer {
 public:
  explicit CFolderAssocDescTreeColorizer(const CFolderAssocDescNodePtr& root) : m_root(root) {}
  virtual ~CFolderAssocDescTreeColorizer() = default;
  void Colorize(const CFolderAssocDescNodePtr& node);
  void Colorize() { Colorize(m_root); }

 private:
  void ColorizeNode(CFolderAssocDescNode& node);
  CFolderAssocDescNodePtr m_root;
};

// Copies out of a pair tree the part in use: the selected pairs and the
// pairs on the way down to them, in the source order.
class CActiveFoldersTreeBuilder {
 public:
  explicit CActiveFoldersTreeBuilder(const CFolderAssocDescNodePtr& source) : m_source(source) {}
  virtual ~CActiveFoldersTreeBuilder() = default;
  // Fills the given root (the source root itself is not copied).
  void Build(CFolderAssocDescNode& destination);

 private:
  void Visit(const CFolderAssocDescNodePtr& node, CFolderAssocDescNode& destination);
  CFolderAssocDescNodePtr m_source;
};
