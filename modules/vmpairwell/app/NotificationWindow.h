// The small pop-up near the notification area shown when a synchronisation
// starts: it fades in, stays 3 seconds and closes itself.
#pragma once

#include <QBasicTimer>
#include <QPointer>
#include <QWidget>
#include <string>

#include "SyncEngineHost.h"
#include "wintypes.h"

class CDlgPopupSynchroNotification;

class CNotificationWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kAnimationSpeed = 30;
  static constexpr DWORD kAutoCloseMs = 3000;
  static constexpr int kTransparency = 200;

  CNotificationWindow();
  ~CNotificationWindow() override;

  // Creates the pop-up for the owner with the title and message and shows it
  // at the default place (bottom right of the screen). The window deletes
  // itself when it closes.
  bool Show(QWidget* owner, const std::string& title, const std::string& message);

  // One step of the pop-up's timer: fades in, then closes once its time is
  // over (measured on the program's clock). False once it has closed.
  bool OnTick();

  CDlgPopupSynchroNotification* GetDialog() const { return m_dialog; }
  // The size of the embedded dialog as it is on screen.
  QSize GetDialogSize() const;
  bool IsClosed() const { return m_closed; }

 protected:
  void timerEvent(QTimerEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  CDlgPopupSynchroNotification* m_dialog = nullptr;
  QBasicTimer m_timer;
  DWORD m_shownAt = 0;
  bool m_closed = false;
};

// Watches the engine host and shows the pop-up when a synchronisation starts,
// while the settings ask for it. Observes from construction to destruction;
// the host must outlive it.
class CSyncStartNotifier : public QObject, public Sync::ISyncEngineObserver {
  Q_OBJECT
 public:
  explicit CSyncStartNotifier(Sync::CSyncEngineHost& host);
  ~CSyncStartNotifier() override;
  // Any thread: the check runs on the UI thread.
  void OnSynchroStateChanged() override;
  // The pop-up shown last, while it is open.
  CNotificationWindow* GetLastPopup() const;

 private:
  void ShowIfRunning();
  Sync::CSyncEngineHost& m_host;
  QPointer<CNotificationWindow> m_last;
};
