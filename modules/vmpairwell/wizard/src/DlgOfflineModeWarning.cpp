/*
 * Tells the user that the remote host does not respond, naming the host when one was given. The
 * constructor sizes the dialog around the wrapped text, and the first exec adds the icon and the
 * link's address through OnInitDialog. It is a plain notice, so exec returns IDOK however it is
 * closed.
 */
#include "DlgOfflineModeWarning.h"

#include <algorithm>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "UiTypes.h"
#include "VmHelpers.h"
#include "VmHyperLink.h"
#include "winsys.h"

const char CDlgOfflineModeWarning::kText[] =
    "Remote host is not responding. Make sure it is online and Velmora Pairwell is running.";

// A host of nothing but white space gives the general text without a name. A shortened name, its
// three dots included, is exactly kMaxHostShown bytes long.
std::string CDlgOfflineModeWarning::TextFor(const std::string& host) {
  std::string name = TrimStr(host);
  if (name.empty()) return kText;
  // The name as the user typed it may be long: the notice stays readable.
  if (name.size() > kMaxHostShown) name = name.substr(0, kMaxHostShown - 3) + "...";
  return "Remote host " + name + " is not responding. Make sure it is online and Velmora Pairwell is running.";
}

// Without a parent the active window is used, so the notice belongs to the window the user is
// working in.
CDlgOfflineModeWarning::CDlgOfflineModeWarning(const std::string& host, QWidget* parent)
    : QDialog(parent ? parent : QApplication::activeWindow()) {
  setWindowTitle("Velmora Pairwell");
  m_icon = new QLabel(this);
  UI::SetDlgCtrlID(m_icon, 1103);
  m_icon->setGeometry(12, 12, 32, 32);
  m_text = new QLabel(QString::fromStdString(TextFor(host)), this);
  UI::SetDlgCtrlID(m_text, 1127);
  // Wrapping must be on before the height is asked for, since a label that does not wrap reports
  // no height for a width.
  m_text->setWordWrap(true);
  // A long name takes more lines: the rest moves down with the text.
  const int textHeight = std::max(34, m_text->heightForWidth(335));
  m_text->setGeometry(56, 10, 335, textHeight);
  // Text of the minimum height 34 puts the link at 52 and makes the dialog 84 high; text 51 high
  // gives 69 and 101.
  const int below = 10 + textHeight + 8;
  m_link = new VmHyperLink("Learn more...", this);
  UI::SetDlgCtrlID(m_link, 1116);
  m_link->move(56, below);
  auto* ok = new QPushButton("OK", this);
  ok->setGeometry(405 - 87, below - 2, 75, 24);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  setFixedSize(405, below + 32);
}

void CDlgOfflineModeWarning::OnInitDialog() {
  m_initialised = true;
  m_icon->setPixmap(style()->standardIcon(kIcon).pixmap(32, 32));
  m_link->SubclassWindow();
  m_link->SetURL(Platform::LoadResString(187), std::string());
}

int CDlgOfflineModeWarning::exec() {
  if (!m_initialised) OnInitDialog();
  QDialog::exec();
  return IDOK;
}
