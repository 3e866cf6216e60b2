// The two checks of the remote computer page: the connection test (echo on a
// connection of its own, the reply read with a short idle limit) and the
// check at Next (echo through the page's one-shot sender). Both tell the
// partner's answer apart from this computer answering itself.
#pragma once

#include <string>

#include "NotificationSenders.h"

class CRemoteMachineProbe {
 public:
  enum Result {
    Answered,       // a partner other than this computer answered
    OwnMachine,     // the answer came from this computer
    NotResponding,  // no connection, or (at Next) no usable answer
  };
  static constexpr int kConnectTimeoutMs = 5000;
  // One-second waits the connection test allows for the reply.
  static constexpr int kTestIdleLimit = 20;

  // Connecting failures give NotResponding; a reply that is not a handshake
  // throws "Invalid response from server received."; read failures throw.
  static Result ConnectionTest(const std::string& host, int port);
  // Every failure of the request gives NotResponding, as does a partner that
  // closes the connection without a reply.
  static Result AcceptanceCheck(CNotificationSender& sender, const std::string& host, int port);
};
