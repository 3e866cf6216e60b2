// A partner's listing of a folder as the comparison reads it: per item only
// its id, the time of its version, the computer that made the version and
// whether its read state changed. A listing of tens of thousands of records
// is read straight from the bytes of CItemsContainer's archive form into
// one array (about 40 bytes an item), with no record, activity list or
// string made per item.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "ItemDesc.h"
#include "VmGuid.h"
#include "VmMemoryArchive.h"

class CItemsListing : public CRefCountedT<FreeThreadedModel> {
 public:
  struct SEntry {
    VmGuid id{VmGuid::Null};
    int64_t sourceModificationTime = 0;
    int64_t clockOffset = 0;
    // Index into the listing's makers; 0: no maker recorded.
    uint32_t maker = 0;
    bool readFlagChanged = false;
  };

  CItemsListing();
  // The same facts taken from full records.
  explicit CItemsListing(const CItemsContainer& items);

  // Reads CItemsContainer's archive form. What a damaged archive yields is
  // what CItemsContainer::Deserialize would make of it: the same items with
  // the same values, of equal ids the last one.
  void Deserialize(VmMemoryArchive& ar);

  // In id order, one entry per id.
  const std::vector<SEntry>& GetEntries() const { return m_entries; }
  size_t GetCount() const { return m_entries.size(); }
  // The computer that made the entry's version; empty when not recorded.
  const std::string& GetMaker(const SEntry& e) const { return m_makers[e.maker]; }
  // Source modification time plus clock offset, held at the int64 limits
  // (as CItemDesc::GetVersionTime).
  static int64_t GetVersionTime(const SEntry& e);

 private:
  uint32_t Intern(const std::string& maker);

  std::vector<SEntry> m_entries;
  // m_makers[0] is the empty name.
  std::vector<std::string> m_makers;
  std::unordered_map<std::string, uint32_t> m_makerIndex;
};

typedef CRefCountPtr<CItemsListing> CItemsListingPtr;
