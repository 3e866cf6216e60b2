// The frame both configuration wizards share: caption and icon, the page
// area, four picture buttons under it (Back, Next, Finish, Cancel), the step
// bar, a painted background, the synchroniser context the pages need and the
// remote computer name the remote-computer page chooses. Runs modally; its
// result is 12325 when the user pressed Finish, 2 otherwise.
#pragma once

#include <QDialog>
#include <map>
#include <string>
#include <vector>

#include "CRefCountPtr.h"
#include "ImageButton.h"
#include "StepProgressControl.h"
#include "SynchronizerContext.h"

class CPairwellWizardPage;
class CPartnerWaitPanel;
class QEventLoop;

class CPairwellWizardBase : public QDialog {
  Q_OBJECT
 public:
  // The sheet's button ids.
  static constexpr int kIdBack = 12323;
  static constexpr int kIdNext = 12324;
  static constexpr int kIdFinish = 12325;
  static constexpr int kIdCancel = 2;
  static constexpr int kIdHelp = 9;
  static constexpr const char* kCaption = "Velmora Pairwell";

  explicit CPairwellWizardBase(const Sync::CSynchronizerContextPtr& context);
  ~CPairwellWizardBase() override;

  Sync::CSynchronizerContextPtr GetSynchronizerContext() const { return m_context; }
  std::string GetRemoteComputerName() const { return m_remoteComputerName; }
  void SetRemoteComputerName(const std::string& name) { m_remoteComputerName = name; }

  // Pages: the sheet shows one at a time in its page area.
  void AddPage(CPairwellWizardPage* page);
  int GetPageCount() const { return static_cast<int>(m_pages.size()); }
  CPairwellWizardPage* GetPage(int index) const;
  int GetPageIndex(const CPairwellWizardPage* page) const;
  CPairwellWizardPage* GetActivePage() const { return GetPage(m_active); }
  int GetActiveIndex() const { return m_active; }
  // The first page of that class, null when none.
  template <class Page>
  Page* FindPage() const {
    for (CPairwellWizardPage* p : m_pages)
      if (Page* page = dynamic_cast<Page*>(p)) return page;
    return nullptr;
  }
  // Leaves the current page (unless it refuses) and activates the other.
  bool SetActivePage(int index);
  bool SetActivePage(CPairwellWizardPage* page) { return SetActivePage(GetPageIndex(page)); }

  // The navigation buttons by id.
  UI::CImageButton* GetButton(int id) const;
  void ShowButton(int id, bool show);
  bool IsButtonShown(int id) const;
  // What a click on the button does.
  void PressButton(int id);
  // Ends the modal run as Cancel does (a page that cannot go on).
  void EndAsCancel();

  UI::CStepProgressControl& GetStepBar() { return m_stepBar; }
  int GetStepCount() const { return m_stepBar.m_stepCount; }
  int GetCurrentStep() const { return m_stepBar.m_currentStep; }

  // Window initialisation: icon, step bar, buttons, layout (once), then the
  // first page. Showing the window does the same, the first page right
  // after the window is up (tests may call it earlier).
  void InitWindow();
  bool IsWindowInitialised() const { return m_windowInitialised; }

  // The background's colour at a height (white, then to grey, back to white).
  static QColor BackgroundColourAt(int y, int height);

  // The wait for the partner (CPartnerWait): the panel over the page, the
  // page and the buttons disabled meanwhile. Closing the wizard ends the
  // wait's loop first.
  CPartnerWaitPanel& GetWaitPanel();
  bool IsWaiting() const { return m_waitLoop != nullptr; }
  void BeginWait(QEventLoop* loop);
  void EndWait();

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void reject() override;

 private:
  void InitFrame();
  void OnPageActivated();
  void Layout();

  Sync::CSynchronizerContextPtr m_context;
  UI::CImageButton m_cancel;
  UI::CImageButton m_back;
  UI::CImageButton m_next;
  UI::CImageButton m_finish;
  UI::CStepProgressControl m_stepBar;
  std::string m_remoteComputerName;
  std::vector<CPairwellWizardPage*> m_pages;
  int m_active = -1;
  bool m_windowInitialised = false;
  CPartnerWaitPanel* m_waitPanel = nullptr;
  QEventLoop* m_waitLoop = nullptr;
};
