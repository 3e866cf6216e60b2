// A report list that sorts itself by its first column when a column header
// is clicked, flipping the direction each time.
#pragma once

#include <QTreeWidget>
#include <string>

#include "wintypes.h"

class VmImageList;

namespace UI {

// The rows a sort works on. Texts are compared byte by byte (UTF-8, case
// sensitive, no locale collation).
class IListRows {
 public:
  virtual ~IListRows() = default;
  virtual int ColumnCount() const = 0;
  virtual int RowCount() const = 0;
  virtual std::string Text(int row, int column) const = 0;
  // Exchanges two rows completely: texts, image, item data and states.
  virtual void SwapRows(int a, int b) = 0;
};

// Quicksort of rows first..last (last -1: the last row) by one column. False
// when the column does not exist or there is nothing to sort. Rows with equal
// texts are never exchanged.
bool SortListRows(IListRows& rows, int column, bool ascending, int first, int last);

class CBCGPListCtrlEx : public QTreeWidget, private IListRows {
  Q_OBJECT
 public:
  explicit CBCGPListCtrlEx(QWidget* parent = nullptr);

  int InsertColumn(int column, const std::string& heading, int width = 100);
  // Inserts a row at the given place (or at the end) and returns its index.
  int InsertItem(int row, const std::string& text, int image = -1);
  bool SetItemText(int row, int column, const std::string& text);
  std::string GetItemText(int row, int column) const;
  bool SetItemData(int row, quintptr data);
  quintptr GetItemData(int row) const;
  int GetItemImage(int row) const;
  int GetItemCount() const { return topLevelItemCount(); }
  bool SetItemSelected(int row, bool selected);
  bool IsItemSelected(int row) const;
  bool DeleteAllItems();
  // The images that InsertItem's image indexes refer to (not owned).
  void SetSmallImageList(const VmImageList* images);

  bool Sort(int column, bool ascending, int first = 0, int last = -1);
  bool IsAscending() const { return m_ascending; }
  // What a click on a column header does; true when it sorted.
  bool OnColumnClick(int column);

 signals:
  // A header click that did not sort reaches the owner.
  void ColumnClickNotify(int column);

 private:
  int ColumnCount() const override { return columnCount(); }
  int RowCount() const override { return topLevelItemCount(); }
  std::string Text(int row, int column) const override { return GetItemText(row, column); }
  void SwapRows(int a, int b) override;
  void ApplyImage(QTreeWidgetItem* item);

  bool m_ascending = true;
  const VmImageList* m_images = nullptr;
};

}  // namespace UI
