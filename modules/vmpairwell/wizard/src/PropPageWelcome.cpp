/*
 * Opens the wizard with one question, whether the program is already installed on another
 * computer, and lets the answer choose the path. Yes goes to the page at index 1, while No adds
 * the next-steps page to the wizard and shows it. That page is a member of this one, which is why
 * the destructor has to detach it. OnInitDialog lays out the controls from their own sizes, and
 * OnPaint draws the picture at the place worked out there.
 */
#include "PropPageWelcome.h"

#include <QPainter>

#include "PairwellWizardBase.h"
#include "UiResources.h"
#include "winsys.h"

namespace {
// Places of the dialog resource: the picture, the question, the two answers
// and their descriptions under them.
constexpr int kPictureTop = 135;
constexpr int kQuestionTop = 226;
constexpr int kQuestionHeight = 22;
constexpr int kButtonsTop = 252;
constexpr int kPanelsTop = 322;
}  // namespace

const char CPropPageWelcome::kQuestion[] =
    "Have you already installed the program on another computer of the network?";

CPropPageWelcome::CPropPageWelcome(CPairwellWizardBase* wizard)
    : CPairwellWizardPage(wizard, IDD, "Welcome", 213, 209),
      m_yes(244, 247, 167, this),
      m_no(244, 247, 167, this),
      m_yesPanel(214, this),
      m_noPanel(215, this),
      m_link(QStringLiteral("Learn more..."), this),
      m_question(QString::fromUtf8(kQuestion), this),
      m_nextSteps(wizard) {
  // Loaded this early because OnInitDialog needs its width and height to centre it.
  m_picture.LoadFromResource(222, "PNG");
  UI::SetDlgCtrlID(&m_yes, 1003);
  UI::SetDlgCtrlID(&m_no, 1004);
  UI::SetDlgCtrlID(&m_yesPanel, 1063);
  UI::SetDlgCtrlID(&m_noPanel, 1064);
  UI::SetDlgCtrlID(&m_link, 1083);
  m_yes.setText(QStringLiteral("Yes, I have"));
  m_no.setText(QStringLiteral("No, this is the first installation"));
  QFont bold = m_question.font();
  bold.setBold(true);
  m_question.setFont(bold);
  m_question.setAlignment(Qt::AlignCenter);
  m_question.setWordWrap(true);
  connect(&m_yes, &QPushButton::clicked, this, &CPropPageWelcome::OnYesClicked);
  connect(&m_no, &QPushButton::clicked, this, &CPropPageWelcome::OnNoClicked);
}

// A Qt parent deletes its children, which must not happen to a page that is a member and not a
// heap object of its own.
CPropPageWelcome::~CPropPageWelcome() {
  // The next-steps page may sit in the sheet; it goes with this page.
  m_nextSteps.setParent(nullptr);
}

BOOL CPropPageWelcome::OnInitDialog() {
  m_yes.SubclassWindow();
  m_no.SubclassWindow();
  m_yes.SetImage(UI::LoadProgramBitmap(159));
  m_no.SetImage(UI::LoadProgramBitmap(158));
  m_yesPanel.SubclassWindow();
  m_noPanel.SubclassWindow();
  m_yesPanel.SetText(Platform::LoadResString(102));
  m_noPanel.SetText(Platform::LoadResString(103));
  GetHeader().Setup(Platform::LoadResString(116), GetHeaderRect());
  m_link.SubclassWindow();
  m_link.SetURL(Platform::LoadResString(160), "");
  m_link.SetColours(RGB(0, 0, 0), RGB(0, 0, 0), RGB(0, 0, 0));

  // The panels stand 5 to each side of the middle. With a page width of 600 and panels 280 wide,
  // the left one starts at 15 and the right one at 305, which leaves a gap of 10.
  const int w = width();
  m_picturePlace = QRect(w / 2 - m_picture.GetWidth() / 2, kPictureTop - 15, m_picture.GetWidth(), m_picture.GetHeight());
  m_question.setGeometry(20, kQuestionTop, w - 40, kQuestionHeight);
  // Each answer stands centred over the panel that describes it.
  m_yesPanel.move(w / 2 - m_yesPanel.width() - 5, kPanelsTop);
  m_noPanel.move(w / 2 + 5, kPanelsTop);
  // Reads the panel's position, so the panels have to be moved before the answers.
  m_yes.move(m_yesPanel.x() + (m_yesPanel.width() - m_yes.width()) / 2, kButtonsTop);
  m_no.move(m_noPanel.x() + (m_noPanel.width() - m_no.width()) / 2, kButtonsTop);
  m_link.move(20, height() - m_link.height() - 2);
  return TRUE;
}

BOOL CPropPageWelcome::OnSetActive() {
  m_wizard->ShowButton(CPairwellWizardBase::kIdBack, false);
  // Next stays hidden because the two answer buttons are what leads on from here.
  m_wizard->ShowButton(CPairwellWizardBase::kIdNext, false);
  m_wizard->ShowButton(CPairwellWizardBase::kIdFinish, false);
  m_wizard->ShowButton(CPairwellWizardBase::kIdCancel, true);
  return TRUE;
}

void CPropPageWelcome::OnYesClicked() { m_wizard->SetActivePage(1); }

void CPropPageWelcome::OnNoClicked() {
  // The page has to be in the wizard before it can be made the active one.
  m_wizard->AddPage(&m_nextSteps);
  m_wizard->SetActivePage(&m_nextSteps);
}

void CPropPageWelcome::OnPaint(QPainter& p) { m_picture.Draw(p, m_picturePlace.left(), m_picturePlace.top()); }
