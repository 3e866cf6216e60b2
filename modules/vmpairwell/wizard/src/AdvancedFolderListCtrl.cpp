/*
 * Lists the chosen folder pairs in a table with a drop-down for what the first sync keeps. Fill
 * walks the pair tree and gives a row its own copy of the pair, held both in m_rowPairs by row and
 * in m_choices by the local folder's entry id. A pick changes that copy, so the tree stays as it
 * was until Apply hands the choices to the applier. Fill clears the rows but not m_choices, which
 * is how earlier picks survive a refill.
 */
#include "AdvancedFolderListCtrl.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>

#include "AdvancedFolderListComboGridItem.h"
#include "CStringTokenizer.h"
#include "FolderAssocSyncTypeHelpers.h"
#include "FolderPathText.h"
#include "winsys.h"

namespace UI {

namespace {
const UINT kIdsFolderName = 113;
const UINT kIdsFirstSyncAction = 280;
const UINT kIdsKeepThis = 277;
const UINT kIdsKeepOther = 278;
const UINT kIdsKeepBoth = 279;

// Draws the drop-down cells and hands their editing to the cell itself.
class ComboCellDelegate : public QStyledItemDelegate {
 public:
  explicit ComboCellDelegate(CAdvancedFolderListCtrl* grid) : QStyledItemDelegate(grid), m_grid(grid) {}

  // Gives null when the index holds no cell or one of another type, so callers must test the
  // result.
  CAdvancedFolderListComboGridItem* Cell(const QModelIndex& index) const {
    return dynamic_cast<CAdvancedFolderListComboGridItem*>(m_grid->item(index.row(), index.column()));
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    if (const CAdvancedFolderListComboGridItem* cell = Cell(index)) cell->OnDrawValue(*painter, option.rect);
  }

  // The cell builds its own editor, already filled and set to the current text. Signals are not
  // const while this override is, hence the cast. The combo's constructor connected its own
  // handler first, and Qt calls handlers in connection order, so the pick is stored before
  // closeEditor is emitted.
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    CAdvancedFolderListComboGridItem* cell = Cell(index);
    if (!cell) return nullptr;
    CAdvancedFolderListComboEx* combo = cell->CreateCombo(parent, option.rect);
    auto* self = const_cast<ComboCellDelegate*>(this);
    // After the cell has taken the pick, the edit ends.
    connect(combo, &QComboBox::activated, self, [self, combo](int) {
      emit self->commitData(combo);
      emit self->closeEditor(combo);
    });
    return combo;
  }
  // The two data transfers are empty on purpose: CreateCombo has already selected the current text
  // and OnSelectCombo writes the pick, so the default transfer would only repeat that work.
  void setEditorData(QWidget*, const QModelIndex&) const override {}
  void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex&) const override {
    editor->setGeometry(option.rect);
  }
  // The cell must forget its combo before the base class disposes of it, or it would keep a
  // dangling pointer.
  void destroyEditor(QWidget* editor, const QModelIndex& index) const override {
    if (CAdvancedFolderListComboGridItem* cell = Cell(index)) cell->OnEndEditItem();
    QStyledItemDelegate::destroyEditor(editor, index);
  }

 private:
  CAdvancedFolderListCtrl* m_grid;
};
}  // namespace

CAdvancedFolderListCtrl::CAdvancedFolderListCtrl(QWidget* parent)
    : QTableWidget(parent),
      m_images(CStringTokenizer(MakeStringList({"VmRes.dll", "VmResEN.dll"})), VmImageList::NoThrow{}) {
  setColumnCount(2);
  setHorizontalHeaderLabels({QString::fromStdString(Platform::LoadResString(kIdsFolderName)),
                             QString::fromStdString(Platform::LoadResString(kIdsFirstSyncAction))});
  setColumnWidth(0, kFolderColumnWidth);
  setColumnWidth(1, kActionColumnWidth);
  // The rows take their icons from this list, so it has to be loaded before the first Fill.
  m_images.LoadFolderImages(1);
  // Presentation: no row header, no header clicks, whole-row selection of
  // one row; the folder column takes the width the action column leaves.
  verticalHeader()->hide();
  horizontalHeader()->setSectionsClickable(false);
  horizontalHeader()->setHighlightSections(false);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  horizontalHeader()->setSectionResizeMode(1, QHeaderView::Interactive);
  horizontalHeader()->setStretchLastSection(false);
  verticalHeader()->setDefaultSectionSize(20);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setShowGrid(true);
  setIconSize(QSize(VmImageList::kImageSize, VmImageList::kImageSize));
  setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::DoubleClicked |
                  QAbstractItemView::CurrentChanged);
  // A view does not take ownership of a column delegate; the grid is passed as its parent so that
  // it is deleted with the grid.
  setItemDelegateForColumn(1, new ComboCellDelegate(this));
}

CAdvancedFolderListCtrl::~CAdvancedFolderListCtrl() {
  // The rows point at the copies: they go first.
  setRowCount(0);
}

// Changing the parent hides a Qt widget, so show() has to come after it.
BOOL CAdvancedFolderListCtrl::Create(QWidget* parent, const QRect& rect, int id) {
  if (parent) setParent(parent);
  setGeometry(rect);
  SetDlgCtrlID(this, id);
  show();
  return TRUE;
}

std::string CAdvancedFolderListCtrl::ValueText(int32_t value) {
  switch (value) {
    case FirstSyncKeepThis:
      return Platform::LoadResString(kIdsKeepThis);
    case FirstSyncKeepOther:
      return Platform::LoadResString(kIdsKeepOther);
    default:
      return Platform::LoadResString(kIdsKeepBoth);
  }
}

// entryIds names the local folders that may get a row; a null tree leaves the table empty. The
// rows and m_rowPairs are cleared together because one is indexed by the other.
void CAdvancedFolderListCtrl::Fill(CFolderAssocDescNodePtr tree, const std::set<std::string>& entryIds,
                                   int skipRemotePlaceholders) {
  m_skipRemotePlaceholders = skipRemotePlaceholders;
  setRowCount(0);
  m_rowPairs.clear();
  if (tree) AddRows(tree, std::string(), entryIds);
  // The action column is at least wide enough for its longest option and
  // the arrow; the folder column takes the rest.
  int widest = kActionColumnWidth;
  // The text width gets 28 pixels on top: an option 150 pixels wide asks for a column of 178, used
  // if that exceeds kActionColumnWidth.
  QFontMetrics metrics(font());
  for (UINT text : {kIdsKeepThis, kIdsKeepOther, kIdsKeepBoth})
    widest = std::max(widest, metrics.horizontalAdvance(QString::fromStdString(Platform::LoadResString(text))) + 28);
  setColumnWidth(1, widest);
}

// Visits the tree parent first, building the displayed path on the way down. An unselected node
// ends its whole branch, and so does a selected one whose id is empty or not in ids. A node in
// some other state gets no row, but its name still goes into the path and its children are
// visited.
void CAdvancedFolderListCtrl::AddRows(const CFolderAssocDescNodePtr& node, const std::string& parentPath,
                                      const std::set<std::string>& ids) {
  const CFolderAssocDesc& value = node->GetValue();
  const int32_t state = value.GetState();
  if (state == AssocNotSelected) return;
  CFolderDescPtr local = value.GetLocalFolder();
  std::string path = parentPath;
  AppendFolderName(path, local ? local->GetName() : std::string());

  if (state == AssocSelected) {
    std::string id = local ? local->GetEntryId() : std::string();
    if (id.empty() || !ids.count(id)) return;

    // The new row's number equals the size of m_rowPairs at this point, so the copy pushed below
    // gets the same index.
    int row = rowCount();
    insertRow(row);
    auto* folder = new QTableWidgetItem(QString::fromStdString(path));
    // Without the editable flag the folder cell never opens an editor, whatever the edit triggers
    // say.
    folder->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    folder->setIcon(m_images.GetIcon(GetFolderImageIndex(static_cast<DWORD>(local->GetKind()))));
    folder->setToolTip(folder->text());
    setItem(row, 0, folder);

    auto* cell = new CAdvancedFolderListComboGridItem();
    for (UINT text : {kIdsKeepThis, kIdsKeepOther, kIdsKeepBoth}) cell->AddOption(Platform::LoadResString(text));

    // A choice made earlier for this folder beats the value in the tree.
    int32_t effective;
    auto known = m_choices.find(id);
    if (known != m_choices.end() && known->second->GetValue().GetSyncTypes()) {
      effective = Helpers::GetFolderAssocSyncTypeValue(known->second);
    } else {
      effective = Helpers::GetFolderAssocSyncTypeValue(node);
      // A negative value from the tree is replaced by 0 before it is shown and written to the
      // copy, so the text and the stored value agree.
      if (effective < 0) effective = 0;
    }
    cell->SetValue(ValueText(effective));

    // The map and the row share this one copy, so a pick made through the row is also what Apply
    // finds under the folder's id.
    CFolderAssocDescNodePtr copy = node->Clone();
    Helpers::SetFolderAssocSyncTypeValue(copy, effective);
    m_choices[id] = copy;
    m_rowPairs.push_back(copy);
    setItem(row, 1, cell);
  }

  for (const CFolderAssocDescNodePtr& child : node->Children()) {
    const CFolderAssocDesc& c = child->GetValue();
    // A folder missing on this computer cannot be chosen, nor anything below.
    if (c.GetLocalCreateFolderTask()) continue;
    // Skipping the child here leaves out its subfolders too, as with the check above.
    if (m_skipRemotePlaceholders && c.GetRemoteCreateFolderTask()) continue;
    AddRows(child, path, ids);
  }
}

// The applier gets the whole map, including choices for folders that the latest Fill did not list.
void CAdvancedFolderListCtrl::Apply(CFolderAssocDescNodePtr tree) {
  CFolderAssocAdvancedSyncTypeApplier applier(&m_choices);
  applier.Walk(tree);
}

// Looks at the rows of the latest Fill only; a remembered choice for a folder no longer listed
// does not count.
bool CAdvancedFolderListCtrl::HasKeepBothChoice() const {
  for (const CFolderAssocDescNodePtr& pair : m_rowPairs)
    if (pair && Helpers::GetFolderAssocSyncTypeValue(pair) == FirstSyncKeepBoth) return true;
  return false;
}

// The pointer is borrowed from the row's copy. Callers should not keep it across a Fill, which
// releases the row's hold on that copy.
CFolderAssocDescNode* CAdvancedFolderListCtrl::GetRowData(int row) const {
  if (row < 0 || row >= static_cast<int>(m_rowPairs.size())) return nullptr;
  return m_rowPairs[row].Get();
}

CAdvancedFolderListComboGridItem* CAdvancedFolderListCtrl::GetComboItem(int row) const {
  return dynamic_cast<CAdvancedFolderListComboGridItem*>(item(row, 1));
}

}  // namespace UI
