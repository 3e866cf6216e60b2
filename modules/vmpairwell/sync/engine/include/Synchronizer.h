// One synchronisation run of the initiating computer with its partner:
// partnership, clock agreement, the association tree brought up to date on
// both sides, then every selected folder pair, over one connection.
#pragma once

#include "NotificationSenders.h"
#include "SynchroGroup.h"
#include "SynchronizerContext.h"

class CSynchronizer {
 public:
  CSynchronizer(const ISynchronizerContextPtr& context, const CSynchroGroupPtr& group, int port);
  virtual ~CSynchronizer() = default;

  // True when the partner accepted the partnership; failures are logged and
  // give false. With a null sender it makes one of its own.
  bool EstablishPartnerShipIntern(CNotificationSenderSerialPtr sender);
  // Runs the whole procedure. Its errors are logged; only a failure to send
  // the closing message leaves it.
  void Proceed();
  // The set-up request that proposes the partnership to the partner, as
  // this computer names itself in it.
  static CRefCountPtr<Notifs::CNotifSyncSetup> MakeSetupRequest(const CSynchroGroupPtr& group);

 private:
  // The run fails with this text: the run's end does not count as a
  // successful synchronisation, and the window says why.
  void RecordFailure(const std::string& text);

  ISynchronizerContextPtr m_context;
  CSynchroGroupPtr m_group;
  int m_port;
};
