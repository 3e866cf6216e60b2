// The list of the computers of the local network on the remote-computer page
// of the wizard: "Searching for local computers..." until the enumeration
// reports, then every computer it found except this one.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "BCGPListCtrlEx.h"
#include "CRefCountPtr.h"
#include "NetworkEnumThread.h"
#include "VmImageList.h"

namespace UI {

class CNetworkResourcesListCtrl : public CBCGPListCtrlEx {
  Q_OBJECT
 public:
  explicit CNetworkResourcesListCtrl(QWidget* parent = nullptr);
  ~CNetworkResourcesListCtrl() override;

  // The enumeration the list shows (the program's one, held by the global
  // objects); set before Initialize.
  void SetEnumThread(const CRefCountPtr<CNetworkEnumThread>& thread) { m_thread = thread; }
  // Image, this computer's name, the searching row, and registration as the
  // enumeration's listener. False when the computer picture is missing.
  bool Initialize();

  // Message 2024: takes the names found so far.
  void OnNetworkEnumUpdated();
  // Whether a row may become selected (never while searching, nor the row
  // saying that none was found).
  bool OnItemChanging() const { return !m_searching && !m_noneFoundShown; }
  bool IsNoneFoundShown() const { return m_noneFoundShown; }

  bool IsSearching() const { return m_searching; }
  // The computer names as the rows show them (without the leading blanks).
  std::set<std::string> GetShownNames() const { return m_names; }

 protected:
  bool event(QEvent* e) override;

 private:
  std::unique_ptr<VmImageList> m_images;
  // The row saying that no computer was found is shown.
  bool m_noneFoundShown = false;
  bool m_firstFillPending = true;
  bool m_searching = true;
  std::set<std::string> m_names;
  std::string m_computerName;
  CRefCountPtr<CNetworkEnumThread> m_thread;
};

}  // namespace UI
