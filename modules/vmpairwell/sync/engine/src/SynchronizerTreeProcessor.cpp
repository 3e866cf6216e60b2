#include "SynchronizerTreeProcessor.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <set>

#include "StoreText.h"
#include "VmExceptionText.h"
#include "VmTerminateException.h"

namespace {

const char* const kSource = "Synchronizer";
const char* const kFunction = "CSynchronizerTreeProcessor::operator ()";

Hints::CHintPtr ActionHint(const std::string& name, int action) {
  return Hints::CHintPtr(new Hints::CHintProgressActionSwitched(name, action));
}

}  // namespace

CSynchronizerTreeProcessor::CSynchronizerTreeProcessor(const ISynchronizerContextPtr& context,
                                                       const CSynchroGroupPtr& group, int port,
                                                       const CNotificationSenderSerialPtr& sender, int64_t localOffset,
                                                       int64_t partnerOffset)
    : m_context(context),
      m_group(group),
      m_port(port),
      m_localOffset(localOffset),
      m_partnerOffset(partnerOffset),
      m_sender(sender) {}

void CSynchronizerTreeProcessor::ProcessChildren(CFolderAssocDescNode& node, CSynchronizerTreeProcessor& processor) {
  processor(node);
  CFolderAssocDescNode::NodeVector children;
  node.GetChildren(children);
  for (CFolderAssocDescNodePtr& child : children) ProcessChildren(*child, processor);
}

void CSynchronizerTreeProcessor::AbortCheck() {
  if (m_progress && m_progress->GetAbortEvent().Consume()) throw Error::VmTerminateException();
}

void CSynchronizerTreeProcessor::Send(Notifs::CNotif& message) { m_sender->Proceed(message, m_group->GetName(), m_port); }

CSynchronizerTreeProcessor::SComparison CSynchronizerTreeProcessor::Compare(
    const CItemsContainer& local, const CItemsContainer& remote, const std::string& thisComputer,
    const std::string& partnerComputer, int64_t localOffset, int64_t partnerOffset,
    const std::function<void()>& abortCheck, const std::set<VmGuid>& removedHere) {
  return Compare(local, CItemsListing(remote), thisComputer, partnerComputer, localOffset, partnerOffset, abortCheck,
                 removedHere);
}

CSynchronizerTreeProcessor::SComparison CSynchronizerTreeProcessor::Compare(
    const CItemsContainer& local, const CItemsListing& remote, const std::string& /*thisComputer*/,
    const std::string& partnerComputer, int64_t localOffset, int64_t partnerOffset,
    const std::function<void()>& abortCheck, const std::set<VmGuid>& removedHere) {
  SComparison result;
  // The local records are walked in the container itself, under its lock: no
  // snapshot (and no reference step) of tens of thousands of records.
  local.VisitEntries([&](const std::vector<CItemsContainer::SEntry>& localEntries) {
    result = CompareEntries(localEntries, remote, partnerComputer, localOffset, partnerOffset, abortCheck, removedHere);
  });
  return result;
}

CSynchronizerTreeProcessor::SComparison CSynchronizerTreeProcessor::CompareEntries(
    const std::vector<CItemsContainer::SEntry>& localEntries, const CItemsListing& remote,
    const std::string& partnerComputer, int64_t localOffset, int64_t partnerOffset,
    const std::function<void()>& abortCheck, const std::set<VmGuid>& removedHere) {
  SComparison result;
  // Both listings are in id order: one pass meets every id once, only here,
  // only there or on both sides. In each list the decisions for items on
  // both sides follow those for items on one side.
  const std::vector<CItemsListing::SEntry>& remoteEntries = remote.GetEntries();
  std::vector<CItemDescPtr> uploadBoth;
  VmGuidVector downloadBoth;

  auto onlyHere = [&](const CItemsContainer::SEntry& e) {
    if (abortCheck) abortCheck();
    if (!e.item) return;
    CItemActivitiesListPtr activities = e.item->GetActivities();
    if (!activities) return;
    // This computer itself sent the item to the partner and heard it was
    // stored, or had it from the partner: the partner has deleted it since.
    // An item merely offered to the partner is sent again; a partner that
    // deleted it refuses it and deletes it here when it synchronises.
    if (activities->HasExchangedWith(partnerComputer))
      result.removeHere.push_back(e.id);
    else
      result.upload.push_back(e.item);
  };
  auto onlyThere = [&](const CItemsListing::SEntry& e) {
    // Deleted on the partner only on this computer's own record that it held
    // the item and removed it; what the partner's record says is not enough
    // (a download that never completed is fetched again).
    if (removedHere.count(e.id))
      result.remove.push_back(e.id);
    else
      result.download.push_back(e.id);
  };
  std::string makerL;
  auto onBoth = [&](const CItemsContainer::SEntry& le, const CItemsListing::SEntry& r) {
    const VmGuid& id = le.id;
    const CItemDescPtr& l = le.item;
    if (!l) return;
    // One look at the record and one at its list (held by the record, which
    // the container holds).
    const CItemDesc::SVersionFacts facts = l->GetVersionFacts();
    const CItemActivitiesList* activities = l->PeekActivities();
    makerL.clear();
    // The partner holds the item: what was offered to it arrived.
    if (activities && activities->HasOfferedTo(partnerComputer, makerL)) result.confirm.push_back(l);
    // Each descriptor carries the time of its version on the shared scale
    // (saturated: the values come from the partner's records) and the
    // computer that made it. The same time made on the same computer is one
    // version.
    const int64_t versionR = CItemsListing::GetVersionTime(r);
    const int64_t versionL = SaturatingAdd(facts.sourceModificationTime, facts.clockOffset);
    if (versionR == versionL) {
      const std::string& makerR = remote.GetMaker(r);
      if (StoreText::EqualNoCase(makerL, makerR)) {
        if (facts.readFlagChanged)
          uploadBoth.push_back(l);
        else if (r.readFlagChanged)
          downloadBoth.push_back(id);
        return;
      }
      // Two versions that no time orders (changed on both computers in the
      // same second): the one that both computers pick by the same rule,
      // whichever of them compares. The loser is kept in its computer's
      // backup folder when the winner replaces it.
      if (CItemDesc::WinsTie(makerL, makerR))
        uploadBoth.push_back(l);
      else
        downloadBoth.push_back(id);
      return;
    }
    int64_t tr = SaturatingAdd(r.sourceModificationTime, partnerOffset);
    int64_t tl = SaturatingAdd(facts.sourceModificationTime, localOffset);
    if (tr != tl) {
      if (tr > tl)
        downloadBoth.push_back(id);
      else
        uploadBoth.push_back(l);
      return;
    }
    // The two computers' times say the same while the versions differ: the
    // makers decide when the rule tells the versions apart, else the newer
    // version.
    const std::string& makerR = remote.GetMaker(r);
    bool lWins = CItemDesc::WinsTie(makerL, makerR), rWins = CItemDesc::WinsTie(makerR, makerL);
    bool localWins = lWins != rWins ? lWins : versionL > versionR;
    if (localWins)
      uploadBoth.push_back(l);
    else
      downloadBoth.push_back(id);
  };

  // Items on both sides are decided as the pass meets them; those on one
  // side (few, once the folders are in step) after it, each side in turn.
  std::vector<size_t> localOnly, remoteOnly;
  for (size_t i = 0, j = 0; i < localEntries.size() || j < remoteEntries.size();) {
    if (j == remoteEntries.size() || (i < localEntries.size() && localEntries[i].id < remoteEntries[j].id)) {
      localOnly.push_back(i++);
    } else if (i == localEntries.size() || remoteEntries[j].id < localEntries[i].id) {
      remoteOnly.push_back(j++);
    } else {
      PrefetchRecordsAhead(localEntries, i);
      onBoth(localEntries[i++], remoteEntries[j++]);
    }
  }
  for (size_t i : localOnly) onlyHere(localEntries[i]);
  if (abortCheck) abortCheck();
  for (size_t j : remoteOnly) onlyThere(remoteEntries[j]);
  if (abortCheck) abortCheck();
  result.upload.insert(result.upload.end(), uploadBoth.begin(), uploadBoth.end());
  result.download.insert(result.download.end(), downloadBoth.begin(), downloadBoth.end());
  return result;
}

void CSynchronizerTreeProcessor::operator()(CFolderAssocDescNode& node) {
  Error::IVmLogFile* log = m_context ? m_context->GetLog() : nullptr;
  // Nothing runs without a progress to report to.
  m_progress = m_context ? m_context->GetProgress() : ISynchronizerProgressPtr();
  if (!m_progress) throw Error::VmExceptionText("No progress inteface provided.", kSource, kFunction, __LINE__);
  IMessageStorePtr store = m_context->GetMessageStore();
  // Only a selected pair is synchronised.
  const CFolderAssocDesc& assoc = node.GetValue();
  if (assoc.GetState() != AssocSelected) return;
  // Both folders of the pair, and the first-sync type chosen for it.
  CFolderDescPtr localDesc = assoc.GetLocalFolder();
  CFolderDescPtr remoteDesc = assoc.GetRemoteFolder();
  if (!localDesc || !remoteDesc) return;
  const std::string localId = localDesc->GetEntryId();
  const std::string remoteId = remoteDesc->GetEntryId();
  const std::string localName = localDesc->GetName();
  const std::string remoteName = remoteDesc->GetName();
  int32_t syncType = FirstSyncKeepBoth;
  if (CFolderAssocSyncTypeVectorPtr types = assoc.GetSyncTypes()) {
    int32_t active = types->GetActiveIndex();
    CFolderAssocSyncTypePtr type = active >= 0 ? types->Peek(static_cast<size_t>(active)) : CFolderAssocSyncTypePtr();
    if (type) syncType = type->GetValue();
  }
  const std::string localProfile = m_group->GetLocalProfile();
  const std::string remoteProfile = m_group->GetRemoteProfile();
  // A pair whose folder is still to be made (or could not be made) has no
  // entry id on one side; it waits for its folder task.
  if (localId.empty() || remoteId.empty()) {
    SyncLogError(log, FormatStr("The folder pair '%s' - '%s' has no folder on %s yet. Pair skipped.", localName.c_str(),
                                remoteName.c_str(), localId.empty() ? "this computer" : "the partner"));
    return;
  }
  // A folder gone from this computer's store is left out.
  IFolderPtr folder = store->FindFolder(localProfile, localId);
  if (!folder) return;
  // Tell the log and the window which folder starts.
  SyncLogInfo(log, std::string(85, '-'));
  SyncLogInfo(log, FormatStr("Preparing to synchronize '%s' folder", localName.c_str()));
  m_progress->FolderSwitched(localName, localId);
  m_progress->ActionSwitched(localName, ActionPreparing);
  // The partner prepares its folder (and erases it first where its side gives way).
  {
    Notifs::CNotifPreSyncSteps request(remoteProfile, syncType, remoteId, m_group->GetId());
    request.AddHint(Hints::CHintPtr(new Hints::CHintProgressFolderSwitched(folder->GetName(), remoteId)));
    request.AddHint(ActionHint(remoteName, ActionPreparing));
    Send(request);
  }
  // First run of this partnership on the folder, and the partner's content wins: empty it here.
  if (folder->RegisterSyncPartner(m_group->GetId()) && syncType == FirstSyncKeepOther) {
    SyncLogInfo(log, "Eraseing folder content.");
    if (!store->EraseFolderContents(localProfile, localId)) SyncLogInfo(log, "Failed to erase folder content.");
  }
  // The comparison starts.
  const std::string folderName = folder->GetName();
  SyncLogInfo(log, "Comparing local and remote folders");
  m_progress->ActionSwitched(folderName, ActionComparing);
  // The partner's item list is asked for first: the partner reads its folder
  // while this computer brings its own item cache up to date with the store.
  Notifs::CNotifGetFolderContent contentRequest(remoteProfile, remoteId);
  contentRequest.AddHint(ActionHint(folderName, ActionComparing));
  m_sender->Post(contentRequest, m_group->GetName(), m_port);
  try {
    folder->RefreshMetadata(m_context->GetTimeStandard()->GetOffset());
  } catch (...) {
    // The answer is taken off the connection, so that the next request
    // does not read it as its own.
    try {
      m_sender->Collect();
    } catch (...) {
    }
    throw;
  }
  m_sender->Collect();
  auto* content = ReplyAs<Notifs::CNotifGetFolderContentResponse>(m_sender);
  if (!content)
    throw Error::VmExceptionText("Empty reponse from peer received (CNotifGetFolderContent)", kSource, kFunction,
                                 __LINE__);
  Notifs::CNotifPtr keepReply = m_sender->GetReply();
  // Both lists and both computers' names for the comparison.
  const std::string thisComputer = contentRequest.GetComputerName();
  const std::string partnerComputer = content->GetComputerName();
  CItemsContainerPtr localItems = folder->GetItems();
  // The partner's listing in its compact form; its bytes are let go here.
  CItemsListingPtr remoteItems = content->TakeListing();
  SyncLogInfo(log, FormatStr("Local Items Count: '%d' Remote Items Count '%d'", static_cast<int>(localItems->GetCount()),
                             static_cast<int>(remoteItems->GetCount())));
  // Decide per item: delete here, delete there, download or upload; deletions here happen now.
  const std::set<VmGuid> removedHere = folder->GetRemovedItemIds();
  SComparison plan = Compare(*localItems, *remoteItems, thisComputer, partnerComputer, m_localOffset, m_partnerOffset,
                             [this] { AbortCheck(); }, removedHere);
  for (const CItemDescPtr& item : plan.confirm)
    if (CItemActivitiesListPtr activities = item->GetActivities()) activities->ConfirmOffers(partnerComputer);
  for (const VmGuid& id : plan.removeHere) {
    SyncLogInfo(log, FormatStr("Removing local item - ID: %s", id.ToString().c_str()));
    folder->DeleteItemById(id);
  }
  // Removals that the partner no longer holds need not be remembered for it
  // (with none, the partner's ids are not gathered at all).
  if (!removedHere.empty() || !plan.removeHere.empty()) {
    std::set<VmGuid> partnerIds;
    for (const CItemsListing::SEntry& e : remoteItems->GetEntries()) partnerIds.insert(partnerIds.end(), e.id);
    folder->ForgetRemovedItems(partnerComputer, partnerIds);
  }
  remoteItems = nullptr;
  for (const VmGuid& id : plan.remove)
    SyncLogInfo(log, FormatStr("Remote item marked to be deleted - ID: %s", id.ToString().c_str()));
  // Both windows show the removal step.
  SyncLogInfo(log, FormatStr("Sending item removal request - %d items to remove", static_cast<int>(plan.remove.size())));
  m_progress->ActionSwitched(folderName, ActionRemoving);
  AbortCheck();
  {
    Notifs::CNotifHintsTransporter hints;
    hints.AddHint(ActionHint(folderName, ActionRemoving));
    Send(hints);
  }
  // The partner deletes the items deleted here.
  if (!plan.remove.empty()) {
    AbortCheck();
    Notifs::CNotifDeleteItems request(remoteProfile, remoteId, plan.remove);
    Send(request);
    if (!ReplyAs<Notifs::CNotifHandshake>(m_sender))
      throw Error::VmExceptionText("Empty reponse from peer received (CNotifDeleteItems).", kSource, kFunction,
                                   __LINE__);
  }
  // One progress range for all the items that travel, on both sides.
  const int total = static_cast<int>(plan.download.size() + plan.upload.size());
  m_progress->SetRange(total);
  m_progress->SetPos(0);
  AbortCheck();
  {
    Notifs::CNotifHintsTransporter hints;
    hints.AddHint(Hints::CHintPtr(new Hints::CHintSetProgressRange(total)));
    hints.AddHint(Hints::CHintPtr(new Hints::CHintSetProgressPos(0)));
    hints.AddHint(ActionHint(folderName, ActionDownloading));
    Send(hints);
  }
  // Uploads: the items newer here.
  SyncLogInfo(log, "");
  SyncLogInfo(log, FormatStr("Uploading %d items", static_cast<int>(plan.upload.size())));
  m_progress->ActionSwitched(folderName, ActionUploading);
  int position = 0;
  // Items new to the partner are first recorded as offered, and that record
  // is written before any is sent: should this program end after the partner
  // stored one and before its answer is recorded, this computer still knows
  // the partner may hold it (a deletion here then reaches the partner, and
  // the item is never fetched back as new).
  const std::string partner = m_group->GetPartnerComputerName();
  for (CItemDescPtr& item : plan.upload) {
    CItemActivitiesListPtr activities = item->GetActivities();
    if (activities && !activities->HasExchangedWith(partner) && !activities->HasOfferedTo(partner))
      activities->Add(CItemActivity(partner, activityOffered));
  }
  folder->SaveCache();
  // An item that fails is logged and skipped; an abort ends the run. Items
  // go several at a time, each on its own connection, so that the next item
  // is read here while the partner stores the last (and finds the one after
  // waiting on its connection); each answer is handled
  // in the order the items went, and all are in before the run goes on.
  CRequestLanes lanes(m_sender, plan.upload.size() > 1 ? kUploadLanes : 1, m_group->GetName(), m_port,
                      kUploadDepth);
  // A skipped item fails the run (the first reason is the run's): the run
  // goes on with the other items, but does not count as finished.
  Sync::CSynchroIndicatorPtr indicator;
  if (auto* context = dynamic_cast<Sync::CSynchronizerContext*>(m_context.Get()))
    indicator = context->GetSynchroIndicator();
  auto fail = [indicator](const std::string& text) {
    if (indicator) indicator->RecordFailure(text, false);
  };
  try {
    for (CItemDescPtr& item : plan.upload) {
      try {
        AbortCheck();
        ++position;
        if (position <= total) m_progress->SetPos(position);
        VmGuid id = item->GetId();
        SyncLogInfo(log, FormatStr("Uploading item - ID: %s - Display name: '%s'", id.ToString().c_str(),
                                   item->GetSubject().c_str()));
        CRefCountPtr<VmMemoryBuffer> data = folder->GetItemData(id);
        Notifs::CNotifUploadItem request(remoteProfile, remoteId, item, data);
        request.AddHint(Hints::CHintPtr(new Hints::CHintSetProgressPos(position)));
        request.AddHint(ActionHint(folderName, ActionDownloading));
        // The partner takes in one large frame at a time.
        const bool alone = data && data->GetSize() >= kAloneImageSize;
        lanes.Post(
            request,
            [item, partner, log, fail](CNotificationSenderSerial& lane) {
              try {
                lane.Collect();
                if (!dynamic_cast<Notifs::CNotifHandshake*>(lane.GetReply().Get()))
                  throw Error::VmExceptionText("Failed to upload message. Empty response from server received.", "",
                                               0);
                if (CItemActivitiesListPtr activities = item->GetActivities())
                  if (!activities->ConfirmOffers(partner)) activities->Add(CItemActivity(partner, activityDownloaded));
              } catch (Error::VmException& e) {
                SyncLogError(log, FormatStr("%s. Message skipped.", e.GetText().c_str()));
                fail(e.GetText());
              } catch (...) {
                SyncLogError(log, "Unhandled exception while uploading item. Message skipped.");
                fail("Unhandled exception while uploading item.");
              }
            },
            alone);
      } catch (Error::VmTerminateException&) {
        throw;
      } catch (Error::VmException& e) {
        SyncLogError(log, FormatStr("%s. Message skipped.", e.GetText().c_str()));
        fail(e.GetText());
      } catch (...) {
        SyncLogError(log, "Unhandled exception while uploading item. Message skipped.");
        fail("Unhandled exception while uploading item.");
      }
    }
    lanes.Drain();
  } catch (...) {
    lanes.Drain();
    throw;
  }
  // The uploads' activities are kept in the cache, which knows itself
  // whether a record changed, so it is written only then.
  folder->SaveCache();
  // Downloads: the items newer on the partner (the partner's window shows it uploading).
  SyncLogInfo(log, "");
  SyncLogInfo(log, FormatStr("Downloading %d items", static_cast<int>(plan.download.size())));
  m_progress->ActionSwitched(folderName, ActionDownloading);
  AbortCheck();
  {
    Notifs::CNotifHintsTransporter hints;
    hints.AddHint(ActionHint(folderName, ActionUploading));
    Send(hints);
  }
  // Each download is stored only when it is the item asked for; a failure skips the item.
  // Received items are written to the cache file when due (SaveItem) and
  // all together when the downloads end, also by an abort or a failure.
  struct SDownloadsSaver {
    IFolderPtr folder;
    Error::IVmLogFile* log;
    ~SDownloadsSaver() {
      try {
        folder->SaveCache();
      } catch (const Error::VmException& e) {
        SyncLogError(log, e.GetText());
      } catch (...) {
        SyncLogError(log, "Failed to save the folder's items cache.");
      }
    }
  } downloadsSaver{folder, log};
  // Requests go several ahead on the run's connection, so that the partner
  // reads the next items while this computer stores the last; the partner
  // serves them one after the other, and each answer is stored in turn.
  CRequestLanes downloads(m_sender, 1, m_group->GetName(), m_port, kDownloadDepth);
  const std::string partnerName = m_group->GetPartnerComputerName();
  // A download that fails, when asked for or when answered, skips its item.
  auto skipped = [log, fail](const VmGuid& id, const char* why) {
    fail(why ? why : "Unhandled exception while downloading item.");
    SyncLogError(log, why ? FormatStr("%s - ID: %s . Message skipped.", why, id.ToString().c_str())
                          : FormatStr("Unhandled exception while downloading item - ID: %s. Message skipped.",
                                      id.ToString().c_str()));
  };
  try {
    for (const VmGuid& id : plan.download) {
      try {
        AbortCheck();
        ++position;
        if (position <= total) m_progress->SetPos(position);
        Notifs::CNotifDownloadItem request(remoteProfile, remoteId, id);
        request.AddHint(Hints::CHintPtr(new Hints::CHintSetProgressPos(position)));
        request.AddHint(ActionHint(folderName, ActionUploading));
        downloads.Post(request, [id, folder, partnerName, log, skipped](CNotificationSenderSerial& lane) {
          try {
            lane.Collect();
            Notifs::CNotifPtr keep = lane.GetReply();
            auto* reply = dynamic_cast<Notifs::CNotifDownloadItemResponse*>(keep.Get());
            if (!reply) throw Error::VmExceptionText("Empty reponse from peer received (CNotifDownloadItem)", "", 0);
            CItemDescPtr received = reply->GetItemDesc();
            // The partner sent what it was asked for, or nothing is stored.
            if (!received || received->GetId() != id)
              throw Error::VmExceptionText("The partner sent another item than the one asked for", "", 0);
            if (CItemActivitiesListPtr activities = received->GetActivities())
              activities->Add(CItemActivity(partnerName, activityUploaded));
            folder->SaveItem(received, reply->GetData());
            SyncLogInfo(log, FormatStr("Message downloaded - ID: '%s' - Subject: '%s'",
                                       received->GetId().ToString().c_str(), received->GetSubject().c_str()));
          } catch (Error::VmException& e) {
            skipped(id, e.GetText().c_str());
          } catch (...) {
            skipped(id, nullptr);
          }
        });
      } catch (Error::VmTerminateException&) {
        throw;
      } catch (Error::VmException& e) {
        skipped(id, e.GetText().c_str());
      } catch (...) {
        skipped(id, nullptr);
      }
    }
    downloads.Drain();
  } catch (...) {
    downloads.Drain();
    throw;
  }
  // The folder is done on both sides.
  m_progress->ActionSwitched(folderName, ActionFinished);
  AbortCheck();
  {
    Notifs::CNotifHintsTransporter hints;
    hints.AddHint(ActionHint(folderName, ActionFinished));
    Send(hints);
  }
}
