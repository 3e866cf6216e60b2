/*
 * Runs the frame of a wizard dialog: it switches between pages, places four buttons and a step
 * bar, and paints the background. PressButton asks the active page first and then moves on through
 * SetActivePage or ends the dialog with kIdFinish or kIdCancel. Pages are normally added before
 * the window is shown, because InitFrame fixes the step count once and the first page is activated
 * after that. While a page waits for the partner, BeginWait and EndWait lock the controls and keep
 * the wait loop where EndAsCancel can stop it.
 */
#include "PairwellWizardBase.h"

#include <QEventLoop>
#include <QLinearGradient>
#include <QPainter>
#include <QTimer>

#include "PairwellWizardPage.h"
#include "PartnerWait.h"
#include "UiResources.h"
#include "winsys.h"

namespace {
constexpr int kPageLeft = 0;
constexpr int kPageTop = 0;
// The sheet is this much taller than its page area: the button band.
constexpr int kButtonBand = 70;
}  // namespace

CPairwellWizardBase::CPairwellWizardBase(const Sync::CSynchronizerContextPtr& context)
    : QDialog(nullptr),
      m_context(context),
      m_cancel(252, 200, 201, this),
      m_back(252, 200, 201, this),
      m_next(246, 249, 250, this),
      m_finish(246, 249, 250, this),
      m_stepBar(this) {
  setWindowTitle(kCaption);
  setWindowIcon(UI::LoadProgramIcon(311));
  setModal(true);
  setFixedSize(CPairwellWizardPage::kPageWidth, CPairwellWizardPage::kPageHeight + kButtonBand);
  struct {
    UI::CImageButton* button;
    int id;
    UINT bitmap;
    UINT text;
  } const buttons[] = {{&m_back, kIdBack, 175, 118},
                       {&m_next, kIdNext, 176, 119},
                       {&m_finish, kIdFinish, 204, 158},
                       {&m_cancel, kIdCancel, 169, 115}};
  for (const auto& b : buttons) {
    UI::SetDlgCtrlID(b.button, b.id);
    b.button->SubclassWindow();
    b.button->SetImage(UI::LoadProgramBitmap(b.bitmap));
    b.button->setText(QString::fromStdString(Platform::LoadResString(b.text)));
    // The id is copied because the handler runs long after this table is gone.
    const int id = b.id;
    connect(b.button, &QPushButton::clicked, this, [this, id] { PressButton(id); });
  }
  m_back.hide();
  m_finish.hide();
  m_stepBar.hide();
}

CPairwellWizardBase::~CPairwellWizardBase() {
  // The pages belong to the wizards that derive from this frame.
  for (CPairwellWizardPage* page : m_pages) page->setParent(nullptr);
}

void CPairwellWizardBase::AddPage(CPairwellWizardPage* page) {
  // A page added twice is ignored, so a page has a single index.
  if (!page || GetPageIndex(page) >= 0) return;
  page->setParent(this);
  page->move(kPageLeft, kPageTop);
  page->hide();
  m_pages.push_back(page);
  // Before InitFrame has run, a page is just queued; afterwards the first one to arrive is
  // activated at once.
  if (m_windowInitialised && m_active < 0) SetActivePage(0);
}

CPairwellWizardPage* CPairwellWizardBase::GetPage(int index) const {
  return index >= 0 && index < GetPageCount() ? m_pages[index] : nullptr;
}

int CPairwellWizardBase::GetPageIndex(const CPairwellWizardPage* page) const {
  for (int i = 0; i < GetPageCount(); ++i)
    if (m_pages[i] == page) return i;
  return -1;
}

// The current page can refuse to leave through OnKillActive, and then nothing changes. Activating
// the page that is already active skips that question but runs OnSetActive again.
bool CPairwellWizardBase::SetActivePage(int index) {
  CPairwellWizardPage* next = GetPage(index);
  if (!next) return false;
  if (CPairwellWizardPage* current = GetActivePage()) {
    if (current != next && !current->OnKillActive()) return false;
    if (current != next) current->hide();
  }
  // Set before the page's own code runs: if OnSetActive starts a wait, BeginWait finds the new
  // page through GetActivePage and disables that one.
  m_active = index;
  next->EnsureInitialised();
  next->show();
  next->raise();
  next->OnSetActive();
  OnPageActivated();
  return true;
}

UI::CImageButton* CPairwellWizardBase::GetButton(int id) const {
  switch (id) {
    case kIdBack: return const_cast<UI::CImageButton*>(&m_back);
    case kIdNext: return const_cast<UI::CImageButton*>(&m_next);
    case kIdFinish: return const_cast<UI::CImageButton*>(&m_finish);
    case kIdCancel: return const_cast<UI::CImageButton*>(&m_cancel);
    default: return nullptr;
  }
}

void CPairwellWizardBase::ShowButton(int id, bool show) {
  if (UI::CImageButton* b = GetButton(id)) b->setVisible(show);
}

bool CPairwellWizardBase::IsButtonShown(int id) const {
  UI::CImageButton* b = GetButton(id);
  // isHidden is used because isVisible would be false for all buttons as long as the dialog itself
  // is not on the screen.
  return b && !b->isHidden();
}

void CPairwellWizardBase::PressButton(int id) {
  CPairwellWizardPage* page = GetActivePage();
  switch (id) {
    case kIdNext:
      // The page is asked even when it is the last one; the step forward then does not happen.
      if (page && page->OnWizardNext() != CPairwellWizardPage::kStay && m_active + 1 < GetPageCount())
        SetActivePage(m_active + 1);
      break;
    case kIdBack:
      if (page && page->OnWizardBack() != CPairwellWizardPage::kStay && m_active > 0) SetActivePage(m_active - 1);
      break;
    case kIdFinish:
      if (!page || page->OnWizardFinish()) {
        // The answer is not looked at here, since OnWizardFinish has already agreed to end.
        if (page) page->OnKillActive();
        done(kIdFinish);
      }
      break;
    case kIdCancel:
      EndAsCancel();
      break;
    default:
      break;
  }
}

void CPairwellWizardBase::EndAsCancel() {
  // A page waiting for the partner stops waiting; the page's code unwinds
  // before the modal run ends.
  if (m_waitLoop) m_waitLoop->quit();
  // The dialog is closed with the cancel code whether or not a page was waiting.
  done(kIdCancel);
}

CPartnerWaitPanel& CPairwellWizardBase::GetWaitPanel() {
  if (!m_waitPanel) m_waitPanel = new CPartnerWaitPanel(this);
  return *m_waitPanel;
}

// The loop is borrowed and must live until EndWait. All four buttons are disabled, Cancel too, but
// Escape or closing the window still arrives in reject and ends the wait.
void CPairwellWizardBase::BeginWait(QEventLoop* loop) {
  m_waitLoop = loop;
  if (CPairwellWizardPage* page = GetActivePage()) page->setEnabled(false);
  for (UI::CImageButton* b : {&m_back, &m_next, &m_finish, &m_cancel}) b->setEnabled(false);
  CPartnerWaitPanel& panel = GetWaitPanel();
  panel.adjustSize();
  // Centred in the page area, below the header band.
  const QRect page(0, CPairwellWizardPage::kHeaderHeight, CPairwellWizardPage::kPageWidth,
                   CPairwellWizardPage::kPageHeight - CPairwellWizardPage::kHeaderHeight);
  // Half the panel's size is taken off the centre: a panel 200 wide around a centre at 250 starts
  // at 150.
  panel.move(page.center().x() - panel.width() / 2, page.center().y() - panel.height() / 2);
  panel.show();
  panel.raise();
}

void CPairwellWizardBase::EndWait() {
  // Forgotten first, so that a later cancel does not call quit on a loop that is no longer there.
  m_waitLoop = nullptr;
  if (m_waitPanel) m_waitPanel->hide();
  if (CPairwellWizardPage* page = GetActivePage()) page->setEnabled(true);
  for (UI::CImageButton* b : {&m_back, &m_next, &m_finish, &m_cancel}) b->setEnabled(true);
}

void CPairwellWizardBase::reject() { EndAsCancel(); }

// Activates the first page immediately, whereas showEvent leaves that to the event loop.
void CPairwellWizardBase::InitWindow() {
  InitFrame();
  if (m_active < 0 && GetPageCount() > 0) SetActivePage(0);
}

void CPairwellWizardBase::InitFrame() {
  // InitWindow and each showEvent come through here; the guard keeps the step bar from being
  // created twice.
  if (m_windowInitialised) return;
  m_windowInitialised = true;
  // The step count is fixed now: pages added later add no step.
  m_stepBar.m_stepCount = GetPageCount();
  m_stepBar.m_currentStep = std::min(m_stepBar.m_currentStep, m_stepBar.m_stepCount);
  m_stepBar.Create(0x50000000, QPoint(0, 0), this);
  m_stepBar.show();
  Layout();
}

void CPairwellWizardBase::Layout() {
  const int bottom = height();
  // The row sits 10 above the lower edge: a height of 500 and a button 30 high give 460.
  const int y = bottom - m_back.height() - 10;
  m_back.move(10, y);
  m_cancel.move(width() - m_cancel.width() - 10, y);
  m_next.move(m_cancel.x() - m_next.width() - 10, y);
  // Finish lies exactly where Cancel does, so showing one calls for hiding the other through
  // ShowButton.
  m_finish.move(m_cancel.pos());
  m_stepBar.move(m_back.x() + m_back.width() + 20, y + (m_back.height() - m_stepBar.height()) / 2);
  for (UI::CImageButton* b : {&m_back, &m_next, &m_finish, &m_cancel}) b->raise();
}

void CPairwellWizardBase::OnPageActivated() {
  // A page added after InitFrame can have an index beyond the fixed count: with 5 steps, index 6
  // is shown as 5.
  m_stepBar.m_currentStep = std::min(m_active, m_stepBar.m_stepCount);
  if (m_stepBar.isVisible()) m_stepBar.update();
}

void CPairwellWizardBase::showEvent(QShowEvent* event) {
  // The first page becomes active once the window is on the screen: a page
  // that waits for the partner then shows that it waits, in a window that
  // already blocks the windows below it.
  InitFrame();
  if (m_active < 0)
    QTimer::singleShot(0, this, [this] {
      // Tested again because AddPage or InitWindow may have activated a page before the timer
      // fired.
      if (m_active < 0 && GetPageCount() > 0) SetActivePage(0);
    });
  QDialog::showEvent(event);
}

// Computes the grey that paintEvent draws at row y, so the fractions and the value 215 must match
// there. For a height of 500 the bands break at 100 and 300: y 200 gives 235, y 300 gives 215 and
// y 400 gives 235 again.
QColor CPairwellWizardBase::BackgroundColourAt(int y, int height) {
  const int top = static_cast<int>(height * 0.2);
  const int middle = static_cast<int>(height * 0.6);
  auto mix = [](double t) {
    const int v = static_cast<int>(255 - (255 - 215) * t + 0.5);
    return QColor(v, v, v);
  };
  if (y < top) return Qt::white;
  // The lower bound of 1 avoids a division by zero when the height is so small that the band has
  // no rows.
  if (y < middle) return mix(double(y - top) / std::max(1, middle - top));
  return mix(1.0 - double(y - middle) / std::max(1, height - middle));
}

void CPairwellWizardBase::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int h = height();
  const int top = static_cast<int>(h * 0.2);
  const int middle = static_cast<int>(h * 0.6);
  p.fillRect(0, 0, width(), top, Qt::white);
  // The gradient ends at the same rows as the filled band, so white runs into it without a visible
  // edge.
  QLinearGradient down(0, top, 0, middle);
  down.setColorAt(0, Qt::white);
  down.setColorAt(1, QColor(215, 215, 215));
  p.fillRect(0, top, width(), middle - top, down);
  QLinearGradient up(0, middle, 0, h);
  up.setColorAt(0, QColor(215, 215, 215));
  up.setColorAt(1, Qt::white);
  p.fillRect(0, middle, width(), h - middle, up);
}
