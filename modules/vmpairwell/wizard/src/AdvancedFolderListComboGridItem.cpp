/*
 * Shows a first-sync choice as the text of a grid cell and opens a drop-down over the cell to
 * change it. The combo reports a pick back to OnSelectCombo, which stores the new text and then
 * the value in the pair the grid keeps for that row. The combo pointer is usable only from
 * CreateCombo until OnEndEditItem.
 */
#include "AdvancedFolderListComboGridItem.h"

#include <QPainter>

#include "AdvancedFolderListCtrl.h"
#include "FolderAssocSyncTypeHelpers.h"
#include "UiResources.h"

namespace UI {

CAdvancedFolderListComboGridItem::CAdvancedFolderListComboGridItem()
    : QTableWidgetItem(QString()), m_arrow(QPixmap::fromImage(LoadProgramBitmap(kArrowBitmapId))) {}

void CAdvancedFolderListComboGridItem::AddOption(const std::string& text) { m_options.push_back(text); }

void CAdvancedFolderListComboGridItem::SetValue(const std::string& text) { setText(QString::fromStdString(text)); }

std::string CAdvancedFolderListComboGridItem::GetValue() const { return text().toStdString(); }

void CAdvancedFolderListComboGridItem::OnDrawValue(QPainter& painter, const QRect& cell) const {
  if (m_arrow.isNull()) return;
  // Right edge exclusive, as the cell rectangles of the grid are.
  int right = cell.left() + cell.width();
  // For a cell at left 100, top 20, 80 wide and 20 high, the arrow lands at x 170, y 27.
  painter.drawPixmap(right - 10, cell.top() + cell.height() / 2 - 3, m_arrow);
}

CAdvancedFolderListComboEx* CAdvancedFolderListComboGridItem::CreateCombo(QWidget* parent, const QRect& rect) {
  auto* combo = new CAdvancedFolderListComboEx(this, parent);
  for (const std::string& option : m_options) combo->addItem(QString::fromStdString(option));
  combo->setGeometry(rect);
  // The list drops down as far as kDropDownHeight below the cell.
  int rowHeight = combo->sizeHint().height();
  // The inner limit prevents a division by zero; the outer one keeps at least one entry visible.
  combo->setMaxVisibleItems(std::max(1, kDropDownHeight / std::max(1, rowHeight)));
  int current = combo->findText(text());
  if (current >= 0) combo->setCurrentIndex(current);
  m_combo = combo;
  m_inPlaceEdit = true;
  return combo;
}

void CAdvancedFolderListComboGridItem::OnEndEditItem() {
  m_inPlaceEdit = false;
  m_combo = nullptr;
}

// Depends on the order in which the grid adds the options: 0 keeps this computer's data, 1 the
// other's, 2 both.
int32_t CAdvancedFolderListComboGridItem::OptionToValue(int option) {
  switch (option) {
    case 0:
      return FirstSyncKeepThis;
    case 1:
      return FirstSyncKeepOther;
    default:
      return FirstSyncKeepBoth;
  }
}

void CAdvancedFolderListComboGridItem::OnSelectCombo() {
  if (!m_combo || !m_inPlaceEdit) return;
  int option = m_combo->currentIndex();
  if (option < 0) return;
  QString picked = m_combo->itemText(option);
  if (picked.isEmpty()) return;
  // Storing the value must not end the edit.
  m_inPlaceEdit = false;
  setText(picked);
  m_inPlaceEdit = true;

  // Outside a grid row the cell still takes the new text, but there is no pair to store the value
  // in.
  auto* grid = qobject_cast<CAdvancedFolderListCtrl*>(tableWidget());
  if (!grid || row() < 0) return;
  if (CFolderAssocDescNode* pair = grid->GetRowData(row()))
    Helpers::SetFolderAssocSyncTypeValue(CFolderAssocDescNodePtr(pair), OptionToValue(option));
}

}  // namespace UI
