/*
 * Passes every window call from the engine's threads to the dialog through Forward, which counts
 * the calls under way in m_calls. Detach clears m_target and then waits for that count to fall to
 * zero, so the dialog can be destroyed once it returns. m_lock guards both fields.
 */
#include "MainWindowLink.h"

CMainWindowLink* CMainWindowLink::Create(IMainWindow* target) { return new CMainWindowLink(target); }

void CMainWindowLink::Detach() {
  std::unique_lock<std::mutex> lock(m_lock);
  // Clearing the target first keeps new calls out, so the count can only fall while this waits.
  // Detach must not run inside a forwarded call: it would wait for itself.
  m_target = nullptr;
  m_idle.wait(lock, [this] { return m_calls == 0; });
}

template <typename Call>
bool CMainWindowLink::Forward(Call&& call) {
  IMainWindow* target;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The check and the count share one lock, so Detach either waits for this call or has already
    // made it return false.
    if (!m_target) return false;
    target = m_target;
    ++m_calls;
  }
  // The lock is not held during the call: a call may wait for the UI thread,
  // which may be the one detaching (the dialog gives such waits up when it
  // closes).
  struct Done {
    CMainWindowLink* link;
    // Counting down in a destructor also covers a call that throws; otherwise Detach would wait
    // for ever.
    ~Done() {
      std::lock_guard<std::mutex> lock(link->m_lock);
      if (--link->m_calls == 0) link->m_idle.notify_all();
    }
  } done{this};
  call(target);
  return true;
}

bool CMainWindowLink::AcceptSynchroGroup(CSynchroGroupPtr group, BYTE flag, const std::string& address, bool confirm) {
  // Stays false, a refusal, when the dialog is already detached.
  bool accepted = false;
  Forward([&](IMainWindow* w) { accepted = w->AcceptSynchroGroup(group, flag, address, confirm); });
  return accepted;
}
void CMainWindowLink::SetOnlineState(bool online) {
  Forward([&](IMainWindow* w) { w->SetOnlineState(online); });
}
void CMainWindowLink::SetPartnershipState(bool established) {
  Forward([&](IMainWindow* w) { w->SetPartnershipState(established); });
}
void CMainWindowLink::OnSynchroStateChanged() {
  Forward([](IMainWindow* w) { w->OnSynchroStateChanged(); });
}
void CMainWindowLink::TriggerSynchro() {
  Forward([](IMainWindow* w) { w->TriggerSynchro(); });
}
void CMainWindowLink::SetProgressFolder(std::string name, std::string entryId) {
  Forward([&](IMainWindow* w) { w->SetProgressFolder(std::move(name), std::move(entryId)); });
}
void CMainWindowLink::SetProgressAction(std::string name, int action) {
  Forward([&](IMainWindow* w) { w->SetProgressAction(std::move(name), action); });
}
void CMainWindowLink::SetProgressRange(int range) {
  Forward([&](IMainWindow* w) { w->SetProgressRange(range); });
}
void CMainWindowLink::SetProgressPos(int pos) {
  Forward([&](IMainWindow* w) { w->SetProgressPos(pos); });
}
void CMainWindowLink::ShowHints(const CRefCountedVector<Hints::CHintBase>& hints) {
  Forward([&](IMainWindow* w) { w->ShowHints(hints); });
}
void CMainWindowLink::OnConfigurationChanged() {
  Forward([](IMainWindow* w) { w->OnConfigurationChanged(); });
}
void CMainWindowLink::ShowErrorNotification(int code) {
  Forward([&](IMainWindow* w) { w->ShowErrorNotification(code); });
}
void CMainWindowLink::ClearErrorNotification() {
  Forward([](IMainWindow* w) { w->ClearErrorNotification(); });
}
