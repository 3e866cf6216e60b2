// The message dispatch table of the serving side: for every message type the
// handler that serves it and who may have it served.
#pragma once

#include "Notifs.h"

class CNotificationsExecutor;

// Who may have a request served.
enum class PeerAccess {
  // Nothing of this computer's data or state is read or changed.
  Anyone,
  // Only from an address that the active partnership's partner resolves to.
  Partner,
  // Configuration reads that a new partner's wizard needs: from the partner,
  // or from anyone while this computer has no partnership.
  PartnerOrUnpaired,
  // A partnership set-up: from anywhere, but one that creates a partnership
  // or changes the partner needs the user's yes (see the executor).
  ProposedPartner,
};

struct SNotifRoute {
  long type;
  const char* name;
  PeerAccess access;
  // Serves the request and returns the answer; null for the empty reply.
  // Null for the answer-only messages, which nobody serves.
  Notifs::CNotifPtr (*serve)(CNotificationsExecutor& executor, const Notifs::CNotifPtr& request);
  // The connection now belongs to whoever the handler gave it to.
  bool handsOverConnection;
};

// The route of a message type; null for a type outside the catalogue.
const SNotifRoute* FindNotifRoute(long type);

// Checks the sender's access and serves the request through its route.
// Returns the answer (null: the empty reply); a refusal throws the refusal
// text and is logged with the sender's address.
Notifs::CNotifPtr ServeNotification(CNotificationsExecutor& executor, const Notifs::CNotifPtr& request);
