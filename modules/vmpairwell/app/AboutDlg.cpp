/*
 * Builds the about box in two stages. The constructor creates the controls, and the first exec()
 * runs OnInitDialog, which loads texts and images and places everything by pixel. The pictures are
 * not widgets: paintEvent draws them on white, using the hidden m_frame only as a record of where
 * the smaller one goes.
 */
#include "AboutDlg.h"

#include <QLabel>
#include <QPainter>

#include "CFileVersionInfo.h"
#include "ImageButton.h"
#include "VmFsPathT.h"
#include "VmHelpers.h"
#include "VmHyperLink.h"
#include "winsys.h"

namespace {
void SetTextColour(QWidget* w, COLORREF c) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, UI::ToQColor(c));
  w->setPalette(pal);
}
}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent), m_modulePath(Platform::ModuleFileName()) {
  setWindowTitle("About Velmora Pairwell");
  QFont f = font();
  f.setPixelSize(12);
  setFont(f);
  m_title = new QLabel("Velmora Pairwell", this);
  m_version = new QLabel(this);
  m_maker = new QLabel("\xC2\xA9 Velmora. All rights reserved.", this);
  m_frame = new QLabel(this);
  m_frame->hide();
  m_manual = new VmHyperLink("User's Manual", this);
  m_website = new VmHyperLink("Program's Website", this);
  m_makerLink = new VmHyperLink("www.velmora.example", this);
  m_close = new UI::CImageButton(258, 258, 258, this);
  UI::SetDlgCtrlID(m_close, IDOK);
  connect(m_close, &QPushButton::clicked, this, &QDialog::accept);
}

std::string CAboutDlg::VersionText(const std::string& modulePath) {
  CFileVersionInfo info;
  info.Create(modulePath);
  std::string version;
  info.GetFileVersionString(version);
  return FormatStr(Platform::LoadResString(127).c_str(), version.c_str());
}

void CAboutDlg::OnInitDialog() {
  // Set before the work, so a failed setup is reported once and not tried again; the dialog still
  // opens with what was done by then.
  m_initialised = true;
  try {
    QFont titleFont = font();
    titleFont.setPixelSize(16);
    m_title->setFont(titleFont);
    m_title->adjustSize();
    SetTextColour(m_version, RGB(110, 110, 110));
    SetTextColour(m_maker, RGB(110, 110, 110));
    for (VmHyperLink* link : {m_manual, m_website, m_makerLink}) {
      link->SubclassWindow();
      link->SetColours(RGB(110, 110, 110), RGB(110, 110, 110), RGB(0, 0, 0));
    }
    m_website->SetURL(Platform::LoadResString(296));
    m_makerLink->SetURL(Platform::LoadResString(295));
    m_manual->SetURL(Platform::LoadResString(294));

    m_version->setText(QString::fromStdString(VersionText(m_modulePath)));
    m_version->adjustSize();
    m_maker->adjustSize();

    m_picture.LoadFromResource(259);
    m_frame->resize(m_picture.GetWidth(), m_picture.GetHeight());
    m_background.LoadFromResource(257);
    // The size must be fixed before the placing below, which reads width() and height().
    if (!m_background.IsEmpty()) setFixedSize(m_background.GetWidth(), m_background.GetHeight());

    m_title->move(180, 60);
    // QRect::bottom() is the last row inside the rectangle, so the first + 1 reaches the edge and
    // the second is the gap. A title 20 high at y 60 has bottom() 79, which puts the version at
    // 81.
    m_version->move(180, m_title->geometry().bottom() + 1 + 1);
    m_manual->move(181, m_version->geometry().bottom() + 1 + 12);
    m_website->move(181, m_manual->geometry().bottom() + 1 + 3);
    m_frame->move(25, height() - 20 - m_frame->height());
    // The picture starts at x 25, so this leaves 10 pixels to its right.
    int x = 35 + m_picture.GetWidth();
    m_maker->move(x, m_frame->geometry().bottom() + 1 - 3 - m_maker->height());
    m_makerLink->move(x, m_maker->y() - 5 - m_makerLink->height());
    m_close->move(width() - 12 - m_close->width(), 12);
  } catch (...) {
    MessageBoxA(nullptr, Platform::LoadResString(129).c_str(), "Velmora Pairwell", MB_ICONERROR);
  }
}

int CAboutDlg::exec() {
  if (!m_initialised) OnInitDialog();
  return QDialog::exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

void CAboutDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  m_background.Draw(p, 0, 0);
  m_picture.Draw(p, m_frame->x(), m_frame->y());
}
