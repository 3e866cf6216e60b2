// The main window's menus and keys: the system menu (with the program's own
// close entry while minimise-to-tray is on), the tray icon's menu, the close
// button and the keys the window ignores.
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>

#include "CLogFile.h"
#include "DlgPairwell.h"
#include "WindowMessage.h"
#include "winsys.h"

namespace {

std::string Str(UINT id) { return Platform::LoadResString(id); }

}  // namespace

void CDlgPairwell::keyPressEvent(QKeyEvent* event) {
  // Neither Enter nor Escape ends the window.
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CDlgPairwell::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (!m_destroyed) OnClose();
}

void CDlgPairwell::contextMenuEvent(QContextMenuEvent* event) {
  // A right click anywhere on the window that no control takes, the
  // toolbar band across its top included, opens the window's system menu.
  ShowSystemMenu(event->globalPos());
}

void CDlgPairwell::FillSystemMenu(QMenu& menu) const {
  menu.clear();
  for (const SystemMenuItem& item : m_systemMenu) {
    if (item.id == 0) {
      menu.addSeparator();
      continue;
    }
    QString text = QString::fromStdString(item.text);
    QString shortcut;
    int tab = text.indexOf('\t');
    if (tab >= 0) {
      shortcut = text.mid(tab + 1);
      text = text.left(tab);
    }
    QAction* a = menu.addAction(text);
    if (!shortcut.isEmpty()) a->setShortcut(QKeySequence(shortcut));
    a->setData(item.id);
  }
}

void CDlgPairwell::ShowSystemMenu(const QPoint& globalPos) {
  QMenu menu(this);
  FillSystemMenu(menu);
  QAction* chosen = menu.exec(globalPos);
  if (chosen) OnSysCommand(chosen->data().toUInt());
}

std::vector<CTrayIcon::MenuEntry> CDlgPairwell::GetTrayWindowEntries() const {
  // The system menu's hide entry, while there is a window to hide; closing
  // the program is the tray's own Exit.
  std::vector<CTrayIcon::MenuEntry> entries;
  if (!isVisible() || !Settings()->GetMinimizeToTray()) return entries;
  for (const SystemMenuItem& item : m_systemMenu)
    if (item.id == SC_CLOSE) entries.push_back({SC_CLOSE, QString::fromStdString(item.text).section('\t', 0, 0)});
  return entries;
}

void CDlgPairwell::OnTrayMenuCommand(UINT id) {
  if (id == SC_CLOSE || id == ID_CLOSE_PROGRAM)
    OnSysCommand(id);
  else if (id)
    OnCmdMsg(id, 0);
}

void CDlgPairwell::PostQuitMessage(int code) {
  QCoreApplication::exit(code);
}

void CDlgPairwell::OnTrayNotify(UINT mouseMessage) {
  try {
    if (mouseMessage == WM_RBUTTONDOWN) {
      QMenu menu(this);
      CTrayIcon::FillMenu(menu, GetTrayWindowEntries());
      QAction* chosen = menu.exec(QCursor::pos());
      OnTrayMenuCommand(chosen ? chosen->data().toUInt() : 0);
    } else if (mouseMessage == WM_LBUTTONUP) {
      OnTrayRestore();
    }
  } catch (...) {
    try {
      Patterns::CMeyersSingletonT<CLogFile>::Instance().LogError("CDlgPairwell::OnTrayNotify - " + Str(129));
    } catch (...) {
    }
  }
}

void CDlgPairwell::OnSysCommand(UINT id) {
  if (id == ID_CLOSE_PROGRAM) {
    PostQuitMessage(0);
    return;
  }
  if (id == SC_CLOSE) OnClose();
}

void CDlgPairwell::UpdateSystemMenu() {
  if (m_systemMenu.empty()) m_systemMenu.push_back({SC_CLOSE, Str(168)});
  if (!m_systemMenu.empty() && m_systemMenu.back().id == ID_CLOSE_PROGRAM) {
    m_systemMenu.pop_back();
    if (!m_systemMenu.empty() && m_systemMenu.back().id == 0) m_systemMenu.pop_back();
    for (SystemMenuItem& item : m_systemMenu)
      if (item.id == SC_CLOSE) item.text = Str(168);
  }
  if (!Settings()->GetMinimizeToTray() || !CTrayIcon::IsAvailable()) return;
  m_systemMenu.push_back({0, std::string()});
  m_systemMenu.push_back({ID_CLOSE_PROGRAM, Str(168)});
  for (SystemMenuItem& item : m_systemMenu)
    if (item.id == SC_CLOSE) item.text = Str(167);
}
