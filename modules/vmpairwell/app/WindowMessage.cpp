/*
 * Carries window messages through Qt's event queue, under one event type registered on first use;
 * a null window is refused.
 */
#include "WindowMessage.h"

#include <QCoreApplication>

QEvent::Type CWindowMessageEvent::EventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

bool PostWindowMessage(QObject* window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!window) return false;
  QCoreApplication::postEvent(window, new CWindowMessageEvent(message, wParam, lParam));
  return true;
}
