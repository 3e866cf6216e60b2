/*
 * Shows the selected folder pairs as a sorted list with a status text that follows the
 * synchronisation. Reload collects one entry per local folder id from the pair tree and inserts
 * the rows. Progress then arrives in two steps: a folder message sets m_currentFolder, and the
 * action messages after it write into that folder's status cell. Rows hold plain pointers to
 * entries owned by m_entries, so rows must be removed before entries.
 */
#include "DetailedFolderListCtrl.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>

#include "CStringTokenizer.h"
#include "FolderPathText.h"
#include "StoreText.h"
#include "winsys.h"

namespace UI {

namespace {
const UINT kIdsFolderName = 113;
const UINT kIdsStatus = 114;
}  // namespace

CDetailedFolderListCtrl::CDetailedFolderListCtrl(QWidget* parent)
    : CBCGPListCtrlEx(parent),
      m_images(CStringTokenizer(MakeStringList({"VmRes.dll", "VmResEN.dll"})), VmImageList::NoThrow{}) {
  // Report view sorted by the row texts; the header does not sort.
  header()->setSectionsClickable(false);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  setIconSize(QSize(VmImageList::kImageSize, VmImageList::kImageSize));
  PreSubclassWindow();
}

CDetailedFolderListCtrl::~CDetailedFolderListCtrl() {
  // The rows point at the entries: they go first.
  DeleteAllItems();
}

void CDetailedFolderListCtrl::PreSubclassWindow() {
  // Existing columns mean the setup has already run; a repeated call must not add them twice.
  if (columnCount() > 0) return;
  InsertColumn(0, Platform::LoadResString(kIdsFolderName));
  InsertColumn(1, Platform::LoadResString(kIdsStatus));
  m_images.LoadFolderImages(1);
  SetSmallImageList(&m_images);
  SizeColumns();
}

// Children are visited whatever the state of their parent, so a selected subfolder of an
// unselected folder still gets a row with its full path. A pair without a local id is filed under
// the empty id, which progress messages cannot address.
void CDetailedFolderListCtrl::AddEntries(const CFolderAssocDescNodePtr& node, const std::string& parentPath) {
  const CFolderAssocDesc& value = node->GetValue();
  CFolderDescPtr local = value.GetLocalFolder();
  std::string path = parentPath;
  AppendFolderName(path, local ? local->GetName() : std::string());
  if (value.GetState() == AssocSelected) {
    std::string id = local ? local->GetEntryId() : std::string();
    // The first pair met for a folder keeps the row.
    if (!m_entries.count(id))
      m_entries[id] = new CDetailedListEntry(id, path, local ? static_cast<DWORD>(local->GetKind()) : 0);
  }
  for (const CFolderAssocDescNodePtr& child : node->Children()) AddEntries(child, path);
}

// A binary search for the place after the last row that is not greater, so equal names keep their
// insertion order. With Calendar, Inbox and Notes listed, "inbox" compares equal at 1 and smaller
// at 2, giving position 2.
int CDetailedFolderListCtrl::SortedPosition(const std::string& text) const {
  // Ascending without regard to case, as a sorted report list orders.
  int lo = 0, hi = GetItemCount();
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (StoreText::CompareNoCase(GetItemText(mid, 0), text) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Fits a column to its contents but never narrower than its header, which matters while the status
// column is empty.
void CDetailedFolderListCtrl::SizeColumns() {
  for (int c = 0; c < columnCount(); ++c) {
    resizeColumnToContents(c);
    int headerWidth = header()->sectionSizeHint(c);
    if (columnWidth(c) < headerWidth) setColumnWidth(c, headerWidth);
  }
}

void CDetailedFolderListCtrl::Reload(CFolderAssocDescNodePtr tree) {
  DeleteAllItems();
  m_entries.clear();
  if (tree) AddEntries(tree, std::string());
  for (auto& [id, entry] : m_entries) {
    int row = InsertItem(SortedPosition(entry->GetFolderText()), entry->GetFolderText(),
                         GetFolderImageIndex(entry->GetKindFlags()));
    SetItemData(row, reinterpret_cast<quintptr>(entry.Get()));
  }
  SizeColumns();
  // Row numbers are stored only after the last insertion, since a later row can push earlier ones
  // down: Notes at 0 moves to 1 when Inbox is inserted before it.
  for (int row = 0; row < GetItemCount(); ++row)
    if (CDetailedListEntry* entry = GetEntry(row)) entry->SetListIndex(row);
}

// An id that is not listed clears the current folder, so the actions that follow are ignored
// instead of landing in the previous folder's row. Null counts as no folder.
LRESULT CDetailedFolderListCtrl::OnSetProgressFolder(const char* entryId) {
  m_currentFolder = entryId ? entryId : "";
  if (!m_currentFolder.empty() && !m_entries.count(m_currentFolder)) m_currentFolder.clear();
  return 0;
}

LRESULT CDetailedFolderListCtrl::OnSetProgressAction(const char* text) {
  if (m_currentFolder.empty()) return 0;
  auto it = m_entries.find(m_currentFolder);
  // A Reload may have removed the folder since it was set.
  if (it == m_entries.end()) {
    m_currentFolder.clear();
    return 0;
  }
  if (it->second->GetListIndex() >= 0) SetItemText(it->second->GetListIndex(), 1, text ? text : "");
  return 0;
}

// For both progress messages lParam must be null or point to a null-terminated text. Other
// messages do nothing and give 0.
LRESULT CDetailedFolderListCtrl::SendMessage(UINT message, WPARAM, LPARAM lParam) {
  const char* text = reinterpret_cast<const char*>(lParam);
  if (message == kMsgProgressFolder) return OnSetProgressFolder(text);
  if (message == kMsgProgressAction) return OnSetProgressAction(text);
  return 0;
}

// A nonzero result refuses the change. The mask must equal kLvifState exactly; one that combines
// it with other bits passes.
LRESULT CDetailedFolderListCtrl::OnItemChanging(UINT changedMask) const { return changedMask == kLvifState ? 1 : 0; }

// Selection and focus are state changes, which the list refuses; clicks and
// keys therefore do nothing to the rows. The scroll bars still work.
void CDetailedFolderListCtrl::mousePressEvent(QMouseEvent* event) {
  if (OnItemChanging(kLvifState)) return event->accept();
  CBCGPListCtrlEx::mousePressEvent(event);
}
void CDetailedFolderListCtrl::mouseReleaseEvent(QMouseEvent* event) {
  if (OnItemChanging(kLvifState)) return event->accept();
  CBCGPListCtrlEx::mouseReleaseEvent(event);
}
void CDetailedFolderListCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  if (OnItemChanging(kLvifState)) return event->accept();
  CBCGPListCtrlEx::mouseDoubleClickEvent(event);
}
// Ignored rather than accepted, unlike the mouse events, so the key travels on to the parent
// window.
void CDetailedFolderListCtrl::keyPressEvent(QKeyEvent* event) {
  if (OnItemChanging(kLvifState)) return event->ignore();
  CBCGPListCtrlEx::keyPressEvent(event);
}
QItemSelectionModel::SelectionFlags CDetailedFolderListCtrl::selectionCommand(const QModelIndex&,
                                                                              const QEvent*) const {
  return QItemSelectionModel::NoUpdate;
}

}  // namespace UI
