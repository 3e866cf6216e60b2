// The tree of folder pairs on the folder-selection page: one check box per
// pair, coloured by where its folders exist. Checking a box writes the
// pair's selection state at once; a fill carries the choices of a stored
// pair tree over onto a fresh merge.
#pragma once

#include <QTreeWidget>

#include "FolderAssocDescTree.h"
#include "UiTypes.h"
#include "VmImageList.h"

namespace UI {

class CMergedFoldersTreeCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  // Text colours: pair that exists on the other computer only, on this
  // computer only; the caret item's background.
  static constexpr COLORREF kRemoteOnlyColour = RGB(237, 28, 36);
  static constexpr COLORREF kLocalOnlyColour = RGB(34, 177, 76);
  static constexpr COLORREF kFocusBackground = RGB(170, 210, 255);
  static constexpr COLORREF kDefaultColour = 0xFF000000;

  explicit CMergedFoldersTreeCtrl(QWidget* parent = nullptr);
  ~CMergedFoldersTreeCtrl() override;

  // Places the control in the parent (the page moves it into place later),
  // remembers the read-only flag and loads the folder images. Nonzero on
  // success.
  BOOL Create(QWidget* parent, BOOL readOnly);
  bool IsReadOnly() const { return m_readOnly != 0; }

  // Shows the tree; the selected pairs of the stored tree (and the pairs
  // above them) restore state and first-sync choice of the pairs they match.
  void Fill(CFolderAssocDescNodePtr tree, CFolderAssocDescNodePtr stored);
  // Appends deep copies of the top-level pairs, as the user left them.
  void CopyTo(CFolderAssocDescNode& target) const;
  CFolderAssocDescNodePtr GetTree() const { return m_tree; }

  // The check handler: the box of the item is about to flip.
  void OnCheck(QTreeWidgetItem* item);
  // A click on an item's check box; true when the box may flip.
  bool OnCheckBoxClick(QTreeWidgetItem* item);
  // The space key on the caret item; true when the box may flip.
  bool OnSpaceKey(QTreeWidgetItem* item);

  int GetFolderImageIndex(DWORD kindFlags) const { return m_images.GetFolderImageIndex(kindFlags); }
  const VmImageList& GetImageList() const { return m_images; }

  static CFolderAssocDescNode* GetPairNode(const QTreeWidgetItem* item);
  // What colour a pair's text is drawn in; kDefaultColour for the control's own.
  static COLORREF GetPairTextColour(const CFolderAssocDesc& pair);
  // The stored pair that a pair of a fresh merge takes its choices from.
  static CFolderAssocDescNodePtr FindMatch(const CFolderAssocDescNode& pair, const CFolderAssocDescNode* stored);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event = nullptr) const override;

 private:
  void FillChildren(QTreeWidgetItem* parent, const CFolderAssocDescNodePtr& node,
                    const CFolderAssocDescNodePtr& stored);
  void InsertPair(QTreeWidgetItem* parent, const CFolderAssocDescNodePtr& node, const CFolderAssocDescNodePtr& match);

  CFolderAssocDescNodePtr m_tree;
  VmImageList m_images;
  BYTE m_readOnly = 0;
};

}  // namespace UI
