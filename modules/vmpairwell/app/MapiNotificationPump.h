// MAPI delivers table notifications on the thread that initialised it. The
// MAPI library wakes us from any thread when notifications wait; the pump
// then posts itself an event and dispatches them on the UI thread. While
// writes keep coming (a run storing thousands of items) the pump dispatches
// at most once per interval: the tables then compare and report the changes
// of many writes in one go instead of one write at a time.
#pragma once

#include <QObject>
#include <QTimer>
#include <atomic>
#include <chrono>

class CMapiNotificationPump : public QObject {
  Q_OBJECT
 public:
  static constexpr int kDefaultIntervalMs = 50;

  // intervalMs: the least time between two dispatches; 0 dispatches at each
  // wake.
  explicit CMapiNotificationPump(QObject* parent = nullptr, int intervalMs = kDefaultIntervalMs);
  ~CMapiNotificationPump() override;

  // Hooks the pump into the MAPI library; false when the library has no
  // wake hook (notifications are then dispatched only when polled).
  bool Install();
  void Uninstall();
  bool IsInstalled() const { return m_installed; }

  // Number of dispatch rounds run so far (tests).
  int GetDispatchCount() const { return m_dispatches.load(); }

  // The wake hook: any thread, coalesces to one pending event (or timer).
  static void Wake(void* self);

 protected:
  bool event(QEvent* event) override;

 private:
  void Dispatch();

  // A wake is posted or waits for the timer: further wakes add nothing.
  std::atomic<bool> m_pending{false};
  std::chrono::milliseconds m_interval;
  std::chrono::steady_clock::time_point m_lastDispatch{};
  bool m_dispatchedBefore = false;
  QTimer m_timer;
  std::atomic<int> m_dispatches{0};
  bool m_installed = false;
};
