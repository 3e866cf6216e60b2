// The first-sync cell of the advanced folder grid: a text value drawn with a
// small arrow, changed only through its drop-down list.
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QTableWidgetItem>
#include <string>
#include <vector>

#include "AdvancedFolderListComboEx.h"

class QPainter;

namespace UI {

class CAdvancedFolderListComboGridItem : public QTableWidgetItem {
 public:
  static constexpr unsigned kArrowBitmapId = 294;
  // Lines the drop-down list may cover below the cell (the list's height).
  static constexpr int kDropDownHeight = 400;

  CAdvancedFolderListComboGridItem();

  void AddOption(const std::string& text);
  const std::vector<std::string>& GetOptions() const { return m_options; }
  void SetValue(const std::string& text);
  std::string GetValue() const;

  // Value drawing: the arrow at the cell's right edge minus 10, centred.
  void OnDrawValue(QPainter& painter, const QRect& cell) const;
  // The in-place editor is the drop-down list itself: no text can be typed.
  CAdvancedFolderListComboEx* CreateCombo(QWidget* parent, const QRect& rect);
  // The in-place editor has gone.
  void OnEndEditItem();
  bool IsInPlaceEdit() const { return m_inPlaceEdit; }
  CAdvancedFolderListComboEx* GetCombo() const { return m_combo; }

  // A pick in the drop-down list: stores the text and the row's first-sync
  // value.
  void OnSelectCombo();

  // Option index to first-sync value: 0 keep this, 1 keep other, else both.
  static int32_t OptionToValue(int option);

 private:
  QPixmap m_arrow;
  std::vector<std::string> m_options;
  QPointer<CAdvancedFolderListComboEx> m_combo;
  bool m_inPlaceEdit = false;
};

}  // namespace UI
