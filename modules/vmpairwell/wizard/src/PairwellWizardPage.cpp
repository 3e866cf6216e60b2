/*
 * Gives the wizard's pages their common behaviour. A page starts as a hidden widget of fixed size,
 * and its setup runs once, when EnsureInitialised is first called. Painting goes from the white
 * fill through OnEraseBackground and the header to OnPaint, so a page's own foreground lies on
 * top.
 */
#include "PairwellWizardPage.h"

#include <QPainter>

#include "PairwellWizardBase.h"
#include "PartnerWait.h"
#include "VmException.h"
#include "winsys.h"

CPairwellWizardPage::CPairwellWizardPage(CPairwellWizardBase* wizard, UINT dialogId, const std::string& caption,
                                         UINT headerLeft, UINT headerRight, UINT headerIcon)
    : QWidget(nullptr),
      m_wizard(wizard),
      m_dialogId(dialogId),
      m_caption(caption),
      m_header(headerLeft, headerRight, headerIcon) {
  setFixedSize(kPageWidth, kPageHeight);
  setWindowTitle(QString::fromStdString(caption));
  hide();
}

CPairwellWizardPage::~CPairwellWizardPage() = default;

UI::WRect CPairwellWizardPage::GetHeaderRect() const { return UI::WRect{0, 0, kPageWidth, m_headerHeight}; }

void CPairwellWizardPage::EnsureInitialised() {
  if (m_initialised) return;
  // Set before the call, so setup is not run again if OnInitDialog throws or leads back here.
  m_initialised = true;
  OnInitDialog();
}

BOOL CPairwellWizardPage::OnInitDialog() { return TRUE; }

void CPairwellWizardPage::ReportException(std::exception_ptr error) {
  try {
    // Rethrowing brings back the error's real type, which the handlers below sort by.
    std::rethrow_exception(error);
  } catch (const CPartnerWaitCancelled&) {
    // The user stopped waiting for the partner: nothing to report.
  } catch (const Error::VmException& e) {
    e.ShowMessageBox(MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
  } catch (...) {
    MessageBoxA(nullptr, Platform::LoadResString(129).c_str(), "", MB_OK);
  }
}

void CPairwellWizardPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The dialog background of the wizard look: plain white pages.
  p.fillRect(rect(), Qt::white);
  OnEraseBackground(p);
  m_header.Draw(p);
  OnPaint(p);
}
