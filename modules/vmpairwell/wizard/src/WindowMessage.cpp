/*
 * Moves work onto the thread that owns a window by way of Qt's event queue. PostWindowMessage
 * queues a message and returns at once, while SendWindowCall waits for its function to be dealt
 * with. Caller and event share one Call through a shared_ptr, and it is the event's destructor,
 * not Run, that reports completion.
 */
#include "WindowMessage.h"

#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <mutex>

QEvent::Type CWindowMessageEvent::EventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

bool PostWindowMessage(QObject* window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!window) return false;
  QCoreApplication::postEvent(window, new CWindowMessageEvent(message, wParam, lParam));
  return true;
}

struct CWindowCallEvent::Call {
  std::function<void()> fn;
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
};

CWindowCallEvent::CWindowCallEvent(std::shared_ptr<Call> call) : QEvent(EventType()), m_call(std::move(call)) {}

CWindowCallEvent::~CWindowCallEvent() {
  // Run or dropped: the waiting thread goes on either way.
  std::lock_guard<std::mutex> g(m_call->lock);
  m_call->finished = true;
  m_call->done.notify_all();
}

QEvent::Type CWindowCallEvent::EventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

void CWindowCallEvent::Run() { m_call->fn(); }

void SendWindowCall(QObject* window, const std::function<void()>& fn, const std::atomic<bool>& closing) {
  if (!window) return;
  // Waiting here on the window's own thread would block the event loop that has to deliver the
  // call, so the function runs directly.
  if (QThread::currentThread() == window->thread()) {
    fn();
    return;
  }
  if (closing) return;
  auto call = std::make_shared<CWindowCallEvent::Call>();
  call->fn = fn;
  QCoreApplication::postEvent(window, new CWindowCallEvent(call));
  // Setting closing does not signal this condition variable, so the wait wakes every 100 ms to
  // look at the flag again.
  std::unique_lock<std::mutex> lock(call->lock);
  while (!call->finished && !closing) call->done.wait_for(lock, std::chrono::milliseconds(100));
}
