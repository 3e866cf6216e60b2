// The window interface through which worker threads reach the main dialog.
// Every operation may be called from any thread: the dialog posts or sends
// itself a window message, or calls a handler that does.
#pragma once

#include <string>

#include "CRefCountedVector.h"
#include "SynchroGroup.h"
#include "wintypes.h"

namespace Hints {
class CHintBase;
}

class IMainWindow {
 public:
  // Offers the partnership the partner proposed (as sent) from address; true
  // when it was accepted and became the current one. With confirm (the
  // proposal creates a partnership or changes the partner) the user is asked
  // first, in a question that names the computer and its address; with
  // nobody there to answer, the answer is no.
  virtual bool AcceptSynchroGroup(CSynchroGroupPtr group, BYTE flag, const std::string& address, bool confirm) = 0;
  virtual void SetOnlineState(bool online) = 0;
  virtual void SetPartnershipState(bool established) = 0;
  virtual void OnSynchroStateChanged() = 0;
  virtual void TriggerSynchro() = 0;
  virtual void SetProgressFolder(std::string name, std::string entryId) = 0;
  virtual void SetProgressAction(std::string name, int action) = 0;
  virtual void SetProgressRange(int range) = 0;
  virtual void SetProgressPos(int pos) = 0;
  virtual void ShowHints(const CRefCountedVector<Hints::CHintBase>& hints) = 0;
  // Saves the settings, rebuilds the change sinks and refreshes the folder
  // list.
  virtual void OnConfigurationChanged() = 0;
  virtual void ShowErrorNotification(int code) = 0;
  virtual void ClearErrorNotification() = 0;

 protected:
  ~IMainWindow() = default;
};
