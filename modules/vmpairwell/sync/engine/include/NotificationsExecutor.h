// The answering side of the peer protocol: one executor per received
// message, run by the connection's reading thread, which sends back the
// response the executor is left holding. Handlers report failure by
// throwing; the reading thread answers with an exception response then.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "CRefCountPtr.h"
#include "NotificationRoutes.h"
#include "Notifs.h"
#include "SynchronizerContext.h"
#include "VmExceptionText.h"
#include "winsock.h"

// The addresses (dotted text) that the active partnership's partner resolves
// to now, through the resolver the program connects to it with; empty
// without a partnership or when the name does not resolve.
std::vector<std::string> ResolvePartnerAddresses(const CSettingsPtr& settings);
bool IsPartnerAddress(const CSettingsPtr& settings, const std::string& address);

// What the requests of one connection share, kept by its reading thread:
// that its address was found to be the partner's (asked again after a while
// and whenever the partner named by the settings changes), and the folder
// its uploads go to, found once for a run of uploads.
class CPeerConnectionState {
 public:
  static constexpr ULONGLONG kPartnerCheckMaxAgeMs = 10000;

  bool IsPartnerAddress(const CSettingsPtr& settings, const std::string& address);
  // The folder of the last upload when the request names it again;
  // otherwise find() is asked and its folder kept.
  IFolderPtr UploadFolder(const std::string& profile, const std::string& folderId,
                          const std::function<IFolderPtr()>& find);
  // Any request but an upload: the next upload finds its folder again.
  void ForgetFolder() { m_folder = IFolderPtr(); }

 private:
  std::string m_partnerHost;
  ULONGLONG m_partnerCheckedAt = 0;
  std::string m_folderKey;
  IFolderPtr m_folder;
};

// A request refused because its sender is not the partner (or does not
// name itself as the partner). The sender gets the refusal; it is no fault
// of this computer and fails none of its runs.
class CPeerRefusal : public Error::VmExceptionText {
 public:
  using Error::VmExceptionText::VmExceptionText;
  CPeerRefusal* Clone() const override { return new CPeerRefusal(*this); }
};

class CNotificationsExecutor {
 public:
  CNotificationsExecutor(SOCKET s, const std::string& peerName, const ISynchronizerContextPtr& context,
                         CPeerConnectionState* connection = nullptr);
  virtual ~CNotificationsExecutor() = default;

  void operator()(Notifs::CNotifGetFoldersTree& request);
  void operator()(Notifs::CNotifEnumProfiles& request);
  void operator()(Notifs::CNotifSynchronizeTime& request);
  void operator()(CRefCountPtr<Notifs::CNotifSyncSetup> request);
  void operator()(Notifs::CNotifSyncTree& request);
  void operator()(Notifs::CNotifPreSyncSteps& request);
  void operator()(Notifs::CNotifGetFolderContent& request);
  void operator()(Notifs::CNotifDownloadItem& request);
  void operator()(Notifs::CNotifUploadItem& request);
  void operator()(Notifs::CNotifDeleteItems& request);
  void operator()(Notifs::CNotifSyncClose& request);
  void operator()(Notifs::CNotifSyncAbort& request);
  void operator()(Notifs::CNotifRegisterEventReceiver& request);

  // Shows the message's hints on this computer's window, when it has any.
  void ProcessHints(const Notifs::CNotif& message);

  // Throws the refusal when this connection's peer address may not have a
  // request of that access served.
  void CheckPeerAccess(PeerAccess access, const char* what) const;
  void LogInfo(const std::string& text) const;

  Notifs::CNotifPtr GetResponse() const { return m_response; }

  // The two offsets of a clock agreement: this computer's, then the
  // sender's, for the sender's clock t and this computer's clock now.
  static void SplitClockDifference(int64_t t, int64_t now, int64_t& ownOffset, int64_t& senderOffset);
  // Two clocks further apart than this (ten years, in seconds) are not a
  // drift to agree on but a broken clock or a forged message.
  static constexpr int64_t kMaxClockDifference = 10 * 36525LL * 24 * 3600 / 100;
  // True when the clock value t from the wire lies within
  // kMaxClockDifference of this computer's clock now.
  static bool IsSaneClockValue(int64_t t, int64_t now);

 private:
  Error::IVmLogFile* Log() const;
  // Data requests are served only for the active partnership's partner.
  void CheckSender(const Notifs::CNotif& request, const char* what) const;
  // True when the set-up comes from the active partnership's partner, by
  // address and name, and proposes that very partnership again.
  bool RenewsActivePartnership(const Notifs::CNotifSyncSetup& request) const;
  IFolderPtr FindFolderOrThrow(const std::string& profile, const std::string& folderId) const;

  SOCKET m_socket;
  std::string m_peerName;
  CPeerConnectionState* m_connection;
  Notifs::CNotifPtr m_response;
  ISynchronizerContextPtr m_context;
};
