#include "NotificationsExecutor.h"

#include <vector>

#include "EventChannel.h"
#include "SocketConnector.h"
#include "FolderAssocDescTreeExecutor.h"
#include "FolderAssocDescTreeValidator.h"
#include "StoreText.h"
#include "VmExceptionText.h"

namespace {

const char* const kSource = "NotificationsExecutor";
const char* const kFunction = "CNotificationsExecutor::operator ()";

Notifs::CNotifPtr Handshake() { return Notifs::CNotifPtr(new Notifs::CNotifHandshake()); }

CSynchroGroupPtr ActiveGroup(const CSettingsPtr& settings) {
  if (!settings) return CSynchroGroupPtr();
  std::lock_guard<std::recursive_mutex> lock(settings->GetLock());
  return settings->GetActiveSynchroGroup();
}

}  // namespace

std::vector<std::string> ResolvePartnerAddresses(const CSettingsPtr& settings) {
  std::vector<std::string> addresses;
  CSynchroGroupPtr group = ActiveGroup(settings);
  // The name the synchroniser and the event receiver connect to.
  std::string host = group ? group->GetName() : std::string();
  if (host.empty()) return addresses;
  try {
    for (const in_addr& a : Net::CSocketConnector::ResolveHostAll(host)) {
      char text[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &a, text, sizeof(text));
      addresses.push_back(text);
    }
  } catch (const Error::VmException&) {
    // A partner that cannot be found has no address to be served at.
  }
  return addresses;
}

bool IsPartnerAddress(const CSettingsPtr& settings, const std::string& address) {
  if (address.empty()) return false;
  for (const std::string& a : ResolvePartnerAddresses(settings))
    if (a == address) return true;
  return false;
}

bool CPeerConnectionState::IsPartnerAddress(const CSettingsPtr& settings, const std::string& address) {
  CSynchroGroupPtr group = ActiveGroup(settings);
  const std::string host = group ? group->GetName() : std::string();
  const ULONGLONG now = GetTickCount64();
  if (m_partnerCheckedAt && host == m_partnerHost && now - m_partnerCheckedAt <= kPartnerCheckMaxAgeMs) return true;
  m_partnerCheckedAt = 0;
  if (!::IsPartnerAddress(settings, address)) return false;
  m_partnerHost = host;
  m_partnerCheckedAt = now ? now : 1;
  return true;
}

IFolderPtr CPeerConnectionState::UploadFolder(const std::string& profile, const std::string& folderId,
                                              const std::function<IFolderPtr()>& find) {
  // The profile's length keeps "ab"+"c" apart from "a"+"bc".
  const std::string key = std::to_string(profile.size()) + ":" + profile + folderId;
  if (!m_folder || key != m_folderKey) {
    m_folder = IFolderPtr();
    m_folder = find();
    m_folderKey = key;
  }
  return m_folder;
}

CNotificationsExecutor::CNotificationsExecutor(SOCKET s, const std::string& peerName,
                                               const ISynchronizerContextPtr& context,
                                               CPeerConnectionState* connection)
    : m_socket(s), m_peerName(peerName), m_connection(connection), m_context(context) {}

Error::IVmLogFile* CNotificationsExecutor::Log() const { return m_context ? m_context->GetLog() : nullptr; }

void CNotificationsExecutor::LogInfo(const std::string& text) const { SyncLogInfo(Log(), text); }

void CNotificationsExecutor::ProcessHints(const Notifs::CNotif& message) {
  Hints::CHintsVector hints = message.GetHints();
  if (hints.empty() || !m_context) return;
  ISynchronizerUIPtr ui = m_context->GetUI();
  if (ui) ui->ProcessHints(hints);
}

void CNotificationsExecutor::CheckPeerAccess(PeerAccess access, const char* what) const {
  if (access == PeerAccess::Anyone || access == PeerAccess::ProposedPartner) return;
  CSettingsPtr settings = m_context ? m_context->GetSettings() : CSettingsPtr();
  if (access == PeerAccess::PartnerOrUnpaired && !ActiveGroup(settings)) return;
  if (m_connection ? m_connection->IsPartnerAddress(settings, m_peerName) : IsPartnerAddress(settings, m_peerName))
    return;
  throw CPeerRefusal(
      FormatStr("Request %s refused: address %s is not an address of the partner of the active partnership.", what,
                m_peerName.c_str()),
      kSource, kFunction, __LINE__);
}

void CNotificationsExecutor::CheckSender(const Notifs::CNotif& request, const char* what) const {
  std::string partner;
  CSynchroGroupPtr group = ActiveGroup(m_context ? m_context->GetSettings() : CSettingsPtr());
  if (group) partner = group->GetPartnerComputerName();
  // The name as sent: letter case aside, nothing (no blanks either) is
  // forgiven.
  std::string sender = request.GetComputerName();
  if (partner.empty() || !StoreText::EqualNoCase(sender, partner))
    throw CPeerRefusal(
        FormatStr("Request %s refused: computer '%s' is not the partner of the active partnership.", what,
                  sender.c_str()),
        kSource, kFunction, __LINE__);
}

IFolderPtr CNotificationsExecutor::FindFolderOrThrow(const std::string& profile, const std::string& folderId) const {
  IFolderPtr folder = m_context->GetMessageStore()->FindFolder(profile, folderId);
  if (!folder)
    throw Error::VmExceptionText(FormatStr("Failed to find folder '%s'", folderId.c_str()), kSource, kFunction,
                                 __LINE__);
  return folder;
}

void CNotificationsExecutor::SplitClockDifference(int64_t t, int64_t now, int64_t& ownOffset, int64_t& senderOffset) {
  // Signed halves that round toward zero: both offsets have one magnitude,
  // and the two clocks plus their offsets meet half-way. The sender's time
  // comes from the wire, so the difference is taken in a wider type; its
  // half always fits.
  const __int128 half = (static_cast<__int128>(now) - static_cast<__int128>(t)) / 2;
  senderOffset = static_cast<int64_t>(half);
  ownOffset = -senderOffset;
}

bool CNotificationsExecutor::IsSaneClockValue(int64_t t, int64_t now) {
  const __int128 difference = static_cast<__int128>(t) - static_cast<__int128>(now);
  return difference >= -kMaxClockDifference && difference <= kMaxClockDifference;
}

void CNotificationsExecutor::operator()(Notifs::CNotifGetFoldersTree& request) {
  LogInfo("Received notification (CNotifGetFoldersTree)");
  ProcessHints(request);
  CRefCountPtr<CFolderDescTree> tree = m_context->GetMessageStore()->GetFoldersTree(request.GetProfile());
  m_response = new Notifs::CNotifGetFoldersTreeResponse(tree);
}

void CNotificationsExecutor::operator()(Notifs::CNotifEnumProfiles& request) {
  LogInfo("Received notification (CNotifEnumProfiles)");
  ProcessHints(request);
  SProfilesList list = m_context->GetMessageStore()->GetProfiles();
  std::vector<std::string> names(list.profiles.begin(), list.profiles.end());
  m_response = new Notifs::CNotifEnumProfilesResponse(names, list.defaultProfile);
}

void CNotificationsExecutor::operator()(Notifs::CNotifSynchronizeTime& request) {
  ProcessHints(request);
  CheckSender(request, "CNotifSynchronizeTime");
  const int64_t now = SyncNow();
  // The agreed offset moves every change time this computer compares: a
  // value from the wire that is years away is refused, and the offset
  // stays as it was.
  if (!IsSaneClockValue(request.GetTime(), now))
    throw Error::VmExceptionText(
        FormatStr("Clock of %s refused: its time %lld is more than ten years (%lld seconds) away from this "
                  "computer's time %lld.",
                  m_peerName.c_str(), static_cast<long long>(request.GetTime()),
                  static_cast<long long>(kMaxClockDifference), static_cast<long long>(now)),
        kSource, kFunction, __LINE__);
  int64_t own = 0, sender = 0;
  SplitClockDifference(request.GetTime(), now, own, sender);
  m_context->GetTimeStandard()->SetOffset(own);
  m_response = new Notifs::CNotifSynchronizeTimeResponse(own, sender);
}

bool CNotificationsExecutor::RenewsActivePartnership(const Notifs::CNotifSyncSetup& request) const {
  CSettingsPtr settings = m_context ? m_context->GetSettings() : CSettingsPtr();
  CSynchroGroupPtr current = ActiveGroup(settings);
  CSynchroGroupPtr proposed = request.GetGroup();
  if (!current || !proposed || current->GetId().empty()) return false;
  const std::string partner = current->GetPartnerComputerName();
  return StoreText::EqualNoCase(current->GetId(), proposed->GetId()) && !partner.empty() &&
         StoreText::EqualNoCase(request.GetComputerName(), partner) &&
         StoreText::EqualNoCase(proposed->GetPartnerComputerName(), partner) && IsPartnerAddress(settings, m_peerName);
}

void CNotificationsExecutor::operator()(CRefCountPtr<Notifs::CNotifSyncSetup> request) {
  LogInfo("Received notification (CNotifSyncSetup)");
  ProcessHints(*request);
  // A set-up that creates a partnership or changes the partner is the
  // user's to allow, with the computer and its address in front of them.
  const bool confirm = !RenewsActivePartnership(*request);
  if (confirm)
    LogInfo(FormatStr("CNotifSyncSetup from '%s' at %s needs the user's confirmation.",
                      request->GetComputerName().c_str(), m_peerName.c_str()));
  ISynchronizerUIPtr ui = m_context->GetUI();
  bool accepted = ui && ui->ConfirmPartnership(request, m_peerName, confirm);
  if (accepted && confirm) {
    // Heartbeats carry the partnership id: a former partner's channel ends
    // here, and the partner of now registers again.
    CServiceHeartbeatSendersPtr heartbeats = GetHeartbeatSendersService(m_context->GetServices());
    if (heartbeats) heartbeats->StopAll();
  }
  if (accepted) {
    ISynchronizerProgressPtr progress = m_context->GetProgress();
    if (progress) progress->SetSynchroState(true);
  }
  m_response = new Notifs::CNotifSyncSetupResponse(accepted);
}

void CNotificationsExecutor::operator()(Notifs::CNotifSyncTree& request) {
  LogInfo("Received notification (CNotifSyncTree)");
  CheckSender(request, "CNotifSyncTree");
  // Into this computer's orientation: the sender's remote profile is ours.
  CFolderAssocDescTreePtr tree = request.GetTree();
  tree->SwapSides();
  IConfigurationManagerPtr manager = m_context->GetConfigurationManager();
  // The user's latest choice of pairs here wins over the partner's older tree.
  if (manager) {
    CFolderAssocDescTreePtr kept = manager->KeepLocalChoice(tree);
    if (kept && kept.Get() != tree.Get()) {
      LogInfo("CNotifSyncTree: the folder pairs chosen here since the last exchange stay");
      tree = kept;
    }
  }
  std::string profile = request.GetRemoteProfile();
  IMessageStorePtr store = m_context->GetMessageStore();
  CFolderAssocDescTreeExecutor(profile, store, tree).Execute();
  CFolderAssocDescTreeValidatorPtr validator = CreateTreeValidator(profile, store, tree);
  if (!validator)
    throw Error::VmExceptionText("Failed to create tree validator - unknown tree working mode", kSource, kFunction,
                                 __LINE__);
  validator->OnProcessNode(*validator->GetTree());
  CFolderAssocDescTreePtr settled = validator->GetTree();
  if (manager) manager->SetFolderAssocTrees(settled);
  m_response = new Notifs::CNotifSyncTreeResponse(settled);
}

void CNotificationsExecutor::operator()(Notifs::CNotifPreSyncSteps& request) {
  LogInfo("Received notification (CNotifPreSyncSteps)");
  ProcessHints(request);
  CheckSender(request, "CNotifPreSyncSteps");
  IMessageStorePtr store = m_context->GetMessageStore();
  IFolderPtr folder = store->FindFolder(request.GetProfile(), request.GetFolderId());
  if (folder && folder->RegisterSyncPartner(request.GetPartnerKey()) && request.GetSyncType() == FirstSyncKeepThis)
    store->EraseFolderContents(request.GetProfile(), request.GetFolderId());
  m_response = Handshake();
}

void CNotificationsExecutor::operator()(Notifs::CNotifGetFolderContent& request) {
  LogInfo("Received notification (CNotifGetFolderContent)");
  ProcessHints(request);
  CheckSender(request, "CNotifGetFolderContent");
  IFolderPtr folder = FindFolderOrThrow(request.GetProfile(), request.GetFolderId());
  folder->RefreshMetadata(m_context->GetTimeStandard()->GetOffset());
  // Tens of thousands of records make a listing of MBs: it is passed on to
  // a file as it is written and sent from there, never held whole.
  CRefCountPtr<VmMemoryArchive> listing(new VmSpoolArchive());
  folder->WriteListing(*listing);
  m_response = new Notifs::CNotifGetFolderContentResponse(listing);
}

void CNotificationsExecutor::operator()(Notifs::CNotifDownloadItem& request) {
  ProcessHints(request);
  CheckSender(request, "CNotifDownloadItem");
  LogInfo(FormatStr("CNotifDownloadItem: FolderID: '%s'", request.GetFolderId().c_str()));
  IFolderPtr folder = FindFolderOrThrow(request.GetProfile(), request.GetFolderId());
  VmGuid id = request.GetItemId();
  LogInfo(FormatStr("CNotifDownloadItem: Looking for item ID: '%s'", id.ToString().c_str()));
  CRefCountPtr<VmMemoryBuffer> data = folder->GetItemData(id);
  CItemDescPtr desc = folder->GetItemDesc(id);
  // An id the folder does not know gives an empty image: nothing to send.
  if (!data || data->GetSize() == 0 || !desc)
    throw Error::VmExceptionText("Failed to obtain message data or metadata.", kSource, kFunction, __LINE__);
  CItemActivitiesListPtr activities = desc->GetActivities();
  if (!activities)
    throw Error::VmExceptionText("Failed to obtain message activities list.", kSource, kFunction, __LINE__);
  // Whether the partner stores the item is not known here: an offer, which
  // becomes a download only once this computer sees the partner hold it.
  activities->Add(CItemActivity(request.GetComputerName(), activityOffered));
  LogInfo(FormatStr("CNotifDownloadItem: Adding activity '%s' - activityOffered", request.GetComputerName().c_str()));
  // Written when due and when the run closes, not once per item.
  folder->SaveCacheSoon();
  m_response = new Notifs::CNotifDownloadItemResponse(desc, data);
}

void CNotificationsExecutor::operator()(Notifs::CNotifUploadItem& request) {
  ProcessHints(request);
  CheckSender(request, "CNotifUploadItem");
  LogInfo(FormatStr("CNotifUploadItem: FolderID: '%s'", request.GetFolderId().c_str()));
  // Uploads come in runs to one folder: it is found once for the run. A
  // folder deleted meanwhile takes no new item (the store refuses it).
  auto find = [&] { return FindFolderOrThrow(request.GetProfile(), request.GetFolderId()); };
  IFolderPtr folder = m_connection ? m_connection->UploadFolder(request.GetProfile(), request.GetFolderId(), find)
                                   : find();
  CItemDescPtr desc = request.GetItemDesc();
  LogInfo(FormatStr("CNotifUploadItem: Item Desc: ID: '%s' EID: %s", desc->GetId().ToString().c_str(),
                    desc->GetEntryId().c_str()));
  // Deleted here and the partner not told yet: the deletion wins, and this
  // computer's next synchronisation removes the partner's copy.
  if (folder->WasItemRemoved(desc->GetId()))
    throw Error::VmExceptionText(
        FormatStr("Item '%s' was deleted on this computer; not stored again", desc->GetId().ToString().c_str()),
        kSource, kFunction, __LINE__);
  LogInfo(FormatStr("CNotifUploadItem: Adding activity '%s' - activityUploaded", request.GetComputerName().c_str()));
  CItemActivitiesListPtr activities = desc->GetActivities();
  if (activities) activities->Add(CItemActivity(request.GetComputerName(), activityUploaded));
  folder->SaveItem(desc, request.GetData());
  m_response = Handshake();
}

void CNotificationsExecutor::operator()(Notifs::CNotifDeleteItems& request) {
  LogInfo("Received notification (CNotifDeleteItems)");
  ProcessHints(request);
  CheckSender(request, "CNotifDeleteItems");
  IFolderPtr folder = FindFolderOrThrow(request.GetProfile(), request.GetFolderId());
  VmGuidVector ids = request.GetItemIds();
  for (const VmGuid& id : ids) folder->DeleteItemById(id);
  // The removals reach the cache file now rather than at the next save.
  if (!ids.empty()) folder->SaveCache();
  m_response = Handshake();
}

void CNotificationsExecutor::operator()(Notifs::CNotifSyncClose& request) {
  LogInfo("Received notification (CNotifSyncClose)");
  ProcessHints(request);
  // What the run's items left unsaved in the folder caches is written now.
  if (IMessageStorePtr store = m_context->GetMessageStore()) store->SaveFolderCaches();
  ISynchronizerProgressPtr progress = m_context->GetProgress();
  if (progress) progress->SetSynchroState(false);
  m_response = Handshake();
}

void CNotificationsExecutor::operator()(Notifs::CNotifSyncAbort& /*request*/) {
  ISynchronizerProgressPtr progress = m_context->GetProgress();
  if (progress) progress->GetAbortEvent().Set();
  m_response = Handshake();
}

void CNotificationsExecutor::operator()(Notifs::CNotifRegisterEventReceiver& request) {
  LogInfo("Received notification (CNotifRegisterEventReceiver)");
  CServiceHeartbeatSendersPtr service = GetHeartbeatSendersService(m_context->GetServices());
  if (service) service->AddClient(m_socket, request.GetComputerName(), m_context);
  IConfigurationManagerPtr manager = m_context->GetConfigurationManager();
  Notifs::CNotifPtr answer = Handshake();
  answer->AddHint(Hints::CHintPtr(new Hints::CHintValidatePartnership(manager ? manager->GetActiveGroupName() : "")));
  m_response = answer;
}
