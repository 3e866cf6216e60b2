// The program's record of one item of a synchronised folder, the list of
// its transfers with partners, and a set of records keyed by item id.
// A folder holds tens of thousands of records (its cache, and the partner's
// listing while the two are compared), so a record keeps no lock of its
// own: records and lists take one of a few shared locks, picked by their
// address, and never hold two at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "StoreArchive.h"
#include "VmGuid.h"
#include "VmMemoryArchive.h"
#include "wintypes.h"

enum ItemActivityKind : int32_t {
  activityUploaded = 2,    // the item arrived here from that partner
  activityDownloaded = 4,  // the item left this computer for that partner
  // The partner asked for the item and it was sent, but whether the partner
  // stored it is not known here yet. It never counts as an exchange: an item
  // is deleted because a partner lacks it only on a confirmed exchange.
  activityOffered = 8,
  // The version the record stands for was made on the named computer (a
  // change found there by a refresh). One at most: a later change replaces
  // it. It travels with the record, so two versions with the same change
  // time are told apart, and both computers order them alike.
  activityChanged = 16,
};

// Item times are seconds since 1970-01-01 UTC, taken straight from the
// store's file time, so that an unchanged item keeps its time across
// daylight-saving changes. Times before 1900 read as 0.
int64_t ItemTimeFromFileTime(const FILETIME& ft);

// a + b, held at the int64 limits instead of wrapping (times and clock
// offsets may come from the partner).
inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// Sorts entries that carry an `id` by id; of equal ids the one that came
// last stays. Entries already in id order (as a listing arrives) are left
// as they are.
template <class Entry>
void SortUniqueById(std::vector<Entry>& entries) {
  bool sorted = true;
  for (size_t i = 1; i < entries.size() && sorted; ++i) sorted = entries[i - 1].id < entries[i].id;
  if (sorted) return;
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 != entries.size() && !(entries[i].id < entries[i + 1].id)) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.resize(kept);
  entries.shrink_to_fit();
}

class CItemActivity {
 public:
  // Version, partner name, kind.
  static constexpr DWORD kMinArchiveSize = StoreArchive::kIntItem + StoreArchive::kStringItem + StoreArchive::kIntItem;

  CItemActivity();
  CItemActivity(const std::string& partner, int32_t kind);
  CItemActivity(const CItemActivity& other);
  CItemActivity(CItemActivity&& other) noexcept;
  CItemActivity& operator=(const CItemActivity& other);
  CItemActivity& operator=(CItemActivity&& other) noexcept;
  ~CItemActivity();

  const std::string& GetPartner() const { return *reinterpret_cast<const std::string*>(m_partner & ~kOwnName); }
  int32_t GetKind() const { return m_kind; }

  void Serialize(VmMemoryArchive& ar) const;
  void Deserialize(VmMemoryArchive& ar);
  // The bytes Serialize writes, and the same put into room made for them.
  DWORD GetArchiveSize() const;
  BYTE* Put(BYTE* at) const;

 private:
  // Every record names the same few computers (this one and its partners),
  // so a name is held once for the process and the activity points at it.
  // Past the table's bounds (names read from a partner's listing are not
  // trusted to be few or short) the activity holds a copy of its own,
  // marked by the low bit.
  static constexpr uintptr_t kOwnName = 1;
  static uintptr_t HoldName(const std::string& name);
  static uintptr_t CopyName(uintptr_t name);
  static void DropName(uintptr_t name);

  uintptr_t m_partner;
  int32_t m_kind = 0;
};

// A record's transfers. A record holds its list in itself; a list can also
// be made on its own (to be handed to a new record, which takes a copy).
// Either way holders count it as any shared object: holding a record's list
// holds the record.
class CItemActivitiesList {
 public:
  static constexpr DWORD kMinArchiveSize = 2 * StoreArchive::kIntItem;

  LONG AddRef();
  LONG Release();

  // Nothing happens when the list holds that kind with that partner already
  // (names compared without regard to case): a list never grows with the
  // number of times an item travels.
  void Add(const CItemActivity& activity);
  // A copy, taken under the list's lock.
  std::vector<CItemActivity> GetActivities() const;
  size_t GetCount() const;
  void Clear();
  // True when the item went to or came from that partner (name compared
  // without regard to case).
  bool HasExchangedWith(const std::string& partner) const;
  // True when the item was sent to that partner without a confirmation yet.
  bool HasOfferedTo(const std::string& partner) const;
  // The partner is seen holding the item: an offer to it becomes a
  // confirmed download. False when there was nothing to confirm.
  bool ConfirmOffers(const std::string& partner);
  // Drops every activity with that partner; false when there was none.
  bool RemovePartner(const std::string& partner);
  // Any activity with any partner that counts as an exchange or an offer.
  bool HasAnyExchange() const;
  // The item's current version was made on that computer; false when the
  // list said so already.
  bool SetChangedOn(const std::string& computer);
  // The computer that made the current version; empty when not recorded
  // (records from before the mark, or from a program that does not keep it).
  std::string GetChangedOn() const;
  // HasOfferedTo and GetChangedOn in one look at the list.
  bool HasOfferedTo(const std::string& partner, std::string& changedOn) const;
  // Grows with every change of the list, so a cache can tell it was changed
  // after it was saved.
  uint64_t GetChangeCount() const { return m_changes.load(); }

  void Serialize(VmMemoryArchive& ar) const;
  void Deserialize(VmMemoryArchive& ar);

  CItemActivitiesList() = default;
  CItemActivitiesList(const CItemActivitiesList&) = delete;
  CItemActivitiesList& operator=(const CItemActivitiesList&) = delete;
  ~CItemActivitiesList();

 private:
  // A record holds its list and writes it with its own items, in one piece.
  friend class CItemDesc;

  // The count of a list that lives in a record: it is never counted itself.
  static constexpr LONG kInRecord = -1;
  struct SInRecord {};
  explicit CItemActivitiesList(SInRecord) : m_refCount(kInRecord) {}

  std::mutex& Lock() const;
  // The list's archive form, sized and put under the list's lock.
  DWORD GetArchiveSizeLocked() const;
  BYTE* PutLocked(BYTE* at) const;
  // The activities, under the list's lock.
  const CItemActivity* Begin() const { return m_count > kInline ? m_storage.more->Items() : m_storage.inline_; }
  const CItemActivity* End() const { return Begin() + m_count; }
  void Append(const CItemActivity& activity);
  void Replace(std::vector<CItemActivity>& activities);
  void Reset();
  // The other list's activities and change count, for a record made with it.
  void CopyFrom(const CItemActivitiesList& other);

  // A record has one or two activities as a rule (where it came from, which
  // computer made its version): they live in the list itself. A longer list
  // (a received item: where it came from, where its sender sent it, who made
  // it) has one block of its own, its room first and then the activities.
  static constexpr uint32_t kInline = 2;
  struct alignas(CItemActivity) SMore {
    uint32_t capacity;
    CItemActivity* Items() { return reinterpret_cast<CItemActivity*>(this + 1); }
    const CItemActivity* Items() const { return reinterpret_cast<const CItemActivity*>(this + 1); }
  };
  static SMore* NewMore(uint32_t capacity);
  volatile LONG m_refCount = 0;
  uint32_t m_count = 0;
  std::atomic<uint64_t> m_changes{0};
  union Storage {
    Storage() {}
    ~Storage() {}
    CItemActivity inline_[kInline];        // the first m_count while m_count <= kInline
    SMore* more;                           // all of them when more
  } m_storage;
};
typedef CRefCountPtr<CItemActivitiesList> CItemActivitiesListPtr;

class CItemDesc : public CRefCountedT<FreeThreadedModel> {
 public:
  // The smallest record of either version (version 1 has no flags).
  static constexpr DWORD kMinArchiveSize = StoreArchive::kIntItem + 2 * StoreArchive::kStringItem +
                                           StoreArchive::kGuidItem + CItemActivitiesList::kMinArchiveSize +
                                           3 * StoreArchive::kInt64Item;

  CItemDesc();
  // The activities given are copied into the record's own list (none given:
  // the list starts empty).
  CItemDesc(const std::string& subject, const VmGuid& id, const std::string& entryId, int64_t modificationTime,
            int64_t sourceModificationTime, int64_t clockOffset, bool readFlag,
            const CItemActivitiesListPtr& activities);
  CItemDesc(const CItemDesc&) = delete;
  CItemDesc& operator=(const CItemDesc&) = delete;
  ~CItemDesc() override;

  VmGuid GetId() const;
  void SetId(const VmGuid& id);
  // The entry id is set when the record is made or read, and never changes
  // after: a cache keys its records by a view of it.
  std::string GetEntryId() const;
  std::string_view GetEntryIdView() const {
    return m_entryIdSize == kOnHeap ? std::string_view(m_entryId.onHeap.data, m_entryId.onHeap.size)
                                    : std::string_view(m_entryId.inPlace, m_entryIdSize);
  }
  std::string GetSubject() const;
  void SetSubject(const std::string& subject);
  int64_t GetModificationTime() const;
  void SetModificationTime(int64_t t);
  int64_t GetSourceModificationTime() const;
  void SetSourceModificationTime(int64_t t);
  int64_t GetClockOffset() const;
  void SetClockOffset(int64_t offset);
  bool GetReadFlag() const;
  void SetReadFlag(bool read);
  bool GetReadFlagChanged() const;
  void SetReadFlagChanged(bool changed);
  // The list itself, not a copy (holding it holds the record).
  CItemActivitiesListPtr GetActivities() const;
  // The same without a reference step, for a caller that holds the record:
  // the list lives in the record.
  CItemActivitiesList* PeekActivities() const { return const_cast<CItemActivitiesList*>(&m_activities); }
  // What a comparison reads of a record, taken under one lock.
  struct SVersionFacts {
    int64_t sourceModificationTime = 0;
    int64_t clockOffset = 0;
    bool readFlagChanged = false;
  };
  SVersionFacts GetVersionFacts() const;
  // Asks for the record (with its list) to be brought near the processor
  // ahead of a read: a walk over tens of thousands of records would
  // otherwise wait on memory at each one.
  // Always inlined: a function whose only effect is a prefetch is taken by
  // the compiler for one without effects, and its calls are dropped.
  [[gnu::always_inline]] void Prefetch() const {
    // The record spans up to four cache lines (heap blocks are aligned to
    // 16 bytes, not to a line).
    const char* p = reinterpret_cast<const char*>(this);
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
    __builtin_prefetch(p + 128);
    __builtin_prefetch(p + sizeof(CItemDesc) - 1);
  }
  // Grows with every change of the record or of its activities.
  uint64_t GetChangeCount() const;
  // Grows with every change of any record or activity list of the process
  // (a record or list being made or read is no change): a cache whose
  // records were all as saved when it last read this value need not look at
  // them again while it has not moved.
  static uint64_t GetChangeEpoch();

  virtual void Serialize(VmMemoryArchive& ar) const;
  virtual void Deserialize(VmMemoryArchive& ar);

  // When the version the record stands for was made, on the time scale both
  // computers share: source modification time plus clock offset, held at
  // the int64 limits (the values may come from the partner).
  int64_t GetVersionTime() const;
  // The computer that made the version; empty when not recorded.
  std::string GetChangedOn() const;
  // Two versions of one item that no time orders: the same version time,
  // made on different computers. Equal times and makers are one version.
  static bool AreTiedVersions(const CItemDesc& a, const CItemDesc& b);
  // Of two tied versions, whether a is kept on both computers: the version
  // whose maker's name sorts first (without regard to case) wins, and one
  // with a maker wins over one without. The rule looks at the versions
  // alone, so both computers pick the same one whichever compares.
  static bool WinsTie(const CItemDesc& a, const CItemDesc& b);
  // The same rule on the two versions' makers (GetChangedOn).
  static bool WinsTie(const std::string& makerA, const std::string& makerB);

 private:
  friend class CItemsContainerWriter;
  friend class CItemActivitiesList;

  // The record a list lives in (the list's own count is never used).
  static CItemDesc& OwnerOf(CItemActivitiesList& list);

  std::mutex& Lock() const;
  // Serialize, giving the id it wrote.
  VmGuid Write(VmMemoryArchive& ar) const;
  // Asks for a long entry id, which lies apart from the record, ahead of
  // the write (the record itself: Prefetch). A subject is read under the
  // lock: not asked for.
  void PrefetchParts() const;
  // Sets the entry id of a record being made or read.
  void SetEntryIdOnce(std::string_view entryId);
  void FreeEntryId();

  // Text of up to 15 bytes held in place (as most subjects a person types in
  // a hurry, and every generated one), longer on the heap; 16 bytes.
  class CShortText {
   public:
    CShortText() { m_inPlace.size = 0; }
    CShortText(const CShortText&) = delete;
    CShortText& operator=(const CShortText&) = delete;
    ~CShortText() { Free(); }
    std::string_view View() const {
      return m_inPlace.size == kOnHeap ? std::string_view(m_onHeap.data, m_onHeap.size)
                                       : std::string_view(m_inPlace.data, m_inPlace.size);
    }
    void Assign(std::string_view text);
    const char* HeapData() const { return m_inPlace.size == kOnHeap ? m_onHeap.data : nullptr; }

   private:
    void Free();
    static constexpr size_t kInPlace = 15;
    union {
      struct {
        char data[kInPlace];
        uint8_t size;  // kOnHeap when the text is on the heap
      } m_inPlace;
      struct {
        char* data;
        uint32_t size;
      } m_onHeap;
    };
  };

  // A cache holds tens of thousands of records: a record is one heap block
  // of 192 bytes with its list and its entry id (a store's entry id as hex
  // text) in place; only a longer entry id, a subject of more than 15 bytes
  // or a list of more than two activities has a block of its own.
  static constexpr uint8_t kOnHeap = 0xFF;
  static constexpr size_t kEntryIdInPlace = 56;
  // The flags and the entry id's size first: they fill the room the
  // reference count leaves.
  bool m_readFlag = true;
  bool m_readFlagChanged = false;
  uint8_t m_entryIdSize = 0;  // kOnHeap when the entry id is on the heap
  GUID m_id;  // the value alone (a VmGuid carries a virtual table)
  int64_t m_modificationTime = 0;
  int64_t m_sourceModificationTime = 0;
  int64_t m_clockOffset = 0;
  std::atomic<uint64_t> m_changes{0};
  CItemActivitiesList m_activities{CItemActivitiesList::SInRecord{}};
  CShortText m_subject;
  union EntryId {
    char inPlace[kEntryIdInPlace];
    struct {
      char* data;
      size_t size;
    } onHeap;
  } m_entryId;
};

typedef CRefCountPtr<CItemDesc> CItemDescPtr;

// For a walk that reads entries[i].item, then entries[i + 1].item and so on
// (entries carrying an `item`): asks for the record (its list lies in it) a
// few steps ahead. Records lie scattered in memory; without this the walk
// waits on memory at every record. Always inlined (see CItemDesc::Prefetch).
template <class Entries>
[[gnu::always_inline]] inline void PrefetchRecordsAhead(const Entries& entries, size_t i) {
  constexpr size_t kRecordsAhead = 16;
  if (i == 0)
    for (size_t k = 0; k < kRecordsAhead && k < entries.size(); ++k)
      if (const CItemDesc* record = entries[k].item.Get()) record->Prefetch();
  if (i + kRecordsAhead < entries.size())
    if (const CItemDesc* record = entries[i + kRecordsAhead].item.Get()) record->Prefetch();
}

// Item records keyed by item id, in the order of the id bytes. Kept as one
// sorted array (a listing is read in id order and compared in id order):
// records given in id order are appended, others are put in their place.
class CItemsContainer : public CRefCountedT<FreeThreadedModel> {
 public:
  struct SEntry {
    VmGuid id;
    CItemDescPtr item;
  };

  CItemsContainer() = default;
  explicit CItemsContainer(const std::vector<CItemDescPtr>& items);
  // Entries already in id order, one per id, each keyed by its record's id
  // (as a folder cache keeps them).
  explicit CItemsContainer(std::vector<SEntry>&& sorted) : m_items(std::move(sorted)) {}

  // Replaces the record of the same id.
  void Put(const CItemDescPtr& item);
  CItemDescPtr Find(const VmGuid& id) const;
  size_t GetCount() const;
  void CollectIds(std::set<VmGuid>& ids) const;
  // A snapshot of the records in id order.
  std::vector<CItemDescPtr> GetItems() const;
  // The same with each record's id.
  std::vector<SEntry> GetEntries() const;
  // Calls fn(entries) with the records in id order under the container's
  // lock, without a snapshot; fn must not call the container.
  template <class Fn>
  void VisitEntries(Fn&& fn) const {
    std::lock_guard<std::mutex> g(m_lock);
    fn(static_cast<const std::vector<SEntry>&>(m_items));
  }

  void Serialize(VmMemoryArchive& ar) const;
  void Deserialize(VmMemoryArchive& ar);

 private:
  // A folder cache keeps its records in a container of its own, changed in
  // place while no one else holds it.
  friend class CFolderCache;

  mutable std::mutex m_lock;
  std::vector<SEntry> m_items;
};

typedef CRefCountPtr<CItemsContainer> CItemsContainerPtr;

// Writes a container's archive form from records handed over one at a time
// in id order, with no container made for them (a folder writes its listing
// so, straight from its cache). The count is put in its place by Finish.
class CItemsContainerWriter {
 public:
  // expected: how many records follow, written as the count at once (room
  // for them is made once the first one shows its size, unless the archive
  // passes its bytes on). Finish writes the count again only when another
  // number of records came, which an archive that passes its bytes on
  // cannot take.
  CItemsContainerWriter(VmMemoryArchive& ar, size_t expected);
  CItemsContainerWriter(const CItemsContainerWriter&) = delete;
  CItemsContainerWriter& operator=(const CItemsContainerWriter&) = delete;

  // Writes the record; false when its id does not come after the previous
  // record's (the result is then no listing a partner can take as it is).
  bool Add(const CItemDesc& item);
  // Adds the records in turn, each fetched from memory a few records ahead
  // of its turn. The caller keeps them alive; false as for Add.
  bool AddAll(const std::vector<const CItemDesc*>& items);
  // Every record so far came in id order, with no id twice.
  bool IsInOrder() const { return m_inOrder; }
  int32_t GetCount() const { return m_count; }
  // Writes the count when it differs from the one expected; the cursor stays
  // after the last record.
  void Finish();

 private:
  VmMemoryArchive& m_ar;
  DWORD m_countAt = 0;
  size_t m_expected;
  int32_t m_count = 0;
  bool m_inOrder = true;
  VmGuid m_last;
};
