// The grid of the first-sync page's per-pair view: one row per selected pair
// whose first-sync action may still be chosen, with the folder's path and a
// drop-down of the three actions. Choices are remembered by local entry id
// for as long as the grid lives and written back into a tree on request.
#pragma once

#include <QTableWidget>
#include <set>
#include <string>
#include <vector>

#include "FolderAssocAdvancedSyncTypeApplier.h"
#include "FolderAssocDescTree.h"
#include "VmImageList.h"

namespace UI {

class CAdvancedFolderListComboGridItem;

class CAdvancedFolderListCtrl : public QTableWidget {
  Q_OBJECT
 public:
  static constexpr int kFolderColumnWidth = 80;
  static constexpr int kActionColumnWidth = 150;

  explicit CAdvancedFolderListCtrl(QWidget* parent = nullptr);
  ~CAdvancedFolderListCtrl() override;

  // Window creation: columns, folder images and presentation settings.
  BOOL Create(QWidget* parent, const QRect& rect, int id);

  void Fill(CFolderAssocDescNodePtr tree, const std::set<std::string>& entryIds, int skipRemotePlaceholders);
  void Apply(CFolderAssocDescNodePtr tree);
  bool HasKeepBothChoice() const;

  // The pair copy a row stands for (null for no such row).
  CFolderAssocDescNode* GetRowData(int row) const;
  CAdvancedFolderListComboGridItem* GetComboItem(int row) const;
  const CFolderAssocChoiceMap& GetChoices() const { return m_choices; }
  int GetFolderImageIndex(DWORD kindFlags) const { return m_images.GetFolderImageIndex(kindFlags); }

  // The option text of a first-sync value.
  static std::string ValueText(int32_t value);

 private:
  void AddRows(const CFolderAssocDescNodePtr& node, const std::string& parentPath, const std::set<std::string>& ids);

  CFolderAssocChoiceMap m_choices;
  int m_skipRemotePlaceholders = 0;
  VmImageList m_images;
  // Each row holds its own reference to its copy, so a later copy stored
  // under the same entry id never leaves a row pointing at a freed pair.
  std::vector<CFolderAssocDescNodePtr> m_rowPairs;
};

}  // namespace UI
