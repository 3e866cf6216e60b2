// A computer that is not the partner, as a test tool: sends crafted peer
// messages to a running program and prints what comes back. The computer
// name the messages claim is COMPUTERNAME.
//
//   pairwell_peerprobe HOST PORT requests PROFILE FOLDER_ID PARTNERSHIP_ID
//       every request that reads or changes data or state, aimed at that
//       folder and partnership; exit 0 when every one was refused
//   pairwell_peerprobe HOST PORT setup PARTNERSHIP_ID
//       proposes that partnership with this computer; exit 0 when refused
#include <cstdio>
#include <string>
#include <vector>

#include "Notifs.h"
#include "SocketConnector.h"
#include "SocketReader.h"
#include "SocketScope.h"
#include "SocketWriter.h"
#include "VmException.h"

namespace {

using namespace Notifs;

// One request on a connection of its own; the reply's class and text.
std::string Ask(const std::string& host, int port, CNotif& request, bool& refused) {
  refused = false;
  try {
    Net::CSocketScope connection(Net::CSocketConnector(5000).Proceed(host, port));
    Net::CSocketWriter(connection.Get()).WriteNotif(request);
    CNotifPtr reply;
    Net::CSocketReader(connection.Get(), true, nullptr, 30).ReadNotif<CNotifFactory>(reply);
    if (!reply) return "empty reply";
    if (auto* failure = dynamic_cast<CNotifExceptionResponse*>(reply.Get())) {
      refused = true;
      return "refused: " + failure->GetText();
    }
    if (auto* setup = dynamic_cast<CNotifSyncSetupResponse*>(reply.Get())) {
      refused = !setup->GetAccepted();
      return setup->GetAccepted() ? "set-up accepted" : "set-up refused";
    }
    return "served with message " + std::to_string(reply->GetType());
  } catch (const Error::VmException& e) {
    // A connection closed without an answer serves nothing either.
    refused = true;
    return "no answer: " + e.GetText();
  }
}

std::vector<CNotifPtr> DataAndStateRequests(const std::string& profile, const std::string& folder,
                                            const std::string& partnership) {
  CItemDescPtr planted(new CItemDesc("Planted by a stranger", VmGuid(), "E-STRANGER", 5, 5, 0, true,
                                     CItemActivitiesListPtr(new CItemActivitiesList())));
  CRefCountPtr<VmMemoryBuffer> data(new VmMemoryBuffer());
  data->Write("not an item", 11);
  VmGuidVector ids;
  ids.push_back(VmGuid());
  CFolderAssocDescTreePtr tree(new CFolderAssocDescTree());
  CNotifPtr registration(new CNotifRegisterEventReceiver());
  return {new CNotifDownloadItem(profile, folder, VmGuid()),
          new CNotifUploadItem(profile, folder, planted, data),
          new CNotifGetFolderContent(profile, folder),
          new CNotifDeleteItems(profile, folder, ids),
          new CNotifSynchronizeTime(),
          new CNotifEnumProfiles(),
          new CNotifPreSyncSteps(profile, 1, folder, partnership),
          registration,
          new CNotifGetFoldersTree(profile),
          new CNotifSyncClose(),
          new CNotifHintsTransporter(),
          new CNotifSyncTree(profile, profile, tree),
          new CNotifEcho(),
          new CNotifSyncAbort()};
}

int Usage() {
  std::fputs(
      "usage: pairwell_peerprobe HOST PORT requests PROFILE FOLDER_ID PARTNERSHIP_ID\n"
      "       pairwell_peerprobe HOST PORT setup PARTNERSHIP_ID\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() < 4) return Usage();
  const std::string host = a[0];
  const int port = std::stoi(a[1]);
  int served = 0;
  if (a[2] == "requests" && a.size() == 6) {
    for (const CNotifPtr& request : DataAndStateRequests(a[3], a[4], a[5])) {
      bool refused = false;
      std::string outcome = Ask(host, port, *request, refused);
      std::printf("%ld %s\n", request->GetType(), outcome.c_str());
      if (!refused) ++served;
    }
  } else if (a[2] == "setup" && a.size() == 4) {
    CSynchroGroupPtr group(new CSynchroGroup(CNotifEcho().GetComputerName()));
    group->SetId(a[3]);
    group->SetPartnerComputerName(group->GetName());
    CNotifSyncSetup setup(group);
    bool refused = false;
    std::printf("12 %s\n", Ask(host, port, setup, refused).c_str());
    if (!refused) ++served;
  } else {
    return Usage();
  }
  return served == 0 ? 0 : 1;
}
