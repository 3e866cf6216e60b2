/*
 * Passes a pick the user makes in the drop-down on to the grid cell that opened it; an index set
 * by code does not count as a pick.
 */
#include "AdvancedFolderListComboEx.h"

#include "AdvancedFolderListComboGridItem.h"
#include "UiTypes.h"

namespace UI {

CAdvancedFolderListComboEx::CAdvancedFolderListComboEx(CAdvancedFolderListComboGridItem* owner, QWidget* parent)
    : QComboBox(parent), m_owner(owner) {
  setEditable(false);
  SetDlgCtrlID(this, kControlId);
  connect(this, &QComboBox::activated, this, [this](int) { OnSelEndOk(); });
}

void CAdvancedFolderListComboEx::OnSelEndOk() {
  if (m_owner) m_owner->OnSelectCombo();
}

}  // namespace UI
