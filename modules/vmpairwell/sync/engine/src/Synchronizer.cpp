#include "Synchronizer.h"

#include "FolderAssocDescTreeExecutor.h"
#include "FolderAssocDescTreeValidator.h"
#include "NotificationsExecutor.h"
#include "SynchronizerTreeProcessor.h"
#include "VmExceptionText.h"
#include "VmTerminateException.h"

namespace {

const char* const kSource = "Synchronizer";

std::string ThisComputerName() {
  char buffer[1024] = {0};
  DWORD size = 1023;
  if (!GetComputerNameA(buffer, &size)) return std::string();
  return std::string(buffer);
}

}  // namespace

CSynchronizer::CSynchronizer(const ISynchronizerContextPtr& context, const CSynchroGroupPtr& group, int port)
    : m_context(context), m_group(group), m_port(port) {}

bool CSynchronizer::EstablishPartnerShipIntern(CNotificationSenderSerialPtr sender) {
  const char* const function = "CSynchronizer::EstablishPartnerShipIntern";
  Error::IVmLogFile* log = m_context ? m_context->GetLog() : nullptr;
  try {
    SyncLogInfo(log, FormatStr("Establishing partnership with address %s", m_group->GetName().c_str()));
    if (!sender) sender = new CNotificationSenderSerial();
    CRefCountPtr<Notifs::CNotifSyncSetup> request = MakeSetupRequest(m_group);
    sender->Proceed(*request, m_group->GetName(), m_port);
    auto* reply = ReplyAs<Notifs::CNotifSyncSetupResponse>(sender);
    if (!reply)
      throw Error::VmExceptionText("Empty reponse from peer received (CNotifSyncSetup).", kSource, function, __LINE__);
    if (!reply->GetAccepted()) throw Error::VmExceptionText("Remote peer refused to establish connection.", "", 0);
    m_group->SetPartnerComputerName(reply->GetComputerName());
    return true;
  } catch (Error::VmException& e) {
    SyncLogError(log, e.GetText());
    RecordFailure(e.GetText());
  } catch (...) {
    SyncLogError(log, "Unhandled exception!");
    RecordFailure("Unhandled exception!");
  }
  return false;
}

CRefCountPtr<Notifs::CNotifSyncSetup> CSynchronizer::MakeSetupRequest(const CSynchroGroupPtr& group) {
  CSynchroGroupPtr proposal = group->Clone();
  std::string name = ThisComputerName();
  proposal->SetName(name);
  proposal->SetPartnerComputerName(name);
  return CRefCountPtr<Notifs::CNotifSyncSetup>(new Notifs::CNotifSyncSetup(proposal));
}

void CSynchronizer::RecordFailure(const std::string& text) {
  auto* context = dynamic_cast<Sync::CSynchronizerContext*>(m_context.Get());
  if (!context) return;
  if (Sync::CSynchroIndicatorPtr indicator = context->GetSynchroIndicator()) indicator->RecordFailure(text, false);
}

void CSynchronizer::Proceed() {
  const char* const function = "CSynchronizer::Proceed";
  Error::IVmLogFile* log = m_context ? m_context->GetLog() : nullptr;
  ISynchronizerProgressPtr progress = m_context ? m_context->GetProgress() : ISynchronizerProgressPtr();
  CNotificationSenderSerialPtr sender(new CNotificationSenderSerial());
  const std::string host = m_group ? m_group->GetName() : std::string();
  try {
    SyncLogInfo(log, "Initiating synchronization process.");
    if (!progress) throw Error::VmExceptionText("No progress inteface provided.", kSource, function, __LINE__);
    if (!m_group) throw Error::VmExceptionText("No synchro group provided.", kSource, function, __LINE__);
    // The partner must accept the partnership before anything moves.
    if (!EstablishPartnerShipIntern(sender)) {
      progress->SetSynchroState(false);
      return;
    }
    // A new run: no abort pending, the bar empty.
    progress->GetAbortEvent().Reset();
    progress->SetSynchroState(true);
    progress->SetRange(0);
    progress->SetPos(0);
    // Both clocks' offsets from the common time standard.
    Notifs::CNotifSynchronizeTime clock;
    clock.AddHint(Hints::CHintPtr(new Hints::CHintSetProgressPos(0)));
    clock.AddHint(Hints::CHintPtr(new Hints::CHintSetProgressRange(0)));
    sender->Proceed(clock, host, m_port);
    auto* offsets = ReplyAs<Notifs::CNotifSynchronizeTimeResponse>(sender);
    if (!offsets)
      throw Error::VmExceptionText("Empty reponse from peer received - (CNotifSynchronizeTime)", kSource, function,
                                   __LINE__);
    const int64_t localOffset = offsets->GetRequesterOffset();
    const int64_t partnerOffset = offsets->GetResponderOffset();
    // Offsets are half the clocks' difference: beyond the bound the partner
    // accepts for a clock, they are not taken.
    if (!CNotificationsExecutor::IsSaneClockValue(localOffset, 0) ||
        !CNotificationsExecutor::IsSaneClockValue(partnerOffset, 0))
      throw Error::VmExceptionText(
          FormatStr("Clock offsets %lld and %lld from the partner refused: more than ten years.",
                    static_cast<long long>(localOffset), static_cast<long long>(partnerOffset)),
          kSource, function, __LINE__);
    m_context->GetTimeStandard()->SetOffset(localOffset);
    // The active tree of folder pairs and the profiles on both sides.
    CFolderAssocDescTreeVectorPtr trees = m_group->GetFolderAssocTrees();
    CFolderAssocDescTreePtr working = trees ? trees->GetActive() : CFolderAssocDescTreePtr();
    if (!working) throw Error::VmExceptionText("No active folder tree in the synchro group.", kSource, function, __LINE__);
    IMessageStorePtr store = m_context->GetMessageStore();
    // A choice of pairs made here that the partner has not agreed to yet
    // goes with this tree.
    const int64_t choiceTime = m_group->GetChoiceTime();
    const std::string localProfile = m_group->GetLocalProfile();
    const std::string remoteProfile = m_group->GetRemoteProfile();
    // This computer's pending folder tasks (create, rename, delete) first.
    SyncLogInfo(log, "Folder tree assocs' tasks pre-execution");
    CFolderAssocDescTreeExecutor(localProfile, store, working).Execute();
    // What changed in the folders since the last run becomes tasks for the partner.
    SyncLogInfo(log, "Folder tree assocs' validation");
    CFolderAssocDescTreeValidatorPtr validator = CreateTreeValidator(localProfile, store, working);
    if (!validator)
      throw Error::VmExceptionText("Failed to create tree validator - unknown tree working mode", kSource, function,
                                   __LINE__);
    validator->OnProcessNode(*validator->GetTree());
    working = validator->GetTree();
    // The partner carries out its tasks and answers the settled tree from its side.
    SyncLogInfo(log, "Sending validated tree to remote peer");
    {
      Notifs::CNotifSyncTree request(localProfile, remoteProfile, working);
      sender->Proceed(request, host, m_port);
      auto* reply = ReplyAs<Notifs::CNotifSyncTreeResponse>(sender);
      if (!reply)
        throw Error::VmExceptionText("Empty reponse from peer received - (CNotifSyncTreeResponse)", kSource, function,
                                     __LINE__);
      CFolderAssocDescTreePtr settled = reply->GetTree();
      settled->SwapSides();
      working = settled;
      // The partner has answered the choice: its tree is the settled one,
      // the partner's own newer choice included.
      if (IConfigurationManagerPtr manager = m_context->GetConfigurationManager()) manager->ChoiceAgreed(choiceTime);
    }
    // The tasks the partner's answer leaves for this computer.
    SyncLogInfo(log, "Folder tree assocs' tasks post-execution");
    CFolderAssocDescTreeExecutor(localProfile, store, working).Execute();
    // The settled tree becomes the partnership's tree, unless the user
    // finished another edit of the pairs during this run: that choice stays
    // and goes to the partner with the next run.
    if (IConfigurationManagerPtr manager = m_context->GetConfigurationManager()) {
      if (manager->GetChoiceTime() != 0)
        SyncLogInfo(log, "The folder pairs were changed during this run; the new choice is kept for the next run");
      else
        manager->SetFolderAssocTrees(working);
    }
    // The partner gets the tree as this computer keeps it.
    SyncLogInfo(log, "Sending validated tree to remote peer - one more time");
    {
      Notifs::CNotifSyncTree request(localProfile, remoteProfile, working);
      sender->Proceed(request, host, m_port);
      if (!ReplyAs<Notifs::CNotifSyncTreeResponse>(sender))
        throw Error::VmExceptionText("Empty reponse from peer received - (CNotifSyncTreeResponse)", kSource, function,
                                     __LINE__);
    }
    // Each top-level pair and its subtree, items compared and copied.
    CFolderAssocDescNode::NodeVector top;
    working->GetChildren(top);
    for (CFolderAssocDescNodePtr& node : top) {
      CSynchronizerTreeProcessor processor(m_context, m_group, m_port, sender, localOffset, partnerOffset);
      CSynchronizerTreeProcessor::ProcessChildren(*node, processor);
    }
  } catch (Error::VmTerminateException&) {
    RecordFailure("The synchronization was stopped before it finished.");
    if (progress) {
      progress->SetSynchroState(false);
      progress->ActionSwitched("", ActionAborted);
    }
    try {
      Notifs::CNotifSyncClose close;
      close.AddHint(Hints::CHintPtr(new Hints::CHintProgressActionSwitched("", ActionAborted)));
      sender->Proceed(close, host, m_port);
    } catch (...) {
    }
    SyncLogError(log, "Catched Error::VmTerminateException!");
    return;
  } catch (Error::VmException& e) {
    SyncLogError(log, e.GetText());
    RecordFailure(e.GetText());
  } catch (...) {
    SyncLogError(log, "Unhandled exception on CSynchronizer::Proceed");
    RecordFailure("Unhandled exception on CSynchronizer::Proceed");
  }
  // The close ends the sequence on the partner. Not guarded: a partner that is gone shows here.
  Notifs::CNotifSyncClose close;
  sender->Proceed(close, host, m_port);
  if (progress) progress->SetSynchroState(false);
}
