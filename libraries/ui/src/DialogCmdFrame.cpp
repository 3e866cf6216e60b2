/*
 * A hidden widget that turns triggered actions into command ids for m_target; without a target a
 * command counts as not handled.
 */
#include "DialogCmdFrame.h"

#include <QAction>

namespace UI {

CDialogCmdFrame::CDialogCmdFrame(QWidget* parent) : QWidget(parent) { hide(); }

bool CDialogCmdFrame::OnCmdMsg(UINT id, int code) { return m_target ? m_target->OnCmdMsg(id, code) : false; }

void CDialogCmdFrame::AddCommand(QAction* action, UINT id) {
  if (!action) return;
  connect(action, &QAction::triggered, this, [this, id] { OnCmdMsg(id, 0); });
}

}  // namespace UI
