// The compact listing must tell the comparison exactly what the full
// records read from the same bytes would tell it, for whole, cut and
// damaged listings alike.
#include <climits>
#include <tuple>

#include <gtest/gtest.h>

#include "ItemDesc.h"
#include "ItemsListing.h"
#include "StoreTestSupport.h"

using namespace StoreTest;

namespace {

VmGuid GuidWith(unsigned char first) {
  VmGuid g(VmGuid::Null);
  reinterpret_cast<unsigned char*>(&g.Get())[0] = first;
  return g;
}

CItemDescPtr Item(unsigned char id, int64_t source, int64_t offset, bool readChanged,
                  std::vector<CItemActivity> activities) {
  CItemActivitiesListPtr list(new CItemActivitiesList());
  for (const CItemActivity& a : activities) list->Add(a);
  CItemDescPtr item(
      new CItemDesc("Subject " + std::to_string(id), GuidWith(id), "00AB" + std::to_string(id), 7, source,
                    offset, true, list));
  item->SetReadFlagChanged(readChanged);
  return item;
}

// What the comparison asks of an item: id, source time, clock offset,
// version time, maker, read-state change.
typedef std::tuple<VmGuid, int64_t, int64_t, int64_t, std::string, bool> Facts;

std::vector<Facts> FactsOf(const CItemsContainer& items) {
  std::vector<Facts> out;
  for (const CItemsContainer::SEntry& e : items.GetEntries())
    out.emplace_back(e.id, e.item->GetSourceModificationTime(), e.item->GetClockOffset(), e.item->GetVersionTime(),
                     e.item->GetChangedOn(), e.item->GetReadFlagChanged());
  return out;
}

std::vector<Facts> FactsOf(const CItemsListing& listing) {
  std::vector<Facts> out;
  for (const CItemsListing::SEntry& e : listing.GetEntries())
    out.emplace_back(e.id, e.sourceModificationTime, e.clockOffset, CItemsListing::GetVersionTime(e),
                     listing.GetMaker(e), e.readFlagChanged);
  return out;
}

// A listing of the shapes the comparison meets: out of id order, an id
// twice, two "made on" marks, none, names in other letter case, times at
// the int64 limits.
Bytes SampleListing() {
  CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
  std::vector<CItemDescPtr> items = {
      Item(5, 100, 0, false, {CItemActivity("PC-A", activityChanged), CItemActivity("PC-B", activityUploaded)}),
      Item(1, 200, -3, true, {}),
      Item(5, 300, 2, false, {CItemActivity("pc-b", activityChanged)}),
      Item(3, INT64_MAX, 1, false,
           {CItemActivity("PC-A", activityChanged), CItemActivity("X", activityOffered),
            CItemActivity("PC-C", activityChanged)}),
      Item(2, INT64_MIN, -1, true, {CItemActivity("PC-A", activityDownloaded)}),
  };
  ar->WriteInt(1).WriteInt(static_cast<int32_t>(items.size()));
  for (const CItemDescPtr& item : items) item->Serialize(*ar);
  return BytesOf(*ar);
}

void ExpectSameFacts(const Bytes& bytes) {
  CItemsContainer full;
  full.Deserialize(*ArchiveOf(bytes));
  CItemsListing compact;
  compact.Deserialize(*ArchiveOf(bytes));
  ASSERT_EQ(FactsOf(full), FactsOf(compact));
  // Made from the full records, the listing says the same.
  ASSERT_EQ(FactsOf(full), FactsOf(CItemsListing(full)));
}

}  // namespace

TEST(ItemsListing, ReadsWhatTheFullRecordsSay) {
  const Bytes sample = SampleListing();
  {
    SCOPED_TRACE("whole");
    CItemsListing compact;
    compact.Deserialize(*ArchiveOf(sample));
    ASSERT_EQ(4u, compact.GetCount());
    EXPECT_EQ("pc-b", compact.GetMaker(compact.GetEntries()[3]));  // the later of the two id-5 records
    EXPECT_EQ("PC-C", compact.GetMaker(compact.GetEntries()[2]));  // the last mark
    ExpectSameFacts(sample);
  }
  // Cut after every byte.
  for (size_t n = 0; n < sample.size(); ++n) {
    SCOPED_TRACE("cut at " + std::to_string(n));
    ExpectSameFacts(Bytes(sample.begin(), sample.begin() + n));
  }
  // Every byte replaced by values that turn counts, markers, versions and
  // sizes into other meanings.
  for (size_t n = 0; n < sample.size(); ++n)
    for (unsigned char v : {0x00, 0x01, 0x02, 0x10, 0x7F, 0xFF}) {
      if (sample[n] == v) continue;
      SCOPED_TRACE("byte " + std::to_string(n) + " = " + std::to_string(v));
      Bytes damaged = sample;
      damaged[n] = v;
      ExpectSameFacts(damaged);
    }
}
