/*
 * Keeps the notification-area icon in step with the engine host and turns clicks on it into window
 * messages. The timer and the host's notifications both lead to Step, which reads the host;
 * OnTimer then picks an icon id and SetIcon shows its picture. Watching and adding the icon are
 * independent: without an icon the id is still recorded. Add loads the pictures.
 */
#include "TrayIcon.h"

#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <atomic>

#include "UiResources.h"
#include "VmHelpers.h"
#include "WindowMessage.h"

namespace {
std::atomic<int> g_availableForTests{-1};
}  // namespace

bool CTrayIcon::IsAvailable() {
  const int forced = g_availableForTests.load();
  if (forced >= 0) return forced != 0;
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void CTrayIcon::SetAvailableForTests(int available) { g_availableForTests = available < 0 ? -1 : (available ? 1 : 0); }

CTrayIcon::CTrayIcon() = default;

CTrayIcon::~CTrayIcon() {
  // Comes first so that no host notification can reach the timer while it is being deleted.
  Unwatch();
  if (m_added) Remove();
  delete m_timer;
  delete m_icon;
}

void CTrayIcon::Watch(Sync::CSyncEngineHost* host) {
  // Ends an earlier watch, so this object is not left registered with the old host or registered
  // twice with the same one.
  Unwatch();
  if (!host) return;
  m_host = host;
  if (!m_timer) {
    m_timer = new QTimer();
    QObject::connect(m_timer, &QTimer::timeout, [this] { Step(); });
  }
  m_timer->start(200);
  // Registered last: a notification may come from another thread at once and needs m_timer to be
  // set.
  m_host->AddObserver(this);
}

void CTrayIcon::Unwatch() {
  // The timer is stopped but kept, so a step already queued on it may still run; Step then finds
  // m_host null and does nothing.
  if (m_timer) m_timer->stop();
  if (!m_host) return;
  m_host->RemoveObserver(this);
  m_host = nullptr;
}

void CTrayIcon::Step() {
  // A store that cannot be opened leaves nothing synchronised: not shown as
  // connected.
  if (m_host)
    OnTimer(m_host->IsRunning(), m_host->IsOnline(),
            m_host->IsPartnershipEstablished() && m_host->GetStoreFault().empty());
}

void CTrayIcon::OnStateChanged() {
  // The timer's object lives on the UI thread; the step is dropped with it.
  if (m_timer) QMetaObject::invokeMethod(m_timer, [this] { Step(); }, Qt::QueuedConnection);
}

void CTrayIcon::OnSynchroStateChanged() { OnStateChanged(); }

void CTrayIcon::Add(QObject* window) {
  // SetMenu may have created the icon already; its menu is then kept.
  if (!m_icon) m_icon = new QSystemTrayIcon();
  m_added = true;
  for (int i = 0; i < 4; ++i) m_icons[i] = UI::LoadProgramIcon(kAnimationIcons[i]);
  m_offline = UI::LoadProgramIcon(kIconNotConnected);
  m_icon->setToolTip("Velmora Pairwell");
  // Without this a second Add would connect the handler twice and post each click twice. It drops
  // every other connection made from the icon's signals too.
  QObject::disconnect(m_icon, nullptr, nullptr, nullptr);
  QSystemTrayIcon* icon = m_icon;
  QObject::connect(m_icon, &QSystemTrayIcon::activated, m_icon, [window, icon](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Context && !icon->contextMenu())
      PostWindowMessage(window, kCallbackMessage, 0, WM_RBUTTONDOWN);
    else if (reason == QSystemTrayIcon::Trigger)
      PostWindowMessage(window, kCallbackMessage, 0, WM_LBUTTONUP);
    else if (reason == QSystemTrayIcon::DoubleClick)
      PostWindowMessage(window, kCallbackMessage, 0, WM_LBUTTONDBLCLK);
  });
  SetIcon(kIconConnected);
  m_icon->show();
}

void CTrayIcon::Remove() {
  m_added = false;
  if (m_icon) m_icon->hide();
}

bool CTrayIcon::ShowBalloon(const std::string& text) {
  std::string t = TrimStr(text);
  if (t.empty() || !m_icon) return false;
  m_balloonText = t.substr(0, kMaxBalloonText);
  std::string title = m_balloonTitle.substr(0, kMaxBalloonTitle);
  m_icon->showMessage(QString::fromStdString(title), QString::fromStdString(m_balloonText),
                      QSystemTrayIcon::NoIcon);
  return true;
}

unsigned CTrayIcon::OnTimer(bool running, bool online, bool partnership) {
  if (running) {
    // The frame is not reset between runs: if one stops at frame 2, the next starts at frame 3,
    // icon 272. A state change during a run also moves it on by one.
    m_frame = m_frame >= 3 ? 0 : m_frame + 1;
    SetIcon(kAnimationIcons[m_frame]);
  } else {
    SetIcon(online && partnership ? kIconConnected : kIconNotConnected);
  }
  return m_currentIcon;
}

void CTrayIcon::SetIcon(unsigned id) {
  m_currentIcon = id;
  if (!m_icon) return;
  if (id == kIconNotConnected) {
    m_icon->setIcon(m_offline);
    return;
  }
  // The connected icon, 269, is also the first animation frame, so it is found here as m_icons[0].
  for (int i = 0; i < 4; ++i)
    if (kAnimationIcons[i] == id) m_icon->setIcon(m_icons[i]);
}

void CTrayIcon::SetMenu(QMenu* menu) {
  if (!m_icon) m_icon = new QSystemTrayIcon();
  m_icon->setContextMenu(menu);
}

QMenu* CTrayIcon::CreateMenu(QWidget* owner) {
  auto* menu = new QMenu(owner);
  FillMenu(*menu);
  return menu;
}

void CTrayIcon::FillMenu(QMenu& menu, const std::vector<MenuEntry>& windowEntries) {
  // Lets the same menu be filled again; the actions it owned are deleted, so pointers to them must
  // not be kept.
  menu.clear();
  menu.setObjectName("_SYSTRAY_");
  QAction* restore = menu.addAction("Restore");
  restore->setData(kCmdRestore);
  QFont bold = restore->font();
  bold.setBold(true);
  restore->setFont(bold);
  menu.setDefaultAction(restore);
  for (const MenuEntry& entry : windowEntries) menu.addAction(entry.second)->setData(entry.first);
  menu.addSeparator();
  QAction* exit = menu.addAction("Exit");
  // No handler is connected here: the menu's user must act on the id in the action's data.
  exit->setData(kCmdExit);
}
