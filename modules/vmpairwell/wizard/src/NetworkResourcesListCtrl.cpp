#include "NetworkResourcesListCtrl.h"

#include <QHeaderView>
#include <strings.h>

#include "WindowMessage.h"
#include "winsys.h"

namespace UI {

CNetworkResourcesListCtrl::CNetworkResourcesListCtrl(QWidget* parent) : CBCGPListCtrlEx(parent) {
  // List mode: one column without a header, rows sorted by their text.
  setHeaderHidden(true);
  setRootIsDecorated(false);
  InsertColumn(0, std::string());
  // A click on the searching row selects nothing.
  connect(this, &QTreeWidget::itemSelectionChanged, this, [this] {
    if (m_searching) {
      const QSignalBlocker block(this);
      clearSelection();
    }
  });
}

CNetworkResourcesListCtrl::~CNetworkResourcesListCtrl() {
  if (m_thread) m_thread->SetListener(nullptr);
}

bool CNetworkResourcesListCtrl::Initialize() {
  m_images = std::make_unique<VmImageList>(CRefCountPtr<VmResourceModule>());
  if (!m_images->LoadImage(182)) return false;
  SetSmallImageList(m_images.get());

  char name[512] = {};
  DWORD size = sizeof(name);
  if (GetComputerNameA(name, &size)) m_computerName = name;

  m_searching = true;
  InsertItem(0, Platform::LoadResString(191));
  // The searching row can never become selected.
  if (QTreeWidgetItem* row = topLevelItem(0)) row->setFlags(row->flags() & ~Qt::ItemIsSelectable);
  if (m_thread) m_thread->SetListener(this);
  return true;
}

void CNetworkResourcesListCtrl::OnNetworkEnumUpdated() {
  std::vector<std::string> names, fresh;
  if (m_thread) m_thread->GetCollection()->CopyNames(names);
  for (const std::string& name : names) {
    if (m_names.count(name)) continue;
    if (strcasecmp(name.c_str(), m_computerName.c_str()) == 0) continue;
    fresh.push_back(name);
  }
  // Nothing found while the search goes on: the searching row stays.
  const bool ended = !m_thread || m_thread->IsSearchEnded();
  if (m_names.empty() && fresh.empty() && !ended) return;
  m_searching = false;
  setEnabled(true);
  if (m_firstFillPending) {
    m_firstFillPending = false;
    DeleteAllItems();
  }
  if (m_noneFoundShown && !fresh.empty()) {
    m_noneFoundShown = false;
    DeleteAllItems();
  }
  for (const std::string& name : fresh) {
    InsertItem(0, "  " + name, 0);
    m_names.insert(name);
  }
  // The search ended with nothing: the list says so, once, rather than
  // staying blank; the row can never become selected.
  if (m_names.empty() && !m_noneFoundShown) {
    InsertItem(0, Platform::LoadResString(411));
    if (QTreeWidgetItem* row = topLevelItem(0)) row->setFlags(row->flags() & ~Qt::ItemIsSelectable);
    m_noneFoundShown = true;
  }
  // Rows ordered by their text, as the sorted list style does.
  Sort(0, true);
  resizeColumnToContents(0);
}

bool CNetworkResourcesListCtrl::event(QEvent* e) {
  if (e->type() == CWindowMessageEvent::EventType()) {
    auto* m = static_cast<CWindowMessageEvent*>(e);
    if (m->GetMessage() == WM_NETWORK_ENUM_UPDATED) {
      OnNetworkEnumUpdated();
      return true;
    }
  }
  return CBCGPListCtrlEx::event(e);
}

}  // namespace UI
