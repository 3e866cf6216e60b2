/*
 * A multi-column list on QTreeWidget, with an image index and a caller's number kept per row in
 * item data roles of column 0. Sorting is done here and not by Qt: a header click reaches
 * OnColumnClick, which calls Sort, which sets the indicator and runs SortListRows on the list
 * through the IListRows interface. That quicksort changes the list only through SwapRows, so
 * whatever belongs to a row has to be exchanged there. Icons are derived data: ApplyImage rebuilds
 * them from the stored index and the current image list.
 */
#include "BCGPListCtrlEx.h"

#include <QHeaderView>
#include <cstring>

#include "VmImageList.h"

namespace UI {

namespace {
const int kImageRole = Qt::UserRole + 1;
const int kDataRole = Qt::UserRole + 2;

// Byte-wise comparison, as the code-page aware comparison of the original
// behaves on one code page: case-sensitive, no collation.
int Compare(const std::string& a, const std::string& b) {
  // Bytes compare as unsigned values, so "B" (66) sorts before "a" (97); when one text is the
  // start of the other, the shorter comes first.
  int r = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (r != 0) return r;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
}  // namespace

// An in-place quicksort that is not stable: rows with equal text may change their relative order.
// Returns false, with nothing moved, for a bad column or a range of fewer than two rows; a last of
// -1 means the final row.
bool SortListRows(IListRows& rows, int column, bool ascending, int first, int last) {
  if (column < 0 || column >= rows.ColumnCount()) return false;
  if (last == -1) last = rows.RowCount() - 1;
  if (first >= last) return false;
  // The pivot is copied as text, because its row may itself be swapped away during the pass. For
  // "c","a","b" ascending the pivot is "a": rows 0 and 1 swap, giving "a","c","b", and then rows 1
  // to 2 are sorted.
  const std::string pivot = rows.Text((first + last) / 2, column);
  int i = first, j = last;
  while (i <= j) {
    if (ascending) {
      while (i < last && Compare(rows.Text(i, column), pivot) < 0) ++i;
      while (j > first && Compare(rows.Text(j, column), pivot) > 0) --j;
    } else {
      while (i < last && Compare(rows.Text(i, column), pivot) > 0) ++i;
      while (j > first && Compare(rows.Text(j, column), pivot) < 0) --j;
    }
    if (i <= j) {
      // Equal texts are not swapped, which saves work, but both indexes still move on or the loop
      // would never end.
      if (Compare(rows.Text(i, column), rows.Text(j, column)) != 0) rows.SwapRows(i, j);
      ++i;
      --j;
    }
  }
  // The test also keeps a j of -1 out of the recursion, where it would be read as "up to the last
  // row". Sorted rows "a","b" end their pass with j at -1.
  if (first < j) SortListRows(rows, column, ascending, first, j);
  if (i < last) SortListRows(rows, column, ascending, i, last);
  return true;
}

CBCGPListCtrlEx::CBCGPListCtrlEx(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  // Qt's own sorting stays off, since it would reorder rows as they are inserted and make the row
  // numbers returned by InsertItem wrong.
  setSortingEnabled(false);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setAllColumnsShowFocus(true);
  // A tree widget starts with one column; from zero, InsertColumn can count the real ones.
  setColumnCount(0);
  header()->setSectionsClickable(true);
  header()->setSortIndicatorShown(false);
  connect(header(), &QHeaderView::sectionClicked, this, [this](int column) { OnColumnClick(column); });
}

int CBCGPListCtrlEx::InsertColumn(int column, const std::string& heading, int width) {
  int count = columnCount();
  // A position out of range appends, and the position really used is returned.
  if (column < 0 || column > count) column = count;
  QStringList labels;
  for (int c = 0; c < count; ++c) labels << headerItem()->text(c);
  labels.insert(column, QString::fromStdString(heading));
  setColumnCount(count + 1);
  setHeaderLabels(labels);
  setColumnWidth(column, width);
  return column;
}

int CBCGPListCtrlEx::InsertItem(int row, const std::string& text, int image) {
  auto* item = new QTreeWidgetItem();
  item->setText(0, QString::fromStdString(text));
  // The roles are set before ApplyImage, which reads the image index back from the item.
  item->setData(0, kImageRole, image);
  item->setData(0, kDataRole, QVariant::fromValue<qulonglong>(0));
  ApplyImage(item);
  if (row < 0 || row > topLevelItemCount()) row = topLevelItemCount();
  insertTopLevelItem(row, item);
  return row;
}

bool CBCGPListCtrlEx::SetItemText(int row, int column, const std::string& text) {
  QTreeWidgetItem* item = topLevelItem(row);
  if (!item || column < 0 || column >= columnCount()) return false;
  item->setText(column, QString::fromStdString(text));
  return true;
}

std::string CBCGPListCtrlEx::GetItemText(int row, int column) const {
  QTreeWidgetItem* item = topLevelItem(row);
  return item ? item->text(column).toStdString() : std::string();
}

bool CBCGPListCtrlEx::SetItemData(int row, quintptr data) {
  QTreeWidgetItem* item = topLevelItem(row);
  if (!item) return false;
  item->setData(0, kDataRole, QVariant::fromValue<qulonglong>(data));
  return true;
}

quintptr CBCGPListCtrlEx::GetItemData(int row) const {
  QTreeWidgetItem* item = topLevelItem(row);
  // A missing row gives 0, the same as a row whose data was never set.
  return item ? static_cast<quintptr>(item->data(0, kDataRole).toULongLong()) : 0;
}

int CBCGPListCtrlEx::GetItemImage(int row) const {
  QTreeWidgetItem* item = topLevelItem(row);
  return item ? item->data(0, kImageRole).toInt() : -1;
}

bool CBCGPListCtrlEx::SetItemSelected(int row, bool selected) {
  QTreeWidgetItem* item = topLevelItem(row);
  if (!item) return false;
  item->setSelected(selected);
  return true;
}

bool CBCGPListCtrlEx::IsItemSelected(int row) const {
  QTreeWidgetItem* item = topLevelItem(row);
  return item && item->isSelected();
}

bool CBCGPListCtrlEx::DeleteAllItems() {
  clear();
  return true;
}

void CBCGPListCtrlEx::SetSmallImageList(const VmImageList* images) {
  // Only the pointer is kept, and ApplyImage uses it again for later inserts and swaps, so the
  // list must stay alive until another or null is set. Null clears the icons.
  m_images = images;
  for (int i = 0; i < topLevelItemCount(); ++i) ApplyImage(topLevelItem(i));
}

void CBCGPListCtrlEx::ApplyImage(QTreeWidgetItem* item) {
  int image = item->data(0, kImageRole).toInt();
  item->setIcon(0, m_images && image >= 0 ? m_images->GetIcon(image) : QIcon());
}

// Exchanges the contents of two rows while the items stay where they are. Texts go for every
// column, the roles for column 0 only, and selection and current row follow the contents.
void CBCGPListCtrlEx::SwapRows(int a, int b) {
  QTreeWidgetItem* x = topLevelItem(a);
  QTreeWidgetItem* y = topLevelItem(b);
  if (!x || !y || x == y) return;
  for (int c = 0; c < columnCount(); ++c) {
    QString t = x->text(c);
    x->setText(c, y->text(c));
    y->setText(c, t);
  }
  for (int role : {kImageRole, kDataRole, static_cast<int>(Qt::CheckStateRole)}) {
    QVariant v = x->data(0, role);
    x->setData(0, role, y->data(0, role));
    y->setData(0, role, v);
  }
  // The icons are not swapped but rebuilt, as the image indexes have just changed places.
  ApplyImage(x);
  ApplyImage(y);
  bool sx = x->isSelected(), sy = y->isSelected();
  x->setSelected(sy);
  y->setSelected(sx);
  QTreeWidgetItem* focus = currentItem();
  if (focus == x || focus == y) {
    QTreeWidgetItem* other = focus == x ? y : x;
    // NoUpdate moves the current row without touching the selection, which was exchanged just
    // above; a plain setCurrentItem could change it.
    selectionModel()->setCurrentIndex(indexFromItem(other), QItemSelectionModel::NoUpdate);
  }
}

bool CBCGPListCtrlEx::Sort(int column, bool ascending, int first, int last) {
  header()->setSortIndicatorShown(true);
  header()->setSortIndicator(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
  // Stored even when there is nothing to sort, so the next header click still reverses the
  // direction.
  m_ascending = ascending;
  return SortListRows(*this, column, ascending, first, last);
}

bool CBCGPListCtrlEx::OnColumnClick(int column) {
  // Whatever column was clicked, the list is ordered by its first column.
  bool sorted = Sort(0, !m_ascending, 0, -1);
  // Sort fails here when there are fewer than two rows or no columns; only then is the click
  // passed on, with the column really clicked.
  if (!sorted) emit ColumnClickNotify(column);
  return sorted;
}

}  // namespace UI
