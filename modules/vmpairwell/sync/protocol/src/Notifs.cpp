/*
 * Writes the bodies of the peer messages into an archive and reads them back. Most classes put the
 * base body of CNotif first (mode, protocol version, computer name, hints) and then their own
 * fields, usually behind a version int. The order of the fields is the format, so a Serialize and
 * its Deserialize must change together. Bulk data, such as an item's image or a folder's listing,
 * stands last in its message, which lets the archive send or hand over that buffer without copying
 * it.
 */
#include "Notifs.h"

#include "VmExceptionText.h"
#include "VmHelpers.h"

// ---------------------------------------------------------------- VmGuidVector
void VmGuidVector::Serialize(VmMemoryArchive& ar) const {
  ar.WriteInt(1).WriteInt(static_cast<int32_t>(size()));
  for (const VmGuid& id : *this) id.Serialize(ar);
}

void VmGuidVector::Deserialize(VmMemoryArchive& ar) {
  clear();
  int32_t count = 0;
  ar.SkipItem().ReadInt(count);
  // A negative count reads as an empty list too, and returning here keeps it from becoming a huge
  // number in the unsigned cast below.
  if (count <= 0) return;
  // A GUID item takes 24 bytes (int item 1, then 16 bytes).
  if (static_cast<uint64_t>(count) * 24 > ar.GetLeft())
    throw Error::VmExceptionText(FormatStr("Item id list of %d entries is longer than its message.", count), __FILE__,
                                 "VmGuidVector::Deserialize", __LINE__);
  // The count has passed the length check by now, so a damaged message cannot ask for a huge
  // reservation. The check multiplies in 64 bits because 200 million entries already need 4.8
  // billion bytes, more than 32 bits hold.
  reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    VmGuid id(VmGuid::Null);
    id.Deserialize(ar);
    push_back(id);
  }
}

namespace Notifs {

// Writes the size as an int and then the bytes. A detached tail goes out after the rest of the
// archive, so a caller must write nothing after this block. A null or empty buffer comes down to
// the size 0 alone.
void WriteDataBlock(VmMemoryArchive& ar, const CRefCountPtr<VmMemoryBuffer>& data) {
  DWORD size = data ? data->GetSize() : 0;
  ar.WriteInt(static_cast<int32_t>(size));
  if (!size) return;
  if (ar.IsDetachedTailAllowed())
    ar.SetDetachedTail(data);
  else
    ar.WriteRaw(data->GetData(), size);
}

// A size that is zero, negative or larger than what is left gives an empty buffer and no error,
// with the archive standing just behind the size.
void ReadDataBlock(VmMemoryArchive& ar, VmMemoryBuffer& data) {
  data.Clear();
  int32_t size = 0;
  ar.ReadInt(size);
  if (size <= 0 || static_cast<DWORD>(size) > ar.GetLeft()) return;
  // The tail can be taken over just when the block reaches exactly to the end of the archive; with
  // other items behind it, the block has to be copied out.
  if (ar.IsDetachedTailAllowed() && static_cast<DWORD>(size) == ar.GetLeft()) {
    data.TakeTailOf(ar, ar.GetPosition());
    return;
  }
  data.Reserve(static_cast<DWORD>(size) + 1);
  data.Write(ar.GetCursor(), static_cast<DWORD>(size));
  data.Rewind();
  // Copying from the cursor does not move the archive, so the block is stepped over here for
  // whatever is read next.
  ar.SetPosition(ar.GetPosition() + static_cast<DWORD>(size));
}

// 1
void CNotifHandshake::Serialize(VmMemoryArchive& ar) const {
  // The handshake does without the base body: it sends the name and the hints, while mode and
  // protocol version stay as the receiver's constructor set them.
  ar.WriteInt(2).WriteStringA(m_computerName);
  m_hints.Serialize(ar);
}

void CNotifHandshake::Deserialize(VmMemoryArchive& ar) {
  int32_t version = 0;
  ar.ReadInt(version);
  // A version 1 handshake brings neither name nor hints, so the receiver's own computer name stays
  // in place.
  if (version > 1) {
    ar.ReadStringA(m_computerName);
    m_hints.Deserialize(ar);
  }
}

// 3
void CNotifExceptionResponse::Serialize(VmMemoryArchive& ar) const { ar.WriteInt(1).WriteStringA(m_text); }
void CNotifExceptionResponse::Deserialize(VmMemoryArchive& ar) { ar.SkipItem().ReadStringA(m_text); }

// 4
void CNotifDownloadItem::Serialize(VmMemoryArchive& ar) const {
  CNotif::Serialize(ar);
  ar.WriteInt(1).WriteStringA(m_profile).WriteStringA(m_folderId).WriteGuid(m_itemId);
}
void CNotifDownloadItem::Deserialize(VmMemoryArchive& ar) {
  CNotif::Deserialize(ar);
  ar.SkipItem().ReadStringA(m_profile).ReadStringA(m_folderId).ReadGuid(m_itemId);
}

// 5
CNotifDownloadItemResponse::CNotifDownloadItemResponse(const CItemDescPtr& item,
                                                       const CRefCountPtr<VmMemoryBuffer>& data)
    : m_item(item ? item : CItemDescPtr(new CItemDesc())),
      m_data(data ? data : CRefCountPtr<VmMemoryBuffer>(new VmMemoryBuffer())) {}

// No base body is written, so name, mode and hints of the sender do not reach the other side with
// this message.
void CNotifDownloadItemResponse::Serialize(VmMemoryArchive& ar) const {
  ar.WriteInt(1);
  // The constructor puts an empty record in place of a null item, which is why m_item is followed
  // here without a check.
  m_item->Serialize(ar);
  WriteDataBlock(ar, m_data);
}
void CNotifDownloadItemResponse::Deserialize(VmMemoryArchive& ar) {
  ar.SkipItem();
  m_item->Deserialize(ar);
  ReadDataBlock(ar, *m_data);
}

// 6
CNotifUploadItem::CNotifUploadItem(const std::string& profile, const std::string& folderId,
                                   const CItemDescPtr& item, const CRefCountPtr<VmMemoryBuffer>& data)
    : m_profile(profile),
      m_folderId(folderId),
      m_item(item ? item : CItemDescPtr(new CItemDesc())),
      m_data(data ? data : CRefCountPtr<VmMemoryBuffer>(new VmMemoryBuffer())) {}

void CNotifUploadItem::Serialize(VmMemoryArchive& ar) const {
  CNotif::Serialize(ar);
  ar.WriteInt(1).WriteStringA(m_profile).WriteStringA(m_folderId);
  m_item->Serialize(ar);
  // Stays last, since WriteDataBlock may attach the image as the archive's tail.
  WriteDataBlock(ar, m_data);
}
void CNotifUploadItem::Deserialize(VmMemoryArchive& ar) {
  CNotif::Deserialize(ar);
  ar.SkipItem().ReadStringA(m_profile).ReadStringA(m_folderId);
  m_item->Deserialize(ar);
  ReadDataBlock(ar, *m_data);
}

// 7
void CNotifGetFolderContent::Serialize(VmMemoryArchive& ar) const {
  CNotif::Serialize(ar);
  ar.WriteInt(1).WriteStringA(m_profile).WriteStringA(m_folderId);
}
void CNotifGetFolderContent::Deserialize(VmMemoryArchive& ar) {
  CNotif::Deserialize(ar);
  ar.SkipItem().ReadStringA(m_profile).ReadStringA(m_folderId);
}

// 8
CNotifGetFolderContentResponse::CNotifGetFolderContentResponse(const CRefCountPtr<VmMemoryArchive>& listing)
    : m_bytes(listing ? listing : CRefCountPtr<VmMemoryArchive>(new VmMemoryArchive())) {
  // A listing that has just been written stands at its end; GetItems has to read it from the
  // start.
  m_bytes->Rewind();
}

void CNotifGetFolderContentResponse::Serialize(VmMemoryArchive& ar) const {
  CNotif::Serialize(ar);
  ar.WriteInt(1);
  // Records, once made, win over the raw bytes, so changes made to them through GetItems are what
  // gets sent. With neither at hand, an empty container keeps the body well formed.
  if (m_items || !m_bytes) {
    m_items ? m_items->Serialize(ar) : CItemsContainer().Serialize(ar);
    return;
  }
  // The listing is the message's last item: a frame writer that allows it
  // sends the listing from its own buffer, after the rest.
  if (ar.IsDetachedTailAllowed())
    ar.SetDetachedTail(m_bytes);
  else if (!m_bytes->ForEachPiece([&ar](const BYTE* piece, DWORD n) {
             ar.WriteRaw(piece, n);
             return true;
           }))
    throw Error::VmExceptionText("The folder's listing could not be read back.", __FILE__,
                                 "CNotifGetFolderContentResponse::Serialize", __LINE__);
}
void CNotifGetFolderContentResponse::Deserialize(VmMemoryArchive& ar) {
  CNotif::Deserialize(ar);
  ar.SkipItem();
  // The listing is the message's last item: its bytes are taken over (or
  // copied where the reader does not allow that) and read once into the
  // compact form; no record is made unless GetItems asks for them.
  m_bytes = new VmMemoryArchive();
  if (ar.IsDetachedTailAllowed()) {
    m_bytes->TakeTailOf(ar, ar.GetPosition());
  } else if (ar.GetLeft() > 0) {
    m_bytes->Reserve(ar.GetLeft() + 1);
    m_bytes->Write(ar.GetCursor(), ar.GetLeft());
    m_bytes->Rewind();
    ar.SetPosition(ar.GetSize());
  }
  // Records left from earlier contents would otherwise be preferred to the new bytes by both
  // GetItems and Serialize.
  m_items = nullptr;
  m_listing = new CItemsListing();
  m_listing->Deserialize(*m_bytes);
  // Building the listing has read the bytes to their end; GetItems may need them again from the
  // start.
  m_bytes->Rewind();
}

// Makes the records on first use and keeps them, so later calls return the same container. Without
// bytes to read, that container is empty.
CItemsContainerPtr CNotifGetFolderContentResponse::GetItems() const {
  if (!m_items && m_bytes && m_bytes->PassesBytesOn()) {
    // A listing made here and passed on as it was written (not received):
    // read back whole for the records.
    CRefCountPtr<VmMemoryArchive> whole(new VmMemoryArchive());
    m_bytes->ForEachPiece([&whole](const BYTE* piece, DWORD n) {
      whole->WriteRaw(piece, n);
      return true;
    });
    whole->Rewind();
    // The copy in memory replaces the one that was passed on, so later reads and sends work from
    // it.
    m_bytes = whole;
  }
  if (!m_items) {
    m_items = new CItemsContainer();
    if (m_bytes) {
      m_items->Deserialize(*m_bytes);
      m_bytes->Rewind();
    }
  }
  return m_items;
}

CItemsListingPtr CNotifGetFolderContentResponse::GetListing() const {
  // A received message already has its listing from Deserialize; one made here gets it from the
  // records.
  if (!m_listing) m_listing = new CItemsListing(*GetItems());
  return m_listing;
}

CItemsListingPtr CNotifGetFolderContentResponse::TakeListing() {
  // Has to come before the bytes are dropped, because for a message made here the listing is built
  // from them.
  CItemsListingPtr listing = GetListing();
  // Frees the message's hold on the raw bytes. If no records were made before, GetItems gives an
  // empty container from now on.
  m_bytes = nullptr;
  return listing;
}

// 9
void CNotifDeleteItems::Serialize(VmMemoryArchive& ar) const {
  CNotif::Serialize(ar);
  ar.WriteInt(1).WriteStringA(m_profile).WriteStringA(m_folderId);
  m_itemIds.Serialize(ar);
}
void CNotifDeleteItems::Deserialize(VmMemoryArchive& ar) {
  CNotif::Deserialize(ar);
  ar.SkipItem().ReadStringA(m_profile).ReadStringA(m_folderId);
  m_itemIds.Deserialize(ar);
}

// 10
CNotifSynchronizeTime::CNotifSynchronizeTime() : m_time(0) { GetTime64(m_time); }

void CNotifSynchronizeTime::Serialize(VmMemoryArchive& ar) const {
  CNotif::Serialize(ar);
  ar.WriteInt(1).WriteInt64(m_time);
}
void CNotifSynchronizeTime::Deserialize(VmMemoryArchive& ar) {
  CNotif::Deserialize(ar);
  // The constructor has put the receiver's own clock here. Clearing it makes a body without a time
  // read as 0 and not as a plausible but wrong time.
  m_time = 0;
  ar.SkipItem().ReadInt64(m_time);
}

// 11
void CNotifSynchronizeTimeResponse::Serialize(VmMemoryArchive& ar) const {
  CNotif::Serialize(ar);
  ar.WriteInt(1).WriteInt64(m_responderOffset).WriteInt64(m_requesterOffset);
}
void CNotifSynchronizeTimeResponse::Deserialize(VmMemoryArchive& ar) {
  CNotif::Deserialize(ar);
  ar.SkipItem().ReadInt64(m_responderOffset).ReadInt64(m_requesterOffset);
}

// 12
void CNotifSyncSetup::Serialize(VmMemoryArchive& ar) const {
  CNotif::Serialize(ar);
  m_group->Serialize(ar);
  ar.WriteBool(m_flag);
}
void CNotifSyncSetup::Deserialize(VmMemoryArchive& ar) {
  CNotif::Deserialize(ar);
  m_group->Deserialize(ar);
  ar.ReadBool(m_flag);
}

// 13
void CNotifSyncSetupResponse::Serialize(VmMemoryArchive& ar) const {
  CNotif::Serialize(ar);
  ar.WriteInt(1).WriteBool(m_accepted);
}
void CNotifSyncSetupResponse::Deserialize(VmMemoryArchive& ar) {
  CNotif::Deserialize(ar);
  ar.SkipItem().ReadBool(m_accepted);
}

// 15
CNotifEnumProfilesResponse::CNotifEnumProfilesResponse(const std::vector<std::string>& profiles,
                                                       const std::string& defaultProfile)
    : m_profiles("", ";", true), m_defaultProfile(defaultProfile) {
  for (const std::string& p : profiles) m_profiles.Add(p);
}

void CNotifEnumProfilesResponse::Serialize(VmMemoryArchive& ar) const {
  CNotif::Serialize(ar);
  // The names travel as one string, so {"A", "B", "C"} is sent as "A;B;C" and split again on
  // arrival. There is no version int in this body.
  ar.WriteStringA(m_defaultProfile).WriteStringA(m_profiles.Join(";"));
}
void CNotifEnumProfilesResponse::Deserialize(VmMemoryArchive& ar) {
  CNotif::Deserialize(ar);
  std::string joined;
  ar.ReadStringA(m_defaultProfile).ReadStringA(joined);
  m_profiles.Tokenize(joined);
}

// 16
void CNotifPreSyncSteps::Serialize(VmMemoryArchive& ar) const {
  CNotif::Serialize(ar);
  // The partner key goes before the folder id.
  ar.WriteInt(1).WriteStringA(m_profile).WriteInt(m_syncType).WriteStringA(m_partnerKey).WriteStringA(m_folderId);
}
void CNotifPreSyncSteps::Deserialize(VmMemoryArchive& ar) {
  CNotif::Deserialize(ar);
  ar.SkipItem().ReadStringA(m_profile).ReadInt(m_syncType).ReadStringA(m_partnerKey).ReadStringA(m_folderId);
}

// 19
void CNotifGetFoldersTree::Serialize(VmMemoryArchive& ar) const {
  CNotif::Serialize(ar);
  ar.WriteInt(1).WriteStringA(m_profile);
}
void CNotifGetFoldersTree::Deserialize(VmMemoryArchive& ar) {
  CNotif::Deserialize(ar);
  ar.SkipItem().ReadStringA(m_profile);
}

// 23
void CNotifSyncTree::Serialize(VmMemoryArchive& ar) const {
  CNotif::Serialize(ar);
  ar.WriteInt(1).WriteStringA(m_localProfile).WriteStringA(m_remoteProfile);
  m_tree->Serialize(ar);
}
void CNotifSyncTree::Deserialize(VmMemoryArchive& ar) {
  CNotif::Deserialize(ar);
  ar.SkipItem().ReadStringA(m_localProfile).ReadStringA(m_remoteProfile);
  m_tree->Deserialize(ar);
}

}  // namespace Notifs
