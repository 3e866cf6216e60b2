// The catalogue of peer messages (type ids 1 to 26) and the factories that
// rebuild them from a frame.
#pragma once

#include <string>
#include <vector>

#include "CStringTokenizer.h"
#include "ClassFactoryT.h"
#include "FolderAssocDescTree.h"
#include "FolderDesc.h"
#include "ItemDesc.h"
#include "ItemsListing.h"
#include "Notif.h"
#include "SynchroGroup.h"
#include "VmGuid.h"
#include "VmMemoryBuffer.h"

// The item ids of a deletion: int 1; int count; count GUID items.
class VmGuidVector : public std::vector<VmGuid> {
 public:
  using std::vector<VmGuid>::vector;
  virtual ~VmGuidVector() = default;
  void Serialize(VmMemoryArchive& ar) const;
  // A count larger than the bytes present can hold fails with
  // VmExceptionText instead of filling the vector with empty ids.
  void Deserialize(VmMemoryArchive& ar);
};

namespace Notifs {

// A byte block: int n, then n bytes. A block whose count says more than the
// archive holds reads as an empty buffer. Always a message's last item: where
// the archive allows a detached tail, the block's bytes are not copied (the
// writer sends them from the buffer, the reader takes the archive's bytes
// over).
void WriteDataBlock(VmMemoryArchive& ar, const CRefCountPtr<VmMemoryBuffer>& data);
void ReadDataBlock(VmMemoryArchive& ar, VmMemoryBuffer& data);

// ---------------------------------------------------------------- shared bodies
// Base body only.
template <long Id>
class CNotifPlainT : public CNotif {
 public:
  static constexpr long TypeId = Id;
  long GetType() const override { return Id; }
};

// Base body, then int 1.
template <long Id>
class CNotifVersionedT : public CNotif {
 public:
  static constexpr long TypeId = Id;
  long GetType() const override { return Id; }
  void Serialize(VmMemoryArchive& ar) const override {
    CNotif::Serialize(ar);
    ar.WriteInt(1);
  }
  void Deserialize(VmMemoryArchive& ar) override {
    CNotif::Deserialize(ar);
    ar.SkipItem();
  }
};

// Base body, int 1, then a tree in its own form.
template <long Id, class Tree>
class CNotifTreeT : public CNotif {
 public:
  static constexpr long TypeId = Id;
  CNotifTreeT() : m_tree(new Tree()) {}
  explicit CNotifTreeT(const CRefCountPtr<Tree>& tree) : m_tree(tree ? tree : CRefCountPtr<Tree>(new Tree())) {}
  long GetType() const override { return Id; }
  void Serialize(VmMemoryArchive& ar) const override {
    CNotif::Serialize(ar);
    ar.WriteInt(1);
    m_tree->Serialize(ar);
  }
  void Deserialize(VmMemoryArchive& ar) override {
    CNotif::Deserialize(ar);
    ar.SkipItem();
    m_tree->Deserialize(ar);
  }
  CRefCountPtr<Tree> GetTree() const { return m_tree; }

 protected:
  CRefCountPtr<Tree> m_tree;
};

// ---------------------------------------------------------------- the catalogue
// 1: the peer's plain answer. No base body: int 2, computer name, hints.
class CNotifHandshake : public CNotif {
 public:
  static constexpr long TypeId = 1;
  long GetType() const override { return TypeId; }
  void Serialize(VmMemoryArchive& ar) const override;
  // Takes the name and the hints only from a version above 1.
  void Deserialize(VmMemoryArchive& ar) override;
};

// 2: ends a request sequence; answered with the empty reply.
class CNotifCloseSequence : public CNotifVersionedT<2> {};

// 3: a handler failed. No base body: int 1, error text.
class CNotifExceptionResponse : public CNotif {
 public:
  static constexpr long TypeId = 3;
  CNotifExceptionResponse() = default;
  explicit CNotifExceptionResponse(const std::string& text) : m_text(text) {}
  long GetType() const override { return TypeId; }
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  std::string GetText() const { return m_text; }

 private:
  std::string m_text;
};

// 4: asks for one item of a folder.
class CNotifDownloadItem : public CNotif {
 public:
  static constexpr long TypeId = 4;
  CNotifDownloadItem() : m_itemId(VmGuid::Null) {}
  CNotifDownloadItem(const std::string& profile, const std::string& folderId, const VmGuid& itemId)
      : m_profile(profile), m_folderId(folderId), m_itemId(itemId) {}
  long GetType() const override { return TypeId; }
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  std::string GetProfile() const { return m_profile; }
  std::string GetFolderId() const { return m_folderId; }
  VmGuid GetItemId() const { return m_itemId; }

 private:
  std::string m_profile;
  std::string m_folderId;
  VmGuid m_itemId;
};

// 5: the item asked for. No base body: int 1, descriptor, data block.
class CNotifDownloadItemResponse : public CNotif {
 public:
  static constexpr long TypeId = 5;
  CNotifDownloadItemResponse() : m_item(new CItemDesc()), m_data(new VmMemoryBuffer()) {}
  CNotifDownloadItemResponse(const CItemDescPtr& item, const CRefCountPtr<VmMemoryBuffer>& data);
  long GetType() const override { return TypeId; }
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  CItemDescPtr GetItemDesc() const { return m_item; }
  CRefCountPtr<VmMemoryBuffer> GetData() const { return m_data; }

 private:
  CItemDescPtr m_item;
  CRefCountPtr<VmMemoryBuffer> m_data;
};

// 6: an item to store in a folder of the peer.
class CNotifUploadItem : public CNotif {
 public:
  static constexpr long TypeId = 6;
  CNotifUploadItem() : m_item(new CItemDesc()), m_data(new VmMemoryBuffer()) {}
  CNotifUploadItem(const std::string& profile, const std::string& folderId, const CItemDescPtr& item,
                   const CRefCountPtr<VmMemoryBuffer>& data);
  long GetType() const override { return TypeId; }
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  std::string GetProfile() const { return m_profile; }
  std::string GetFolderId() const { return m_folderId; }
  CItemDescPtr GetItemDesc() const { return m_item; }
  CRefCountPtr<VmMemoryBuffer> GetData() const { return m_data; }

 private:
  std::string m_profile;
  std::string m_folderId;
  CItemDescPtr m_item;
  CRefCountPtr<VmMemoryBuffer> m_data;
};

// 7: asks for the item descriptors of a folder.
class CNotifGetFolderContent : public CNotif {
 public:
  static constexpr long TypeId = 7;
  CNotifGetFolderContent() = default;
  CNotifGetFolderContent(const std::string& profile, const std::string& folderId)
      : m_profile(profile), m_folderId(folderId) {}
  long GetType() const override { return TypeId; }
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  std::string GetProfile() const { return m_profile; }
  std::string GetFolderId() const { return m_folderId; }

 private:
  std::string m_profile;
  std::string m_folderId;
};

// 8: the item descriptors of the folder.
// A reply that was read holds the listing in the comparison's compact form
// and the listing's bytes; the full records are made from those bytes only
// when asked for.
class CNotifGetFolderContentResponse : public CNotif {
 public:
  static constexpr long TypeId = 8;
  CNotifGetFolderContentResponse() : m_items(new CItemsContainer()) {}
  explicit CNotifGetFolderContentResponse(const CItemsContainerPtr& items)
      : m_items(items ? items : CItemsContainerPtr(new CItemsContainer())) {}
  // A listing already written (CItemsContainer's archive form, as
  // IFolder::WriteListing gives it): sent from its own buffer as it is.
  explicit CNotifGetFolderContentResponse(const CRefCountPtr<VmMemoryArchive>& listing);
  long GetType() const override { return TypeId; }
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  // The full records (of a reply that was read: made from its bytes on the
  // first call; empty after TakeListing).
  CItemsContainerPtr GetItems() const;
  // The listing as the comparison reads it.
  CItemsListingPtr GetListing() const;
  // The same, and the listing's bytes are let go.
  CItemsListingPtr TakeListing();

 private:
  mutable CItemsContainerPtr m_items;
  mutable CItemsListingPtr m_listing;
  // Of a reply that was read, or made from a written listing: the
  // container's archive form (read back whole by GetItems when it was
  // passed on as it was written).
  mutable CRefCountPtr<VmMemoryArchive> m_bytes;
};

// 9: items to delete from a folder of the peer.
class CNotifDeleteItems : public CNotif {
 public:
  static constexpr long TypeId = 9;
  CNotifDeleteItems() = default;
  CNotifDeleteItems(const std::string& profile, const std::string& folderId, const VmGuidVector& itemIds)
      : m_profile(profile), m_folderId(folderId), m_itemIds(itemIds) {}
  long GetType() const override { return TypeId; }
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  std::string GetProfile() const { return m_profile; }
  std::string GetFolderId() const { return m_folderId; }
  VmGuidVector GetItemIds() const { return m_itemIds; }

 private:
  std::string m_profile;
  std::string m_folderId;
  VmGuidVector m_itemIds;
};

// 10: the initiator's clock, for the clock agreement.
class CNotifSynchronizeTime : public CNotif {
 public:
  static constexpr long TypeId = 10;
  // The current time.
  CNotifSynchronizeTime();
  long GetType() const override { return TypeId; }
  void Serialize(VmMemoryArchive& ar) const override;
  // A body without the time reads as time 0.
  void Deserialize(VmMemoryArchive& ar) override;
  int64_t GetTime() const { return m_time; }

 private:
  int64_t m_time;
};

// 11: the offsets both sides apply to their time standards.
class CNotifSynchronizeTimeResponse : public CNotif {
 public:
  static constexpr long TypeId = 11;
  CNotifSynchronizeTimeResponse() = default;
  CNotifSynchronizeTimeResponse(int64_t responderOffset, int64_t requesterOffset)
      : m_responderOffset(responderOffset), m_requesterOffset(requesterOffset) {}
  long GetType() const override { return TypeId; }
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  int64_t GetResponderOffset() const { return m_responderOffset; }
  int64_t GetRequesterOffset() const { return m_requesterOffset; }

 private:
  int64_t m_responderOffset = 0;
  int64_t m_requesterOffset = 0;
};

// 12: proposes the partnership. The flag is always sent false.
class CNotifSyncSetup : public CNotif {
 public:
  static constexpr long TypeId = 12;
  CNotifSyncSetup() : m_group(new CSynchroGroup()) {}
  explicit CNotifSyncSetup(const CSynchroGroupPtr& group)
      : m_group(group ? group : CSynchroGroupPtr(new CSynchroGroup())) {}
  long GetType() const override { return TypeId; }
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  CSynchroGroupPtr GetGroup() const { return m_group; }
  bool GetFlag() const { return m_flag; }

 private:
  CSynchroGroupPtr m_group;
  bool m_flag = false;
};

// 13: whether the peer accepted the partnership.
class CNotifSyncSetupResponse : public CNotif {
 public:
  static constexpr long TypeId = 13;
  CNotifSyncSetupResponse() = default;
  explicit CNotifSyncSetupResponse(bool accepted) : m_accepted(accepted) {}
  long GetType() const override { return TypeId; }
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  bool GetAccepted() const { return m_accepted; }
  void SetAccepted(bool accepted) { m_accepted = accepted; }

 private:
  bool m_accepted = false;
};

// 14: asks for the peer's mail profiles.
class CNotifEnumProfiles : public CNotifPlainT<14> {};

// 15: the default profile, then the profile names joined with ";" (no
// version item).
class CNotifEnumProfilesResponse : public CNotif {
 public:
  static constexpr long TypeId = 15;
  CNotifEnumProfilesResponse() : m_profiles("", ";", true) {}
  CNotifEnumProfilesResponse(const std::vector<std::string>& profiles, const std::string& defaultProfile);
  long GetType() const override { return TypeId; }
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  std::vector<std::string> GetProfiles() const { return m_profiles.GetTokens(); }
  std::string GetDefaultProfile() const { return m_defaultProfile; }

 private:
  CStringTokenizer m_profiles;
  std::string m_defaultProfile;
};

// 16: prepares the peer's folder of one pair before its items are compared.
// On the wire the partner key comes before the folder entry id.
class CNotifPreSyncSteps : public CNotif {
 public:
  static constexpr long TypeId = 16;
  CNotifPreSyncSteps() = default;
  CNotifPreSyncSteps(const std::string& profile, int32_t syncType, const std::string& folderId,
                     const std::string& partnerKey)
      : m_profile(profile), m_syncType(syncType), m_folderId(folderId), m_partnerKey(partnerKey) {}
  long GetType() const override { return TypeId; }
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  std::string GetProfile() const { return m_profile; }
  int32_t GetSyncType() const { return m_syncType; }
  std::string GetFolderId() const { return m_folderId; }
  std::string GetPartnerKey() const { return m_partnerKey; }

 private:
  std::string m_profile;
  int32_t m_syncType = 0;
  std::string m_folderId;
  std::string m_partnerKey;
};

// 17: opens the event channel; the connection stays open after the answer.
class CNotifRegisterEventReceiver : public CNotifPlainT<17> {
 public:
  CNotifRegisterEventReceiver() { m_connectionMode = kModeEventChannel; }
};

// 18: a heartbeat on the event channel.
class CNotifHeartbeat : public CNotifPlainT<18> {};

// 19: asks for the folder tree of a profile.
class CNotifGetFoldersTree : public CNotif {
 public:
  static constexpr long TypeId = 19;
  CNotifGetFoldersTree() = default;
  explicit CNotifGetFoldersTree(const std::string& profile) : m_profile(profile) {}
  long GetType() const override { return TypeId; }
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  std::string GetProfile() const { return m_profile; }

 private:
  std::string m_profile;
};

// 20: the folder tree.
class CNotifGetFoldersTreeResponse : public CNotifTreeT<20, CFolderDescTree> {
 public:
  using CNotifTreeT::CNotifTreeT;
};

// 21: the synchronisation has ended.
class CNotifSyncClose : public CNotifPlainT<21> {};

// 22: carries progress hints only.
class CNotifHintsTransporter : public CNotifVersionedT<22> {};

// 23: the association tree of the active partnership, with both profiles as
// the initiator sees them.
class CNotifSyncTree : public CNotif {
 public:
  static constexpr long TypeId = 23;
  CNotifSyncTree() : m_tree(new CFolderAssocDescTree()) {}
  CNotifSyncTree(const std::string& localProfile, const std::string& remoteProfile,
                 const CFolderAssocDescTreePtr& tree)
      : m_localProfile(localProfile),
        m_remoteProfile(remoteProfile),
        m_tree(tree ? tree : CFolderAssocDescTreePtr(new CFolderAssocDescTree())) {}
  long GetType() const override { return TypeId; }
  void Serialize(VmMemoryArchive& ar) const override;
  void Deserialize(VmMemoryArchive& ar) override;
  std::string GetLocalProfile() const { return m_localProfile; }
  std::string GetRemoteProfile() const { return m_remoteProfile; }
  CFolderAssocDescTreePtr GetTree() const { return m_tree; }

 private:
  std::string m_localProfile;
  std::string m_remoteProfile;
  CFolderAssocDescTreePtr m_tree;
};

// 24: the peer's validated association tree.
class CNotifSyncTreeResponse : public CNotifTreeT<24, CFolderAssocDescTree> {
 public:
  using CNotifTreeT::CNotifTreeT;
};

// 25: presence probe; answered with a handshake naming the peer.
class CNotifEcho : public CNotifVersionedT<25> {};

// 26: aborts the peer's running synchronisation.
class CNotifSyncAbort : public CNotifPlainT<26> {};

// ---------------------------------------------------------------- factories
// Every request and reply class: the reading threads and the senders' reply
// reads. The heartbeat is not among them.
typedef TL::CClassFactoryT<
    TL::CTypeListOf<CNotifExceptionResponse, CNotifCloseSequence, CNotifHandshake, CNotifDownloadItem,
                    CNotifDownloadItemResponse, CNotifUploadItem, CNotifGetFolderContent,
                    CNotifGetFolderContentResponse, CNotifDeleteItems, CNotifSynchronizeTime,
                    CNotifSynchronizeTimeResponse, CNotifSyncSetup, CNotifSyncSetupResponse, CNotifEnumProfiles,
                    CNotifEnumProfilesResponse, CNotifPreSyncSteps, CNotifRegisterEventReceiver,
                    CNotifGetFoldersTree, CNotifGetFoldersTreeResponse, CNotifSyncClose, CNotifHintsTransporter,
                    CNotifSyncTree, CNotifSyncTreeResponse, CNotifEcho, CNotifSyncAbort>::Type,
    CNotif, long>
    CNotifFactory;

// The event receiver's: the handshake and the heartbeat.
typedef TL::CClassFactoryT<TL::CTypeListOf<CNotifHandshake, CNotifHeartbeat>::Type, CNotif, long>
    CEventNotifFactory;

// Every class of the catalogue, for tests and tools.
typedef TL::CClassFactoryT<
    TL::CTypeListOf<CNotifHandshake, CNotifCloseSequence, CNotifExceptionResponse, CNotifDownloadItem,
                    CNotifDownloadItemResponse, CNotifUploadItem, CNotifGetFolderContent,
                    CNotifGetFolderContentResponse, CNotifDeleteItems, CNotifSynchronizeTime,
                    CNotifSynchronizeTimeResponse, CNotifSyncSetup, CNotifSyncSetupResponse, CNotifEnumProfiles,
                    CNotifEnumProfilesResponse, CNotifPreSyncSteps, CNotifRegisterEventReceiver, CNotifHeartbeat,
                    CNotifGetFoldersTree, CNotifGetFoldersTreeResponse, CNotifSyncClose, CNotifHintsTransporter,
                    CNotifSyncTree, CNotifSyncTreeResponse, CNotifEcho, CNotifSyncAbort>::Type,
    CNotif, long>
    CAllNotifFactory;

}  // namespace Notifs
