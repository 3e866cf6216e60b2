/*
 * Runs a slow request on its own thread while the UI thread stays responsive in a nested event
 * loop, with a panel offering Cancel. Run starts the thread, waits, and then either returns,
 * rethrows the request's error or throws CPartnerWaitCancelled. The two threads meet only in a
 * shared state guarded by its lock. The panel runs its animation only while it is visible.
 */
#include "PartnerWait.h"

#include <QEventLoop>
#include <QPointer>
#include <QVBoxLayout>
#include <exception>
#include <mutex>
#include <thread>

#include "PairwellWizardBase.h"
#include "PairwellWizardPage.h"
#include "UiResources.h"

namespace {

// What the request thread and the waiting UI thread share. The thread
// keeps it alive; the loop pointer is cleared (under the lock) before the
// loop goes away, so a late finish reaches nothing.
struct CWaitState {
  std::mutex lock;
  bool finished = false;
  std::exception_ptr error;
  QEventLoop* loop = nullptr;
};

}  // namespace

CPartnerWaitPanel::CPartnerWaitPanel(QWidget* parent)
    : QFrame(parent), m_text(this), m_animation(this), m_cancel(252, 200, 201, this) {
  // The style sheet below selects by this name, so the border stays off the child labels, which
  // are frames too.
  setObjectName("PartnerWaitPanel");
  setFrameShape(QFrame::StyledPanel);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setStyleSheet("#PartnerWaitPanel { border: 1px solid rgb(201,214,229); border-radius: 6px; background: white; }");
  m_text.setWordWrap(true);
  m_text.setAlignment(Qt::AlignCenter);
  // The main window's transfer animation: a wait of unknown length.
  m_frames = UI::LoadProgramAnimation(228, 65);
  m_animation.setAlignment(Qt::AlignCenter);
  // Without frames the label keeps a height of 20, and NextFrame does nothing.
  m_animation.setFixedHeight(m_frames.empty() ? 20 : m_frames.front().height());
  connect(&m_timer, &QTimer::timeout, this, &CPartnerWaitPanel::NextFrame);
  m_cancel.SubclassWindow();
  m_cancel.SetImage(UI::LoadProgramBitmap(169));
  m_cancel.setText(QStringLiteral("Cancel"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 14, 20, 14);
  layout->setSpacing(10);
  layout->addWidget(&m_text);
  layout->addWidget(&m_animation);
  layout->addWidget(&m_cancel, 0, Qt::AlignHCenter);
  connect(&m_cancel, &QPushButton::clicked, this, &CPartnerWaitPanel::cancelled);
  setFixedWidth(360);
  hide();
}

void CPartnerWaitPanel::showEvent(QShowEvent* event) {
  m_frame = 0;
  NextFrame();
  m_timer.start(80);
  QFrame::showEvent(event);
}

void CPartnerWaitPanel::hideEvent(QHideEvent* event) {
  m_timer.stop();
  QFrame::hideEvent(event);
}

void CPartnerWaitPanel::NextFrame() {
  if (m_frames.empty()) return;
  // The counter only grows and the remainder wraps it: with 8 frames, count 8 shows frame 0 again.
  m_animation.setPixmap(m_frames[m_frame % m_frames.size()]);
  ++m_frame;
}

void CPartnerWaitPanel::SetText(const QString& text) {
  m_text.setText(text);
  // The width is fixed, so a longer text that wraps makes the panel taller.
  adjustSize();
}

void CPartnerWait::Run(CPairwellWizardBase& wizard, const QString& text, std::function<void()> work) {
  auto state = std::make_shared<CWaitState>();
  // The thread is detached and can outlive this call after a cancel, so work must own whatever it
  // uses.
  std::thread([state, work = std::move(work)] {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> guard(state->lock);
    state->finished = true;
    state->error = error;
    // Queued because the loop belongs to the UI thread. A quit posted before exec starts is
    // handled once the loop runs, so an early finish is not lost.
    if (state->loop) QMetaObject::invokeMethod(state->loop, "quit", Qt::QueuedConnection);
  }).detach();

  QEventLoop loop;
  {
    std::lock_guard<std::mutex> guard(state->lock);
    // A request that has already finished leaves the pointer null, and the wait is skipped without
    // showing the panel.
    if (!state->finished) state->loop = &loop;
  }
  bool cancelled = false;
  if (state->loop) {
    // The nested loop handles all events, so the wizard may be destroyed before exec returns;
    // EndWait is then skipped.
    QPointer<CPairwellWizardBase> alive(&wizard);
    CPartnerWaitPanel& panel = wizard.GetWaitPanel();
    panel.SetText(text);
    QMetaObject::Connection onCancel = QObject::connect(&panel, &CPartnerWaitPanel::cancelled, &loop, [&] {
      cancelled = true;
      loop.quit();
    });
    wizard.BeginWait(&loop);
    loop.exec();
    {
      std::lock_guard<std::mutex> guard(state->lock);
      state->loop = nullptr;
    }
    QObject::disconnect(onCancel);
    if (alive) wizard.EndWait();
  }
  std::lock_guard<std::mutex> guard(state->lock);
  // A loop ended by anything but the finished request (Cancel, the wizard
  // closing, the program quitting) drops the request.
  if (cancelled || !state->finished) throw CPartnerWaitCancelled();
  // Raises the request's own error here, on the UI thread, where the caller can catch it.
  if (state->error) std::rethrow_exception(state->error);
}

QString CPartnerWait::AnswerText(const std::string& host) {
  return QStringLiteral("Waiting for %1 to answer...").arg(QString::fromStdString(host));
}

QString CPartnerWait::ProfilesText(const std::string& host) {
  return QStringLiteral("Reading the Outlook profiles of %1...").arg(QString::fromStdString(host));
}

QString CPartnerWait::FoldersText(const std::string& host) {
  return QStringLiteral("Reading the Outlook folders of %1...").arg(QString::fromStdString(host));
}
