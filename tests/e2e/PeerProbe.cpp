// A computer that is not the partner, as a test tool: sends crafted peer
// messages to a running program and prints what comes back. The computer
// name the messages claim is COMPUTERNAME.
//
//   pairwell_peerprobe HOST PORT requests PROFILE FOLDER_ID PARTNERSHIP_ID
//       every request that reads or changes data or state, aimed at that
//       folder and partnership; exit 0 when every one was refused
//   pairwell_peerprobe HOST PORT setup PARTNERSHIP_ID
//       proposes that partnership with this computer; exit 0 when refused
//   pairwell_peerprobe HOST PORT echo
//       asks for the program's name, as a configuration wizard does; exit 0
//       when it answers
//   pairwell_peerprobe HOST PORT flood SECONDS ADDRESS...
//       from each address, four connections that send a frame header and
//       then one byte every 5 s; prints how many the program dropped
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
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

// Connections from the given addresses that trickle a frame of 1000 bytes
// at one byte every 5 s; the count of those the program ended.
int Flood(const std::string& host, int port, int seconds, const std::vector<std::string>& addresses) {
  std::vector<int> open;
  for (const std::string& address : addresses)
    for (int i = 0; i < 4; ++i) {
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        std::perror(address.c_str());
        ::close(s);
        continue;
      }
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(s);
        continue;
      }
      const int32_t header[2] = {4, 1000};
      ::send(s, header, sizeof(header), MSG_NOSIGNAL);
      open.push_back(s);
    }
  const size_t opened = open.size();
  size_t dropped = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (int& s : open) {
      if (s < 0) continue;
      if (::send(s, "x", 1, MSG_NOSIGNAL) != 1) {
        ::close(s);
        s = -1;
        ++dropped;
      }
    }
  }
  for (int s : open)
    if (s >= 0) ::close(s);
  std::printf("flood: %zu connections opened, %zu dropped by the program within %d s\n", opened, dropped, seconds);
  return 0;
}

int Usage() {
  std::fputs(
      "usage: pairwell_peerprobe HOST PORT requests PROFILE FOLDER_ID PARTNERSHIP_ID\n"
      "       pairwell_peerprobe HOST PORT setup PARTNERSHIP_ID\n"
      "       pairwell_peerprobe HOST PORT echo\n"
      "       pairwell_peerprobe HOST PORT flood SECONDS ADDRESS...\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() < 3) return Usage();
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
  } else if (a[2] == "echo" && a.size() == 3) {
    CNotifEcho echo;
    bool refused = false;
    std::string outcome = Ask(host, port, echo, refused);
    std::printf("3 %s\n", outcome.c_str());
    return outcome == "served with message 1" ? 0 : 1;
  } else if (a[2] == "flood" && a.size() >= 5) {
    return Flood(host, port, std::stoi(a[3]), std::vector<std::string>(a.begin() + 4, a.end()));
  } else {
    return Usage();
  }
  return served == 0 ? 0 : 1;
}
