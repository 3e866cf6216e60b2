#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QStyle>

#include "DlgOfflineModeWarning.h"
#include "DlgPopupSynchroNotification.h"
#include "ImageButton.h"
#include "NotificationFieldCtrl.h"
#include "NotificationWindow.h"
#include "VmHyperLink.h"
#include "winsys.h"

TEST(NotificationWindow, ShowsTitleAndMessageAndClosesAfterThreeSecondsOfTheClock) {
  Platform::SetClock(std::chrono::system_clock::now());
  QPointer<CNotificationWindow> w = new CNotificationWindow;
  ASSERT_TRUE(w->Show(nullptr, "Pairwell", "Synchronizing Outlook items with computer OFFICE"));
  EXPECT_EQ("Pairwell", w->GetDialog()->Title()->text().toStdString());
  EXPECT_EQ("Synchronizing Outlook items with computer OFFICE", w->GetDialog()->Message()->text().toStdString());
  EXPECT_EQ(QSize(320, 90), w->GetDialogSize());
  EXPECT_EQ(w->size(), w->GetDialogSize());
  // Rounded corners: the corner pixel and the first row and column are cut.
  EXPECT_FALSE(w->mask().contains(QPoint(0, 0)));
  EXPECT_FALSE(w->mask().contains(QPoint(50, 0)));
  EXPECT_TRUE(w->mask().contains(QPoint(50, 45)));

  Platform::AdvanceClock(std::chrono::milliseconds(2999));
  EXPECT_TRUE(w->OnTick());
  EXPECT_TRUE(w->isVisible());
  EXPECT_GT(w->windowOpacity(), 0.0);
  Platform::AdvanceClock(std::chrono::milliseconds(1));
  EXPECT_FALSE(w->OnTick());
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(w.isNull());  // it owned itself
  Platform::ResetClock();
}

TEST(NotificationWindow, CloseButtonClosesTheWholePopup) {
  QPointer<CNotificationWindow> w = new CNotificationWindow;
  ASSERT_TRUE(w->Show(nullptr, "Pairwell", "text"));
  w->GetDialog()->CloseButton()->click();
  EXPECT_TRUE(w->IsClosed());
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(w.isNull());
}

TEST(NotificationField, CreatesAsControl5000AndWrapsInsideTheBox) {
  QWidget parent;
  parent.resize(400, 200);
  UI::CNotificationFieldCtrl field;
  ASSERT_EQ(1, field.Create(QRect(10, 10, 200, 60), &parent));
  EXPECT_EQ(5000, UI::GetDlgCtrlID(&field));
  EXPECT_EQ(QRect(7, 7, 186, 46), UI::CNotificationFieldCtrl::TextRect(field.rect()));
  EXPECT_EQ(RGB(255, 51, 51), field.m_colour);
  // A long text wraps: painted red pixels appear on a lower line inside the box.
  field.m_text = "The currently installed versions of the program are not compatible with each other.";
  QImage img = field.grab().toImage();
  bool redOnSecondLine = false;
  for (int y = 24; y < 46 && !redOnSecondLine; ++y)
    for (int x = 8; x < 190; ++x) {
      QColor c = img.pixelColor(x, y);
      if (c.red() > 200 && c.green() < 150) redOnSecondLine = true;
    }
  EXPECT_TRUE(redOnSecondLine);
  // Nothing drawn outside 7 pixels from the edge except the border.
  for (int y = 2; y < 6; ++y) EXPECT_EQ(QColor(Qt::white), img.pixelColor(100, y));
}

// The notice names the computer that was asked, warns, and sits on the
// window the user acted in.
TEST(OfflineNotice, NamesTheComputerWarnsAndSitsOnItsWindow) {
  QWidget window;
  window.setGeometry(300, 200, 640, 480);
  window.show();
  const struct {
    const char* host;
    std::string text;
  } cases[] = {
      {"OFFICE-PC", "Remote host OFFICE-PC is not responding. Make sure it is online and Velmora Pairwell is running."},
      {"  192.168.0.12 ",
       "Remote host 192.168.0.12 is not responding. Make sure it is online and Velmora Pairwell is running."},
      {"", "Remote host is not responding. Make sure it is online and Velmora Pairwell is running."},
      {nullptr, "Remote host " + std::string(61, 'n') + "... is not responding. Make sure it is online and Velmora "
                "Pairwell is running."},
  };
  for (const auto& c : cases) {
    const std::string host = c.host ? c.host : std::string(200, 'n');
    CDlgOfflineModeWarning dlg(host, &window);
    dlg.OnInitDialog();
    EXPECT_EQ(c.text, dlg.Text()->text().toStdString()) << host;
    EXPECT_EQ(&window, dlg.parentWidget());
    // The whole text fits above the link and the button.
    EXPECT_LE(dlg.Text()->heightForWidth(dlg.Text()->width()), dlg.Text()->height()) << host;
    EXPECT_LE(dlg.Text()->geometry().bottom(), dlg.Link()->y()) << host;
    EXPECT_LE(dlg.Link()->geometry().bottom(), dlg.height()) << host;
  }
  CDlgOfflineModeWarning dlg("OFFICE-PC", &window);
  dlg.OnInitDialog();
  const QImage warning = dlg.style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32).toImage();
  EXPECT_EQ(warning, dlg.Icon()->pixmap().toImage());
  EXPECT_NE(dlg.style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32).toImage(), warning);
  // Shown, it is centred on its window (within the frame's few pixels), not
  // on the screen.
  dlg.show();
  QApplication::processEvents();
  const QPoint screenCentre = window.screen()->geometry().center();
  ASSERT_GT((window.frameGeometry().center() - screenCentre).manhattanLength(), 200);
  EXPECT_LE((dlg.frameGeometry().center() - window.frameGeometry().center()).manhattanLength(), 30)
      << dlg.frameGeometry().center().x() << "," << dlg.frameGeometry().center().y();
  dlg.close();

  // Without a window given, the notice goes on the active one.
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  CDlgOfflineModeWarning onActive;
  EXPECT_EQ(&window, onActive.parentWidget());
}
