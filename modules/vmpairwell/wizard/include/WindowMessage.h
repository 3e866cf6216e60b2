// Window messages of the shell. A posted message is a Qt event delivered on
// the thread of the window that receives it, so worker threads never touch a
// window: they post, and the window handles the message on the UI thread.
#pragma once

#include <QEvent>
#include <QObject>
#include <atomic>
#include <functional>
#include <memory>

#include "wintypes.h"

// Messages the shell's parts exchange.
enum : UINT {
  WM_NETWORK_ENUM_UPDATED = 2024,  // enumeration thread -> network list
  WM_TRAY_NOTIFY = 2026,           // tray icon -> main window (wParam icon id, lParam mouse message)
};

// Mouse messages a tray callback carries.
enum : UINT {
  WM_LBUTTONUP = 0x0202,
  WM_RBUTTONDOWN = 0x0204,
  WM_LBUTTONDBLCLK = 0x0203,
};

class CWindowMessageEvent : public QEvent {
 public:
  CWindowMessageEvent(UINT message, WPARAM wParam, LPARAM lParam)
      : QEvent(EventType()), m_message(message), m_wParam(wParam), m_lParam(lParam) {}
  static QEvent::Type EventType();

  UINT GetMessage() const { return m_message; }
  WPARAM GetWParam() const { return m_wParam; }
  LPARAM GetLParam() const { return m_lParam; }

 private:
  UINT m_message;
  WPARAM m_wParam;
  LPARAM m_lParam;
};

// Posts the message to the window from any thread; false for no window.
bool PostWindowMessage(QObject* window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

// A call that a worker thread hands to a window's thread and waits for. The
// window runs it when it receives the event (or drops it by ignoring the
// event); either way the waiting thread goes on once the event is deleted.
class CWindowCallEvent : public QEvent {
 public:
  struct Call;
  explicit CWindowCallEvent(std::shared_ptr<Call> call);
  ~CWindowCallEvent() override;
  static QEvent::Type EventType();
  void Run();

 private:
  std::shared_ptr<Call> m_call;
};

// Runs fn on the window's thread and waits until it has run or was dropped;
// on that thread fn runs at once. The wait is also given up once closing is
// set (the window's thread may then be waiting for the caller).
void SendWindowCall(QObject* window, const std::function<void()>& fn, const std::atomic<bool>& closing);

