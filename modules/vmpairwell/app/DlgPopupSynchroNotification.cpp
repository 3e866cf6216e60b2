/*
 * Shows a small white notification card with a picture, a title, a message and a close button. The
 * constructor lays it out once from the sizes of its bitmaps, and SetTexts later changes only the
 * wording.
 */
#include "DlgPopupSynchroNotification.h"

#include <QLabel>
#include <QPainter>

#include "ImageButton.h"
#include "UiTypes.h"

CDlgPopupSynchroNotification::CDlgPopupSynchroNotification(QWidget* parent) : QWidget(parent) {
  m_title = new QLabel(this);
  m_message = new QLabel(this);
  m_message->setWordWrap(true);
  m_close = new UI::CImageButton(240, 240, 240, this);
  UI::SetDlgCtrlID(m_close, 1003);
  connect(m_close, &QPushButton::clicked, this, &CDlgPopupSynchroNotification::OnClose);
  OnInitDialog();
}

void CDlgPopupSynchroNotification::OnInitDialog() {
  m_background.LoadFromResource(239);
  m_picture.LoadFromResource(242);
  // An empty background leaves the widget's size alone, and the message and the close button are
  // then placed by that size.
  if (!m_background.IsEmpty()) setFixedSize(m_background.GetWidth(), m_background.GetHeight());
  m_font = m_title->font();
  m_font.setPixelSize(16);
  m_title->setFont(m_font);
  QFont messageFont = m_font;
  messageFont.setPixelSize(12);
  m_message->setFont(messageFont);
  QPalette pal = m_message->palette();
  pal.setColor(QPalette::WindowText, QColor(100, 100, 100));
  m_message->setPalette(pal);
  // The picture is painted 15 pixels in, so this leaves 15 more after it: a picture 40 wide puts
  // the texts at 70.
  int x = m_picture.GetWidth() + 30;
  m_title->move(x, 5);
  m_message->setGeometry(x, 30, width() - x - 10, height() - 35);
  m_close->move(width() - 5 - m_close->width(), 5);
}

void CDlgPopupSynchroNotification::SetTexts(const std::string& title, const std::string& message) {
  m_title->setText(QString::fromStdString(title));
  m_title->adjustSize();
  m_message->setText(QString::fromStdString(message));
  m_message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void CDlgPopupSynchroNotification::OnClose() {
  // Closes the whole top-level window, which is this widget itself when it has no parent.
  if (QWidget* w = window()) w->close();
}

void CDlgPopupSynchroNotification::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  m_background.Draw(p, 0, 0);
  m_picture.Draw(p, 15, 5);
}
