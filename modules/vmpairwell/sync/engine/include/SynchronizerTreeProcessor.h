// Synchronises the contents of one folder pair with the partner: prepares
// the pair on both sides, fetches the partner's item list, compares it with
// this computer's, then deletes, sends and receives items, all through the
// run's request sequence.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "FolderAssocDescTree.h"
#include "ItemsListing.h"
#include "NotificationSenders.h"
#include "SocketReader.h"
#include "SynchroGroup.h"
#include "SynchronizerContext.h"

class CSynchronizerTreeProcessor {
 public:
  CSynchronizerTreeProcessor(const ISynchronizerContextPtr& context, const CSynchroGroupPtr& group, int port,
                             const CNotificationSenderSerialPtr& sender, int64_t localOffset, int64_t partnerOffset);
  virtual ~CSynchronizerTreeProcessor() = default;

  // Processes one folder pair.
  void operator()(CFolderAssocDescNode& node);

  // The node, then each child subtree in stored order.
  static void ProcessChildren(CFolderAssocDescNode& node, CSynchronizerTreeProcessor& processor);

  // What the comparison decided for one folder pair.
  struct SComparison {
    std::vector<CItemDescPtr> upload;
    VmGuidVector download;
    VmGuidVector remove;      // to delete on the partner
    VmGuidVector removeHere;  // to delete on this computer
    std::vector<CItemDescPtr> confirm;  // offered to the partner and held there
  };
  // Compares the two item sets. An item only here was deleted on the partner
  // when this computer's own records say the partner had it (it was sent
  // there and stored, or came from there), else it is new here. An item only
  // on the partner is deleted there when this computer removed it
  // (removedHere), else it is fetched. An item on both sides goes the way of
  // its newer version or of its read-flag change; two versions that no time
  // orders go the way of the one both computers pick alike
  // (CItemDesc::WinsTie).
  static SComparison Compare(const CItemsContainer& local, const CItemsListing& remote,
                             const std::string& thisComputer, const std::string& partnerComputer, int64_t localOffset,
                             int64_t partnerOffset, const std::function<void()>& abortCheck,
                             const std::set<VmGuid>& removedHere = {});
  // The same with the partner's full records.
  static SComparison Compare(const CItemsContainer& local, const CItemsContainer& remote,
                             const std::string& thisComputer, const std::string& partnerComputer, int64_t localOffset,
                             int64_t partnerOffset, const std::function<void()>& abortCheck,
                             const std::set<VmGuid>& removedHere = {});

  // Connections that carry a folder's uploads at once.
  static constexpr size_t kUploadLanes = 2;
  // Uploads sent on one connection before the first of them is answered:
  // the partner finds the next item waiting when it has stored one, and a
  // connection that falls behind for a while (the partner's two readers
  // take turns at its store) does not leave the other without work. The
  // partner commits what a connection brought in one group once nothing
  // more waits on it, so the depth is also the size of its groups (up to
  // its kMaxHeldAnswers).
  static constexpr size_t kUploadDepth = 16;
  // Downloads asked for ahead on the run's connection (the partner serves
  // them one at a time, so it holds one item image at a time).
  static constexpr size_t kDownloadDepth = 8;
  // An item image at least this large travels with no other in flight: the
  // partner collects such frames apart and takes in one at a time.
  static constexpr size_t kAloneImageSize = Net::CSocketReader::kSpillLimit - 0x10000;

 private:
  // Compare over the local records as the container holds them.
  static SComparison CompareEntries(const std::vector<CItemsContainer::SEntry>& local, const CItemsListing& remote,
                                    const std::string& partnerComputer, int64_t localOffset, int64_t partnerOffset,
                                    const std::function<void()>& abortCheck, const std::set<VmGuid>& removedHere);
  void AbortCheck();
  void Send(Notifs::CNotif& message);

  ISynchronizerContextPtr m_context;
  CSynchroGroupPtr m_group;
  int m_port;
  int64_t m_localOffset;
  int64_t m_partnerOffset;
  CNotificationSenderSerialPtr m_sender;
  ISynchronizerProgressPtr m_progress;
};
