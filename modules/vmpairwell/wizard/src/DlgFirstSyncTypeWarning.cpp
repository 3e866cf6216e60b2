/*
 * Asks the user to confirm keeping the data of both computers and returns IDOK or IDCANCEL. The
 * constructor lays out the sentence from separate labels, because one part is bold and one is a
 * link. The first exec runs OnInitDialog, which applies the bold font, closes the gap after it and
 * loads the link and picture.
 */
#include "DlgFirstSyncTypeWarning.h"

#include <QLabel>
#include <QPainter>

#include "DialogBackground.h"
#include "ImageButton.h"
#include "UiTypes.h"
#include "VmHyperLink.h"
#include "winsys.h"

CDlgFirstSyncTypeWarning::CDlgFirstSyncTypeWarning() : QDialog(nullptr) {
  setWindowTitle("Velmora Pairwell");
  setFixedSize(540, 118);
  QFont f = font();
  // Set before the labels exist, so that their sizes are measured in this font.
  f.setPixelSize(12);
  setFont(f);
  // adjustSize has to run before the label is returned, because the next piece is placed by its
  // right edge.
  auto piece = [this](const char* text, int id, int x, int y) {
    auto* l = new QLabel(text, this);
    UI::SetDlgCtrlID(l, id);
    l->move(x, y);
    l->adjustSize();
    return l;
  };
  QLabel* first = piece("Warning! Before you decide to ", 1119, 50, 14);
  m_bold = piece("Keep data from both PCs ", 1120, first->geometry().right() + 1, 14);
  // The x of 0 is provisional; OnInitDialog places this label once the bold width is known.
  QLabel* sure = piece("make sure", 1123, 0, 14);
  piece("it will not cause duplicates. Please read carefully the article on how to", 1121, 50, 32);
  QLabel* protect = piece("protect against duplicates:", 1122, 50, 50);
  m_link = new VmHyperLink("Read the article", this);
  m_link->move(protect->geometry().right() + 5, 50);
  UI::SetDlgCtrlID(m_link, 1118);
  (void)sure;
  auto* ok = new UI::CImageButton(262, 260, 261, this);
  ok->setText("OK");
  ok->move(width() - 180, 80);
  auto* cancel = new UI::CImageButton(262, 260, 261, this);
  cancel->setText("Cancel");
  cancel->move(width() - 92, 80);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CDlgFirstSyncTypeWarning::OnInitDialog() {
  m_initialised = true;
  QFont bold = m_bold->font();
  bold.setBold(true);
  m_bold->setFont(bold);
  // Bold text is wider, so the label is resized before its neighbour is moved. right() is the last
  // pixel inside: a label at 220, 150 wide, ends at 369 and the next starts at 370.
  m_bold->adjustSize();
  for (QLabel* l : findChildren<QLabel*>())
    if (UI::GetDlgCtrlID(l) == 1123) l->move(m_bold->geometry().right() + 1, m_bold->y());
  m_link->SubclassWindow();
  m_link->SetURL(Platform::LoadResString(131), std::string());
  m_picture.LoadFromResource(301);
}

// Closing the dialog without a button counts as a rejection and gives IDCANCEL.
int CDlgFirstSyncTypeWarning::exec() {
  if (!m_initialised) OnInitDialog();
  return QDialog::exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

void CDlgFirstSyncTypeWarning::paintEvent(QPaintEvent*) {
  QPainter p(this);
  UI::DrawDialogBackground(p, rect());
  // Drawn after the background, which would otherwise cover it.
  m_picture.Draw(p, 14, 14);
}
