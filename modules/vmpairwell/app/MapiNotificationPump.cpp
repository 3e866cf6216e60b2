#include "MapiNotificationPump.h"

#include <algorithm>

#include <QCoreApplication>
#include <QEvent>

#include "VmMAPIDllProxy.h"
#include "VmMAPIModule.h"
#include "mapitest.h"

namespace {

QEvent::Type DispatchEventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

decltype(&::MAPISetNotifyWake) FindSetter() {
  return MAPIExtension<decltype(&::MAPISetNotifyWake)>("MAPISetNotifyWake");
}

}  // namespace

CMapiNotificationPump::CMapiNotificationPump(QObject* parent, int intervalMs)
    : QObject(parent), m_interval(std::max(0, intervalMs)) {
  m_timer.setSingleShot(true);
  connect(&m_timer, &QTimer::timeout, this, [this] { Dispatch(); });
}

CMapiNotificationPump::~CMapiNotificationPump() {
  Uninstall();
  m_timer.stop();
}

bool CMapiNotificationPump::Install() {
  if (m_installed) return true;
  auto setter = FindSetter();
  if (!setter) return false;
  setter(&CMapiNotificationPump::Wake, this);
  m_installed = true;
  // Whatever arrived before the hook was set is picked up now.
  Wake(this);
  return true;
}

void CMapiNotificationPump::Uninstall() {
  if (!m_installed) return;
  if (auto setter = FindSetter()) setter(nullptr, nullptr);
  m_installed = false;
}

void CMapiNotificationPump::Wake(void* self) {
  auto* pump = static_cast<CMapiNotificationPump*>(self);
  if (!pump || pump->m_pending.exchange(true)) return;
  QCoreApplication::postEvent(pump, new QEvent(DispatchEventType()));
}

bool CMapiNotificationPump::event(QEvent* event) {
  if (event->type() != DispatchEventType()) return QObject::event(event);
  using namespace std::chrono;
  const auto since = steady_clock::now() - m_lastDispatch;
  if (m_dispatchedBefore && since < m_interval) {
    // Dispatched a moment ago: the rest of the interval gathers more
    // changes; the wake stays pending until then.
    if (!m_timer.isActive()) m_timer.start(static_cast<int>(duration_cast<milliseconds>(m_interval - since).count()) + 1);
    return true;
  }
  Dispatch();
  return true;
}

void CMapiNotificationPump::Dispatch() {
  // Writes from here on wake the pump again.
  m_pending.store(false);
  ++m_dispatches;
  VmMAPIModule::Instance().HrDispatchNotifications(0);
  // The interval counts from the end: the window has it for itself.
  m_lastDispatch = std::chrono::steady_clock::now();
  m_dispatchedBefore = true;
}
