/*
 * Fades in a frameless pop-up, closes it after a fixed time, and opens one when a state change
 * finds the engine running. The notifier moves the host's callback to its own thread before it
 * reads the host or creates a window. Show sizes and masks the window around its dialog and starts
 * the timer; OnTick then drives it until closeEvent stops the timer and Qt deletes the window.
 */
#include "NotificationWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QTimerEvent>

#include "Dictionaries.h"
#include "DlgPopupSynchroNotification.h"
#include "winsys.h"

CNotificationWindow::CNotificationWindow()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_ShowWithoutActivating);
}

CNotificationWindow::~CNotificationWindow() = default;

QSize CNotificationWindow::GetDialogSize() const { return m_dialog ? m_dialog->frameGeometry().size() : QSize(); }

bool CNotificationWindow::Show(QWidget* owner, const std::string& title, const std::string& message) {
  (void)owner;  // the pop-up is a top-level window of its own
  m_dialog = new CDlgPopupSynchroNotification(this);
  m_dialog->SetTexts(title, message);
  QSize size = GetDialogSize();
  resize(size);
  // Rounded window: corners of 10 x 10 from (1, 1) to (width - 2, height - 2).
  QPainterPath path;
  path.addRoundedRect(QRectF(1, 1, size.width() - 3, size.height() - 3), 5, 5);
  setMask(QRegion(path.toFillPolygon().toPolygon()));
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    move(area.right() - size.width() - 10, area.bottom() - size.height() - 10);
  }
  // Set before show() so that the window does not flash up opaque before the first tick.
  setWindowOpacity(0.0);
  m_shownAt = GetTickCount();
  show();
  m_timer.start(kAnimationSpeed, this);
  return true;
}

bool CNotificationWindow::OnTick() {
  if (m_closed) return false;
  // Unsigned subtraction stays right when the tick counter wraps round to zero.
  DWORD elapsed = GetTickCount() - m_shownAt;
  if (elapsed >= kAutoCloseMs) {
    close();
    return false;
  }
  double target = kTransparency / 255.0;
  // The target is 200 / 255, about 0.78, so a step is about 0.078 and the fade takes some ten
  // ticks of 30 ms, about 300 ms.
  double step = target / 10;
  if (windowOpacity() < target) setWindowOpacity(std::min(target, windowOpacity() + step));
  return true;
}

void CNotificationWindow::timerEvent(QTimerEvent* event) {
  if (event->timerId() == m_timer.timerId())
    OnTick();
  else
    QWidget::timerEvent(event);
}

void CNotificationWindow::closeEvent(QCloseEvent* event) {
  m_closed = true;
  m_timer.stop();
  QWidget::closeEvent(event);
}

CSyncStartNotifier::CSyncStartNotifier(Sync::CSyncEngineHost& host) : m_host(host) { m_host.AddObserver(this); }

CSyncStartNotifier::~CSyncStartNotifier() { m_host.RemoveObserver(this); }

void CSyncStartNotifier::OnSynchroStateChanged() {
  // Queued with this object as context, so a call still waiting when the notifier is destroyed is
  // dropped.
  QMetaObject::invokeMethod(this, [this] { ShowIfRunning(); }, Qt::QueuedConnection);
}

CNotificationWindow* CSyncStartNotifier::GetLastPopup() const { return m_last.data(); }

void CSyncStartNotifier::ShowIfRunning() {
  // Checked when the queued call runs: a run that has ended by then shows nothing.
  if (!m_host.IsRunning()) return;
  CSettingsPtr settings = m_host.GetSettings();
  if (!settings->GetShowNotificationWindow()) return;
  auto* popup = new CNotificationWindow;
  popup->Show(nullptr, "Pairwell",
              Dictionaries::FillText(Platform::LoadResString(169), {settings->GetActiveGroupName()}));
  // The pop-up deletes itself; the QPointer then turns null.
  m_last = popup;
}
