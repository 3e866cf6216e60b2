// The IMainWindow that the engine's threads hold. It forwards to the main
// dialog while the dialog lives; once the dialog detaches it, calls do
// nothing. Threads that are left to run out after a stop time-out may still
// call it after the dialog is gone, so a link is never freed.
#pragma once

#include <condition_variable>
#include <mutex>

#include "IMainWindow.h"

class CMainWindowLink final : public IMainWindow {
 public:
  // A new link for the process's lifetime.
  static CMainWindowLink* Create(IMainWindow* target);

  // No call reaches the target after this returns; waits for calls under way.
  void Detach();

  bool AcceptSynchroGroup(CSynchroGroupPtr group, BYTE flag, const std::string& address, bool confirm) override;
  void SetOnlineState(bool online) override;
  void SetPartnershipState(bool established) override;
  void OnSynchroStateChanged() override;
  void TriggerSynchro() override;
  void SetProgressFolder(std::string name, std::string entryId) override;
  void SetProgressAction(std::string name, int action) override;
  void SetProgressRange(int range) override;
  void SetProgressPos(int pos) override;
  void ShowHints(const CRefCountedVector<Hints::CHintBase>& hints) override;
  void OnConfigurationChanged() override;
  void ShowErrorNotification(int code) override;
  void ClearErrorNotification() override;

 private:
  explicit CMainWindowLink(IMainWindow* target) : m_target(target) {}

  // Runs call(target) unless detached; returns whether it ran.
  template <typename Call>
  bool Forward(Call&& call);

  std::mutex m_lock;
  std::condition_variable m_idle;
  IMainWindow* m_target;
  int m_calls = 0;
};
