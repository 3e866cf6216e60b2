// A hidden frame that owns a toolbar on behalf of a dialog and hands every
// command it receives to that dialog.
#pragma once

#include <QWidget>

#include "wintypes.h"

class QAction;

namespace UI {

class ICommandTarget {
 public:
  virtual ~ICommandTarget() = default;
  // True when the command was handled.
  virtual bool OnCmdMsg(UINT id, int code) = 0;
};

class CDialogCmdFrame : public QWidget {
  Q_OBJECT
 public:
  explicit CDialogCmdFrame(QWidget* parent = nullptr);

  void SetCommandTarget(ICommandTarget* target) { m_target = target; }
  ICommandTarget* GetCommandTarget() const { return m_target; }
  // Routes a command to the target; the frame handles none itself.
  bool OnCmdMsg(UINT id, int code = 0);
  // Routes the action's trigger as command id.
  void AddCommand(QAction* action, UINT id);

 private:
  ICommandTarget* m_target = nullptr;
};

}  // namespace UI
