/*
 * Shows a tree of folder pairs with check boxes and writes each tick back into the state of its
 * pair. Fill takes over the tree and, through FindMatch and InsertPair, carries states and sync
 * types over from an earlier stored tree. An item holds the raw address of its node, which the
 * delegate and OnCheck read back, so m_tree must keep the nodes alive as long as the items exist.
 * The delegate reports a click or key to the control before the box flips. In read-only mode the
 * input handlers swallow events, except that branches still open and close.
 */
#include "MergedFoldersTreeCtrl.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include "CStringTokenizer.h"
#include "FolderAssocSyncTypeHelpers.h"
#include "StoreText.h"

namespace UI {

namespace {
// Item data slot for the address of the pair's node; InsertPair writes it and GetPairNode reads
// it.
const int kPairRole = Qt::UserRole + 1;

// Draws the colours of the pairs and lets the control see a check-box flip
// before it happens.
class MergedTreeDelegate : public QStyledItemDelegate {
 public:
  explicit MergedTreeDelegate(CMergedFoldersTreeCtrl* tree) : QStyledItemDelegate(tree), m_tree(tree) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    if (const CFolderAssocDescNode* node = CMergedFoldersTreeCtrl::GetPairNode(m_tree->itemFromIndex(index))) {
      COLORREF colour = CMergedFoldersTreeCtrl::GetPairTextColour(node->GetValue());
      if (colour != CMergedFoldersTreeCtrl::kDefaultColour) {
        // Both text roles are set, so that a pair keeps its colour when its row is selected too.
        opt.palette.setColor(QPalette::Text, ToQColor(colour));
        opt.palette.setColor(QPalette::HighlightedText, ToQColor(colour));
      }
    }
    // The current row gets its own background. The selected flag is removed because the style
    // would otherwise paint its selection over it.
    if (index == m_tree->currentIndex()) {
      opt.backgroundBrush = ToQColor(CMergedFoldersTreeCtrl::kFocusBackground);
      opt.state &= ~QStyle::State_Selected;
    }
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
  }

  // Returning true consumes the event, so the base class never flips the box. Otherwise the
  // control has already recorded the new state in the pair, and the base class then changes the
  // box to agree with it.
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    QTreeWidgetItem* item = m_tree->itemFromIndex(index);
    if (item && event->type() == QEvent::MouseButtonRelease) {
      QStyleOptionViewItem opt(option);
      initStyleOption(&opt, index);
      const QWidget* widget = option.widget;
      QStyle* style = widget ? widget->style() : QApplication::style();
      // The style is asked where it draws the box, so that a click on the icon or the text does
      // not count as a tick.
      QRect box = style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, widget);
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton && box.contains(mouse->position().toPoint()) &&
          !m_tree->OnCheckBoxClick(item))
        return true;
    } else if (item && event->type() == QEvent::KeyPress) {
      int key = static_cast<QKeyEvent*>(event)->key();
      // These are the keys on which the base delegate toggles a check box, so the pair's state has
      // to follow the same two.
      if ((key == Qt::Key_Space || key == Qt::Key_Select) && !m_tree->OnSpaceKey(item)) return true;
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
  }

 private:
  CMergedFoldersTreeCtrl* m_tree;
};

// Kind flags of the local folder of a pair (0 when it has none).
DWORD LocalKind(const CFolderAssocDesc& pair) {
  CFolderDescPtr local = pair.GetLocalFolder();
  return local ? static_cast<DWORD>(local->GetKind()) : 0;
}

std::string LocalId(const CFolderAssocDesc& pair) {
  CFolderDescPtr f = pair.GetLocalFolder();
  return f ? f->GetEntryId() : std::string();
}
std::string RemoteId(const CFolderAssocDesc& pair) {
  CFolderDescPtr f = pair.GetRemoteFolder();
  return f ? f->GetEntryId() : std::string();
}
}  // namespace

// The control starts with an empty node in m_tree, so CopyTo works before the first Fill and then
// adds nothing.
CMergedFoldersTreeCtrl::CMergedFoldersTreeCtrl(QWidget* parent)
    : QTreeWidget(parent),
      m_tree(new CFolderAssocDescNode()),
      m_images(CStringTokenizer(MakeStringList({"VmRes.dll", "VmResEN.dll"})), VmImageList::NoThrow{}) {
  setHeaderHidden(true);
  setColumnCount(1);
  setRootIsDecorated(true);  // lines and buttons at the root
  setItemsExpandable(true);
  setExpandsOnDoubleClick(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::Box);
  setFocusPolicy(Qt::StrongFocus);
  setIconSize(QSize(VmImageList::kImageSize, VmImageList::kImageSize));
  // The view does not take ownership of a delegate; the tree is passed as its parent so that Qt
  // deletes it.
  setItemDelegate(new MergedTreeDelegate(this));
  // The caret row, branch area included, shows the focus background.
  QPalette pal = palette();
  pal.setColor(QPalette::Highlight, ToQColor(kFocusBackground));
  pal.setColor(QPalette::HighlightedText, Qt::black);
  setPalette(pal);
}

CMergedFoldersTreeCtrl::~CMergedFoldersTreeCtrl() {
  // The items point into the held tree: they go first.
  clear();
}

BOOL CMergedFoldersTreeCtrl::Create(QWidget* parent, BOOL readOnly) {
  if (parent) setParent(parent);
  setGeometry(0, 0, 10, 10);
  SetDlgCtrlID(this, -1);
  m_readOnly = readOnly ? 1 : 0;
  m_images.LoadFolderImages(1);
  show();
  return TRUE;
}

// An item without the data yields 0 and therefore a null pointer, which callers must test. The
// result is borrowed from m_tree and must not outlive the next Fill.
CFolderAssocDescNode* CMergedFoldersTreeCtrl::GetPairNode(const QTreeWidgetItem* item) {
  if (!item) return nullptr;
  return reinterpret_cast<CFolderAssocDescNode*>(static_cast<quintptr>(item->data(0, kPairRole).toULongLong()));
}

// The colour needs both an empty id and a pending create task on one side. A pair with no local id
// and a local task exists only at the partner and gets kRemoteOnlyColour.
COLORREF CMergedFoldersTreeCtrl::GetPairTextColour(const CFolderAssocDesc& pair) {
  if (LocalId(pair).empty() && pair.GetLocalCreateFolderTask()) return kRemoteOnlyColour;
  if (RemoteId(pair).empty() && pair.GetRemoteCreateFolderTask()) return kLocalOnlyColour;
  return kDefaultColour;
}

// Looks among the direct children of stored for the same folder. The first candidate that agrees
// in either the local or the remote id wins, and an id does not count when the candidate still has
// a create task on that side.
CFolderAssocDescNodePtr CMergedFoldersTreeCtrl::FindMatch(const CFolderAssocDescNode& pair,
                                                         const CFolderAssocDescNode* stored) {
  if (!stored) return CFolderAssocDescNodePtr();
  const std::string localId = LocalId(pair.GetValue());
  const std::string remoteId = RemoteId(pair.GetValue());
  for (const CFolderAssocDescNodePtr& candidate : stored->Children()) {
    const CFolderAssocDesc& value = candidate->GetValue();
    // An empty id is a folder still to be created: it names no folder.
    if (!localId.empty() && StoreText::EqualNoCase(LocalId(value), localId) && !value.GetLocalCreateFolderTask())
      return candidate;
    if (!remoteId.empty() && StoreText::EqualNoCase(RemoteId(value), remoteId) && !value.GetRemoteCreateFolderTask())
      return candidate;
  }
  return CFolderAssocDescNodePtr();
}

void CMergedFoldersTreeCtrl::Fill(CFolderAssocDescNodePtr tree, CFolderAssocDescNodePtr stored) {
  // The items go before m_tree is replaced, since they hold addresses of nodes that the old tree
  // may be the last to own.
  clear();
  CFolderAssocDescNodePtr active(new CFolderAssocDescNode());
  m_tree = tree ? tree : CFolderAssocDescNodePtr(new CFolderAssocDescNode());
  // Without a stored tree active stays empty, FindMatch finds nothing and the pairs keep the state
  // they came with.
  if (stored) CActiveFoldersTreeBuilder(stored).Build(*active);
  FillChildren(nullptr, m_tree, active);
}

// When a pair had no match, stored is null for its children, so they are not looked up elsewhere
// in the stored tree.
void CMergedFoldersTreeCtrl::FillChildren(QTreeWidgetItem* parent, const CFolderAssocDescNodePtr& node,
                                          const CFolderAssocDescNodePtr& stored) {
  for (const CFolderAssocDescNodePtr& child : node->Children()) InsertPair(parent, child, FindMatch(*child, stored));
}

void CMergedFoldersTreeCtrl::InsertPair(QTreeWidgetItem* parent, const CFolderAssocDescNodePtr& node,
                                        const CFolderAssocDescNodePtr& match) {
  try {
    CFolderAssocDesc& value = node->GetValue();
    if (match) {
      value.SetState(match->GetValue().GetState());
      CFolderAssocSyncTypeVectorPtr from = match->GetValue().GetSyncTypes();
      CFolderAssocSyncTypeVectorPtr to = value.GetSyncTypes();
      // Of the vector just the active index is carried over; the line below adds the value of the
      // advanced slot, or 0 when the match has none.
      if (from && to) to->SetActiveIndex(from->GetActiveIndex());
      Helpers::SetFolderAssocSyncTypeValue(node, Helpers::GetFolderAssocSyncTypeValue(match));
    }
    CFolderDescPtr local = value.GetLocalFolder();
    auto* item = new QTreeWidgetItem();
    item->setText(0, QString::fromStdString(local ? local->GetName() : std::string()));
    item->setData(0, kPairRole, QVariant::fromValue<qulonglong>(reinterpret_cast<quintptr>(node.Get())));
    item->setIcon(0, m_images.GetIcon(GetFolderImageIndex(LocalKind(value))));
    // Without an auto-tristate flag, ticking a parent leaves the boxes of its children alone, so
    // each pair is chosen for itself.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
    if (parent)
      parent->addChild(item);
    else
      addTopLevelItem(item);
    if (value.GetState() == AssocSelected) {
      item->setCheckState(0, Qt::Checked);
      // The item must already be in the tree here, because its parent chain is what gets expanded
      // to make the ticked row visible.
      for (QTreeWidgetItem* p = item->parent(); p; p = p->parent()) p->setExpanded(true);
    }
    // The children follow once this item is attached; a ticked grandchild can then expand the
    // branches all the way up.
    FillChildren(item, node, match);
  } catch (...) {
    // The pair's subtree stays out; the rest of the tree is still shown.
  }
}

void CMergedFoldersTreeCtrl::CopyTo(CFolderAssocDescNode& target) const {
  // Adds clones to whatever the target already holds, so the nodes the items point at stay with
  // this control. The root's own value is not copied.
  for (const CFolderAssocDescNodePtr& child : m_tree->Children()) target.AddChild(child->Clone());
}

// Stores the state the box is about to have: a ticked box gives AssocNotSelected. The box itself
// is not changed here, so a caller that does not let the delegate flip it afterwards leaves box
// and pair in disagreement.
void CMergedFoldersTreeCtrl::OnCheck(QTreeWidgetItem* item) {
  CFolderAssocDescNode* node = GetPairNode(item);
  if (!node) return;
  // The box shows the state before the flip.
  node->GetValue().SetState(item->checkState(0) == Qt::Checked ? AssocNotSelected : AssocSelected);
  setCurrentItem(item);
}

// False tells the delegate to consume the click, which keeps both the box and the pair as they
// are.
bool CMergedFoldersTreeCtrl::OnCheckBoxClick(QTreeWidgetItem* item) {
  if (IsReadOnly()) return false;
  OnCheck(item);
  return true;
}

bool CMergedFoldersTreeCtrl::OnSpaceKey(QTreeWidgetItem* item) {
  // The read-only tree ignores the space key as it ignores clicks.
  if (IsReadOnly()) return false;
  OnCheck(item);
  return true;
}

void CMergedFoldersTreeCtrl::mousePressEvent(QMouseEvent* event) {
  if (!IsReadOnly()) return QTreeWidget::mousePressEvent(event);
  // Read-only: branches still open and close, nothing else changes.
  QPoint pos = event->position().toPoint();
  QModelIndex index = indexAt(pos);
  if (index.isValid() && event->button() == Qt::LeftButton) {
    QRect r = visualRect(index);
    // The branch button lies in the strip one indentation wide to the left of the row. With the
    // row starting at 40 and an indentation of 20, x from 20 to 39 toggles the branch.
    if (pos.x() < r.left() && pos.x() >= r.left() - indentation()) setExpanded(index, !isExpanded(index));
  }
  event->accept();
}

void CMergedFoldersTreeCtrl::mouseReleaseEvent(QMouseEvent* event) {
  if (!IsReadOnly()) return QTreeWidget::mouseReleaseEvent(event);
  event->accept();
}

// The base class would expand or collapse the row on a double click; in read-only mode this is
// left to the branch strip in mousePressEvent.
void CMergedFoldersTreeCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  if (!IsReadOnly()) return QTreeWidget::mouseDoubleClickEvent(event);
  event->accept();
}

// In read-only mode no key gets through, arrows included, and accepting the event keeps it from
// travelling on to the parent window.
void CMergedFoldersTreeCtrl::keyPressEvent(QKeyEvent* event) {
  if (!IsReadOnly()) return QTreeWidget::keyPressEvent(event);
  event->accept();
}

// NoUpdate also covers selection changes that do not come through the handlers above.
QItemSelectionModel::SelectionFlags CMergedFoldersTreeCtrl::selectionCommand(const QModelIndex& index,
                                                                             const QEvent* event) const {
  if (IsReadOnly()) return QItemSelectionModel::NoUpdate;
  return QTreeWidget::selectionCommand(index, event);
}

}  // namespace UI
