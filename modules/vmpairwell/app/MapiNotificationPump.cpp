#include "MapiNotificationPump.h"

#include <dlfcn.h>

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
  HMODULE module = LocateMAPIModule();
  if (!module) return nullptr;
  return reinterpret_cast<decltype(&::MAPISetNotifyWake)>(dlsym(module, "MAPISetNotifyWake"));
}

}  // namespace

CMapiNotificationPump::CMapiNotificationPump(QObject* parent) : QObject(parent) {}

CMapiNotificationPump::~CMapiNotificationPump() { Uninstall(); }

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
  m_pending.store(false);
  ++m_dispatches;
  VmMAPIModule::Instance().HrDispatchNotifications(0);
  return true;
}
