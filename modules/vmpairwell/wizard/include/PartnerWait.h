// A request to the partner computer made from a wizard page. The request runs
// on a thread of its own while the wizard keeps drawing; over the page a
// panel says what the wizard waits for and offers Cancel. The thread holds
// everything it uses (values and counted pointers), so cancelling only stops
// the waiting: the request runs out by itself within its own time limits and
// its result is dropped. Threads are never killed.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ImageButton.h"

class CPairwellWizardBase;

// Thrown by CPartnerWait::Run when the user cancelled the wait or the
// wizard was closed meanwhile. Pages treat it as "stay where you are": it
// is never reported to the user.
class CPartnerWaitCancelled {};

// The panel shown over the page while a request runs: the text, the
// program's transfer animation and Cancel.
class CPartnerWaitPanel : public QFrame {
  Q_OBJECT
 public:
  explicit CPartnerWaitPanel(QWidget* parent);
  void SetText(const QString& text);
  QLabel& GetText() { return m_text; }
  UI::CImageButton& GetCancelButton() { return m_cancel; }

 signals:
  void cancelled();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void NextFrame();

  QLabel m_text;
  QLabel m_animation;
  QTimer m_timer;
  std::vector<QPixmap> m_frames;
  size_t m_frame = 0;
  UI::CImageButton m_cancel;
};

class CPartnerWait {
 public:
  // Runs work on a thread of its own and waits for it with the panel shown
  // and the wizard's page and buttons disabled. An exception of work is
  // rethrown here. Throws CPartnerWaitCancelled when the wait was cancelled,
  // the wizard closed or the program asked to quit.
  static void Run(CPairwellWizardBase& wizard, const QString& text, std::function<void()> work);
  // The same for work with a result.
  template <class R>
  static R Ask(CPairwellWizardBase& wizard, const QString& text, std::function<R()> work) {
    auto result = std::make_shared<R>();
    Run(wizard, text, [result, work = std::move(work)] { *result = work(); });
    return *result;
  }

  // The panel's texts.
  static QString AnswerText(const std::string& host);
  static QString ProfilesText(const std::string& host);
  static QString FoldersText(const std::string& host);
};
