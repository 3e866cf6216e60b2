/*
 * Decides which incoming notifications are served and for whom. A constant table gives each type
 * id its name, the access its sender needs, an optional serving function and whether the
 * connection changes hands. ServeNotification finds the row, checks access and only then runs the
 * function, whose result becomes the answer; the reading thread also looks rows up itself, to name
 * a failed request and to learn whether to let go of the socket.
 */
#include "NotificationRoutes.h"

#include "NotificationsExecutor.h"

namespace {

using namespace Notifs;

// The factory built the message from its type id, so the route's class is
// the message's class.
template <class T>
CNotifPtr Serve(CNotificationsExecutor& executor, const CNotifPtr& request) {
  // The cast is unchecked: a table row that pairs an id with another class would make the executor
  // read the wrong object.
  executor(static_cast<T&>(*request));
  return executor.GetResponse();
}

CNotifPtr ServeSetup(CNotificationsExecutor& executor, const CNotifPtr& request) {
  executor(CRefCountPtr<CNotifSyncSetup>(static_cast<CNotifSyncSetup*>(request.Get())));
  return executor.GetResponse();
}

CNotifPtr ServeCloseSequence(CNotificationsExecutor& executor, const CNotifPtr&) {
  executor.LogInfo("Received notification (CNotifCloseSequence)");
  // With neither answer nor error text, the reading thread writes a four-byte zero, which the
  // closing side waits to read.
  return CNotifPtr();
}

CNotifPtr ServeHints(CNotificationsExecutor& executor, const CNotifPtr& request) {
  executor.ProcessHints(*request);
  // CRequestLanes probes a new lane with this message and keeps the lane only if a handshake comes
  // back.
  return CNotifPtr(new CNotifHandshake());
}

// The handshake carries this computer's name.
CNotifPtr ServeEcho(CNotificationsExecutor&, const CNotifPtr&) { return CNotifPtr(new CNotifHandshake()); }

const PeerAccess kAnyone = PeerAccess::Anyone;
const PeerAccess kPartner = PeerAccess::Partner;
const PeerAccess kUnpaired = PeerAccess::PartnerOrUnpaired;

// Every type of the catalogue, in id order. A message that reads or changes
// this computer's items, folders, caches, settings, clock, progress or event
// channel is the partner's only.
const SNotifRoute kRoutes[] = {
    {1, "CNotifHandshake", kAnyone, nullptr, false},
    {2, "CNotifCloseSequence", kAnyone, &ServeCloseSequence, false},
    {3, "CNotifExceptionResponse", kAnyone, nullptr, false},
    {4, "CNotifDownloadItem", kPartner, &Serve<CNotifDownloadItem>, false},
    {5, "CNotifDownloadItemResponse", kAnyone, nullptr, false},
    {6, "CNotifUploadItem", kPartner, &Serve<CNotifUploadItem>, false},
    {7, "CNotifGetFolderContent", kPartner, &Serve<CNotifGetFolderContent>, false},
    {8, "CNotifGetFolderContentResponse", kAnyone, nullptr, false},
    {9, "CNotifDeleteItems", kPartner, &Serve<CNotifDeleteItems>, false},
    {10, "CNotifSynchronizeTime", kPartner, &Serve<CNotifSynchronizeTime>, false},
    {11, "CNotifSynchronizeTimeResponse", kAnyone, nullptr, false},
    {12, "CNotifSyncSetup", PeerAccess::ProposedPartner, &ServeSetup, false},
    {13, "CNotifSyncSetupResponse", kAnyone, nullptr, false},
    {14, "CNotifEnumProfiles", kUnpaired, &Serve<CNotifEnumProfiles>, false},
    {15, "CNotifEnumProfilesResponse", kAnyone, nullptr, false},
    {16, "CNotifPreSyncSteps", kPartner, &Serve<CNotifPreSyncSteps>, false},
    // Hands out the partnership id and takes over the connection.
    {17, "CNotifRegisterEventReceiver", kPartner, &Serve<CNotifRegisterEventReceiver>, true},
    {18, "CNotifHeartbeat", kAnyone, nullptr, false},
    {19, "CNotifGetFoldersTree", kUnpaired, &Serve<CNotifGetFoldersTree>, false},
    {20, "CNotifGetFoldersTreeResponse", kAnyone, nullptr, false},
    {21, "CNotifSyncClose", kPartner, &Serve<CNotifSyncClose>, false},
    // Drives this computer's progress display.
    {22, "CNotifHintsTransporter", kPartner, &ServeHints, false},
    {23, "CNotifSyncTree", kPartner, &Serve<CNotifSyncTree>, false},
    {24, "CNotifSyncTreeResponse", kAnyone, nullptr, false},
    {25, "CNotifEcho", kUnpaired, &ServeEcho, false},
    {26, "CNotifSyncAbort", kPartner, &Serve<CNotifSyncAbort>, false},
};

}  // namespace

// The id is the position plus one, so rows must run from 1 without gaps: 26 gives kRoutes[25],
// while 0 and 27 give null.
const SNotifRoute* FindNotifRoute(long type) {
  if (type < 1 || type > static_cast<long>(sizeof(kRoutes) / sizeof(kRoutes[0]))) return nullptr;
  return &kRoutes[type - 1];
}

CNotifPtr ServeNotification(CNotificationsExecutor& executor, const CNotifPtr& request) {
  const SNotifRoute* route = request ? FindNotifRoute(request->GetType()) : nullptr;
  // An unknown id, a null request or a type with no serving function ends here, before the access
  // check, with a null answer.
  if (!route || !route->serve) return CNotifPtr();
  // No result is looked at, so a refusal must leave as an exception to keep the next line from
  // running; ProcessNotification catches CPeerRefusal and answers with its text.
  executor.CheckPeerAccess(route->access, route->name);
  return route->serve(executor, request);
}
