// The content of the pop-up shown while a synchronisation runs: the program's
// picture, a title and a message over the background picture, and a close
// button that closes the whole pop-up.
#pragma once

#include <QFont>
#include <QWidget>
#include <string>

#include "ImageEx.h"

class QLabel;
namespace UI {
class CImageButton;
}

class CDlgPopupSynchroNotification : public QWidget {
  Q_OBJECT
 public:
  enum { IDD = 235 };
  explicit CDlgPopupSynchroNotification(QWidget* parent = nullptr);

  void OnInitDialog();
  void SetTexts(const std::string& title, const std::string& message);
  // Close button 1003: closes the window that holds the dialog.
  void OnClose();

  QLabel* Title() const { return m_title; }
  QLabel* Message() const { return m_message; }
  UI::CImageButton* CloseButton() const { return m_close; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  CImageEx m_background;  // 239
  CImageEx m_picture;     // 242
  UI::CImageButton* m_close = nullptr;
  QLabel* m_message = nullptr;  // 1087
  QLabel* m_title = nullptr;    // 1086
  QFont m_font;
};
