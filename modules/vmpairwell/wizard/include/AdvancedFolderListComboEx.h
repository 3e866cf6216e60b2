// The drop-down list of a first-sync cell: a pick takes effect at once.
#pragma once

#include <QComboBox>

namespace UI {

class CAdvancedFolderListComboGridItem;

class CAdvancedFolderListComboEx : public QComboBox {
  Q_OBJECT
 public:
  // Drop-down list styles and the control id the cell gives it.
  static constexpr unsigned kStyle = 0x40200003;  // WS_CHILD | WS_VSCROLL | CBS_DROPDOWNLIST
  static constexpr int kControlId = 3;

  CAdvancedFolderListComboEx(CAdvancedFolderListComboGridItem* owner, QWidget* parent);
  CAdvancedFolderListComboGridItem* GetOwner() const { return m_owner; }

  // The confirmed selection (what CBN_SELENDOK reports): runs the owner
  // cell's selection handler.
  void OnSelEndOk();

 private:
  CAdvancedFolderListComboGridItem* m_owner;
};

}  // namespace UI
