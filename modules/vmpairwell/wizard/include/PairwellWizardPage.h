// The common base of the wizard pages: a fixed-size page in the sheet with
// the header band at its top, the page events the sheet drives (first
// initialisation, activation, leaving, Next, Back, Finish) and the reporting
// of exceptions at the page's border.
#pragma once

#include <QWidget>
#include <exception>
#include <string>

#include "SyncWizardHeaderDrawer.h"
#include "UiTypes.h"

class CPairwellWizardBase;

class CPairwellWizardPage : public QWidget {
  Q_OBJECT
 public:
  // The page area every page has (dialog units turned into pixels once).
  static constexpr int kPageWidth = 640;
  static constexpr int kPageHeight = 500;
  // The header band's place (static 1066 of every page).
  static constexpr int kHeaderHeight = 110;
  // Left and right margin of the page's controls.
  static constexpr int kMargin = 20;
  // What Next or Back answers to keep the current page.
  static constexpr long kStay = -1;

  CPairwellWizardPage(CPairwellWizardBase* wizard, UINT dialogId, const std::string& caption, UINT headerLeft,
                      UINT headerRight, UINT headerIcon = 0);
  ~CPairwellWizardPage() override;

  UINT GetDialogId() const { return m_dialogId; }
  const std::string& GetCaption() const { return m_caption; }
  CPairwellWizardBase* GetWizard() const { return m_wizard; }
  UI::CSyncWizardHeaderDrawer& GetHeader() { return m_header; }
  // The rectangle of the header band's place, in page coordinates.
  UI::WRect GetHeaderRect() const;
  bool IsInitialised() const { return m_initialised; }

  // Runs OnInitDialog once, before the first activation.
  void EnsureInitialised();
  virtual BOOL OnInitDialog();
  virtual BOOL OnSetActive() { return TRUE; }
  virtual BOOL OnKillActive() { return TRUE; }
  // 0: go on to the next page; kStay: keep this page.
  virtual long OnWizardNext() { return 0; }
  virtual long OnWizardBack() { return 0; }
  // TRUE: the sheet may finish.
  virtual BOOL OnWizardFinish() { return TRUE; }

  // The border of every handler: the program's own exceptions in their error
  // box (flags 0x50010), anything else as "Unhandled Exception!".
  static void ReportException(std::exception_ptr error);

 protected:
  void paintEvent(QPaintEvent* event) override;
  // Background parts drawn after the dialog background, before the header.
  virtual void OnEraseBackground(QPainter&) {}
  // Drawn after the header band.
  virtual void OnPaint(QPainter&) {}

  // A page with a longer title takes a taller header band.
  void SetHeaderHeight(int height) { m_headerHeight = height; }

  CPairwellWizardBase* m_wizard;

 private:
  int m_headerHeight = kHeaderHeight;
  UINT m_dialogId;
  std::string m_caption;
  UI::CSyncWizardHeaderDrawer m_header;
  bool m_initialised = false;
};
