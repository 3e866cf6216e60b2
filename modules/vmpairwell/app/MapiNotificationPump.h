// MAPI delivers table notifications on the thread that initialised it. The
// MAPI library wakes us from any thread when notifications wait; the pump
// then posts itself an event and dispatches them on the UI thread.
#pragma once

#include <QObject>
#include <atomic>

class CMapiNotificationPump : public QObject {
  Q_OBJECT
 public:
  explicit CMapiNotificationPump(QObject* parent = nullptr);
  ~CMapiNotificationPump() override;

  // Hooks the pump into the MAPI library; false when the library has no
  // wake hook (notifications are then dispatched only when polled).
  bool Install();
  void Uninstall();
  bool IsInstalled() const { return m_installed; }

  // Number of dispatch rounds run so far (tests).
  int GetDispatchCount() const { return m_dispatches.load(); }

  // The wake hook: any thread, coalesces to one pending event.
  static void Wake(void* self);

 protected:
  bool event(QEvent* event) override;

 private:
  std::atomic<bool> m_pending{false};
  std::atomic<int> m_dispatches{0};
  bool m_installed = false;
};
