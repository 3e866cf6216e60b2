/*
 * Finds out whether a partner answers on a host and port, and whether that partner is in fact this
 * same computer. Both checks send an echo and compare the computer name in the reply with the one
 * in the echo, ignoring case. One opens its own connection; the other goes through a sender
 * supplied by the caller.
 */
#include "RemoteMachineProbe.h"

#include "Notifs.h"
#include "SocketConnector.h"
#include "SocketReader.h"
#include "SocketScope.h"
#include "SocketWriter.h"
#include "VmExceptionText.h"
#include "WizardText.h"

CRemoteMachineProbe::Result CRemoteMachineProbe::ConnectionTest(const std::string& host, int port) {
  Net::CSocketScope connection;
  try {
    connection.Attach(Net::CSocketConnector(kConnectTimeoutMs).Proceed(host, port));
  } catch (...) {
    // Only a failed connection counts as not responding. Errors while writing or reading
    // afterwards reach the caller as exceptions.
    return NotResponding;
  }
  Notifs::CNotifEcho echo;
  echo.SetConnectionMode(Notifs::kModeSingleRequest);
  Net::CSocketWriter(connection.Get()).WriteNotif(echo);
  Notifs::CNotifPtr reply;
  Net::CSocketReader(connection.Get(), true, nullptr, kTestIdleLimit).ReadNotif<Notifs::CNotifFactory>(reply);
  // Here a missing reply is an error, unlike in AcceptanceCheck, and so is a reply that is not a
  // handshake.
  if (!reply || reply->GetType() != Notifs::CNotifHandshake::TypeId)
    throw Error::VmExceptionText("Invalid response from server received.", __FILE__, "CPropPageRemoteMachine::OnTest",
                                 __LINE__);
  return WizardText::EqualNoCase(reply->GetComputerName(), echo.GetComputerName()) ? OwnMachine : Answered;
}

CRemoteMachineProbe::Result CRemoteMachineProbe::AcceptanceCheck(CNotificationSender& sender, const std::string& host,
                                                                 int port) {
  Notifs::CNotifEcho echo;
  try {
    sender.SendWithTimeout(echo, host, port, kConnectTimeoutMs);
  } catch (...) {
    return NotResponding;
  }
  Notifs::CNotifPtr reply = sender.GetResponse();
  // A partner that closed the connection without a message counts as one
  // that does not answer.
  if (!reply) return NotResponding;
  return WizardText::EqualNoCase(reply->GetComputerName(), echo.GetComputerName()) ? OwnMachine : Answered;
}
