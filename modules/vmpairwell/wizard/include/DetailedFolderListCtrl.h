// The folder list of the main window: one row per selected pair's local
// folder, in the order of the folder texts; during a synchronisation the
// second column shows what the engine does with the folder it works on.
// Display only: rows are never selected or focused.
#pragma once

#include <map>
#include <string>

#include "BCGPListCtrlEx.h"
#include "DetailedListEntry.h"
#include "FolderAssocDescTree.h"
#include "VmImageList.h"

namespace UI {

class CDetailedFolderListCtrl : public CBCGPListCtrlEx {
  Q_OBJECT
 public:
  // The two progress messages the main window sends (wParam 0, lParam the
  // text); both return 0.
  static constexpr UINT kMsgProgressFolder = 2029;
  static constexpr UINT kMsgProgressAction = 2030;
  // List item change mask bits (only the state bit matters here).
  static constexpr UINT kLvifText = 0x1;
  static constexpr UINT kLvifState = 0x8;

  explicit CDetailedFolderListCtrl(QWidget* parent = nullptr);
  ~CDetailedFolderListCtrl() override;

  // What subclassing the dialog's list does: the columns and the images.
  void PreSubclassWindow();

  void Reload(CFolderAssocDescNodePtr tree);

  // 2029: the entry id of the local folder now worked on (null: none).
  LRESULT OnSetProgressFolder(const char* entryId);
  // 2030: the text of the current action (null: empty).
  LRESULT OnSetProgressAction(const char* text);
  // The two messages as they arrive (wParam, lParam); 0 for anything else.
  LRESULT SendMessage(UINT message, WPARAM wParam, LPARAM lParam);
  // LVN_ITEMCHANGING: 1 (refused) for a change of the state alone.
  LRESULT OnItemChanging(UINT changedMask) const;

  const std::string& GetCurrentFolder() const { return m_currentFolder; }
  const std::map<std::string, CDetailedListEntryPtr>& GetEntries() const { return m_entries; }
  CDetailedListEntry* GetEntry(int row) const { return reinterpret_cast<CDetailedListEntry*>(GetItemData(row)); }
  int GetFolderImageIndex(DWORD kindFlags) const { return m_images.GetFolderImageIndex(kindFlags); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event = nullptr) const override;

 private:
  void AddEntries(const CFolderAssocDescNodePtr& node, const std::string& parentPath);
  // The row before which a text goes in ascending order (after equal texts).
  int SortedPosition(const std::string& text) const;
  void SizeColumns();

  std::map<std::string, CDetailedListEntryPtr> m_entries;
  VmImageList m_images;
  std::string m_currentFolder;
};

}  // namespace UI
