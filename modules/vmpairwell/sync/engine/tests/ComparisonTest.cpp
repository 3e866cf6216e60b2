#include <gtest/gtest.h>

#include <climits>

#include "SynchronizerTreeProcessor.h"

namespace {

CItemDescPtr Item(const VmGuid& id, int64_t sourceTime, int64_t offset, bool readChanged,
                  std::vector<CItemActivity> activities = {}) {
  CItemActivitiesListPtr list(new CItemActivitiesList());
  for (const CItemActivity& a : activities) list->Add(a);
  CItemDescPtr item(new CItemDesc("s", id, "E", sourceTime, sourceTime, offset, true, list));
  item->SetReadFlagChanged(readChanged);
  return item;
}

enum Outcome { Nothing, Upload, Download, RemoveThere, RemoveHere };

Outcome Decide(const CItemDescPtr& local, const CItemDescPtr& remote, int64_t localOffset = 0,
               int64_t partnerOffset = 0, bool removedHere = false) {
  CItemsContainer l, r;
  if (local) l.Put(local);
  if (remote) r.Put(remote);
  std::set<VmGuid> removed;
  if (removedHere) removed.insert(remote->GetId());
  auto plan =
      CSynchronizerTreeProcessor::Compare(l, r, "HERE", "THERE", localOffset, partnerOffset, nullptr, removed);
  int decisions = static_cast<int>(plan.upload.size() + plan.download.size() + plan.remove.size() +
                                   plan.removeHere.size());
  EXPECT_LE(decisions, 1);
  if (!plan.upload.empty()) return Upload;
  if (!plan.download.empty()) return Download;
  if (!plan.remove.empty()) return RemoveThere;
  if (!plan.removeHere.empty()) return RemoveHere;
  return Nothing;
}

}  // namespace

TEST(TreeProcessorComparison, DecisionTable) {
  VmGuid id;
  const CItemActivity sentThere("there", activityDownloaded);  // any letter case
  const CItemActivity cameFromHere("HERE", activityUploaded);
  const CItemActivity elsewhere("OTHER", activityDownloaded);
  const CItemActivity offeredThere("THERE", activityOffered);
  const CItemActivity offeredHere("HERE", activityOffered);
  const CItemActivity changedOnA("PC-A", activityChanged);
  const CItemActivity changedOnB("PC-B", activityChanged);
  const int64_t big = INT64_MAX;
  struct Case {
    const char* what;
    CItemDescPtr local, remote;
    int64_t localOffset, partnerOffset;
    Outcome expected;
    bool removedHere = false;
  } cases[] = {
      {"new here", Item(id, 100, 0, false), nullptr, 0, 0, Upload},
      {"deleted on the partner", Item(id, 100, 0, false, {sentThere}), nullptr, 0, 0, RemoveHere},
      {"exchanged with another computer only", Item(id, 100, 0, false, {elsewhere}), nullptr, 0, 0, Upload},
      // Sent on the partner's request, never confirmed: sent again (a
      // partner that deleted it refuses it).
      {"only offered to the partner", Item(id, 100, 0, false, {offeredThere}), nullptr, 0, 0, Upload},
      {"new on the partner", nullptr, Item(id, 100, 0, false), 0, 0, Download},
      {"deleted here", nullptr, Item(id, 100, 0, false, {cameFromHere}), 0, 0, RemoveThere, true},
      // The partner's record alone says this computer had it (a download
      // that was never stored): fetched again, never deleted there.
      {"partner's word only", nullptr, Item(id, 100, 0, false, {cameFromHere}), 0, 0, Download},
      {"partner offered it, it never arrived", nullptr, Item(id, 100, 0, false, {offeredHere}), 0, 0, Download},
      // Wire values at the int64 limits saturate instead of wrapping.
      {"newest possible there", Item(id, 100, 0, false), Item(id, big, big, false), 0, big, Download},
      {"oldest possible there", Item(id, 100, 0, false), Item(id, -big - 1, -big - 1, false), 0, -big - 1, Upload},
      {"same version", Item(id, 100, 5, false), Item(id, 105, 0, false), 0, 0, Nothing},
      {"same version, read here", Item(id, 100, 0, true), Item(id, 100, 0, true), 0, 0, Upload},
      {"same version, read there", Item(id, 100, 0, false), Item(id, 100, 0, true), 0, 0, Download},
      {"newer there", Item(id, 100, 0, false), Item(id, 200, 0, false), 0, 0, Download},
      {"newer here", Item(id, 300, 0, false), Item(id, 200, 0, false), 0, 0, Upload},
      // The run's offsets put both versions on one scale: 200-3 against 196+3.
      {"newer there on the shared scale", Item(id, 190, 1, false), Item(id, 200, 0, false), 3, -3, Download},
      // Versions that no time orders end the same on both computers: the
      // run's offsets tie 197+3 with 203-3, and the version made on the
      // computer whose name sorts first wins, else the later version time.
      {"tied on the shared scale, the later version time wins", Item(id, 197, 1, false), Item(id, 203, 0, false), 3,
       -3, Download},
      {"tied on the shared scale, made here, name first", Item(id, 197, 1, false, {changedOnA}),
       Item(id, 203, 0, false, {changedOnB}), 3, -3, Upload},
      // Changed on both computers within one second: one version time, two
      // makers; the first name (without regard to case) wins.
      {"same second on both, this computer's name first", Item(id, 100, 0, false, {changedOnA}),
       Item(id, 100, 0, false, {changedOnB}), 0, 0, Upload},
      {"same second on both, the partner's name first", Item(id, 100, 0, false, {changedOnB}),
       Item(id, 100, 0, false, {changedOnA}), 0, 0, Download},
      {"same second, a version with a maker beats one without", Item(id, 100, 0, false),
       Item(id, 100, 0, false, {changedOnB}), 0, 0, Download},
      {"same version, one maker in any case", Item(id, 100, 0, false, {changedOnA, cameFromHere}),
       Item(id, 100, 0, false, {CItemActivity("pc-a", activityChanged)}), 0, 0, Nothing},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, Decide(c.local, c.remote, c.localOffset, c.partnerOffset, c.removedHere)) << c.what;
}

// Whichever computer compares, two versions of one item end as the same
// one: the outcome seen from the partner is the mirror of the outcome here.
TEST(TreeProcessorComparison, EitherComputerPicksTheSameVersion) {
  VmGuid id;
  auto version = [&](int64_t time, int64_t offset, const char* maker) {
    std::vector<CItemActivity> activities;
    if (maker) activities.push_back(CItemActivity(maker, activityChanged));
    return Item(id, time, offset, false, activities);
  };
  const std::vector<CItemDescPtr> versions{version(100, 0, "PC-A"), version(100, 0, "pc-b"), version(100, 0, nullptr),
                                           version(99, 1, "PC-C"),  version(101, 0, "PC-A"), version(197, 3, "PC-B")};
  for (size_t i = 0; i < versions.size(); ++i)
    for (size_t j = 0; j < versions.size(); ++j) {
      if (i == j) continue;
      Outcome here = Decide(versions[i], versions[j]);
      Outcome there = Decide(versions[j], versions[i]);
      EXPECT_NE(Nothing, here) << i << " against " << j;
      EXPECT_EQ(here == Upload ? Download : Upload, there) << i << " against " << j;
    }
}

TEST(TreeProcessorComparison, AnOfferIsConfirmedWhenThePartnerHoldsTheItem) {
  VmGuid id;
  CItemsContainer local, remote;
  local.Put(Item(id, 100, 0, false, {CItemActivity("there", activityOffered)}));
  remote.Put(Item(id, 100, 0, false));
  auto plan = CSynchronizerTreeProcessor::Compare(local, remote, "HERE", "THERE", 0, 0, nullptr);
  ASSERT_EQ(1u, plan.confirm.size());
  EXPECT_TRUE(plan.confirm[0]->GetActivities()->ConfirmOffers("THERE"));
  EXPECT_TRUE(plan.confirm[0]->GetActivities()->HasExchangedWith("THERE"));
  EXPECT_FALSE(plan.confirm[0]->GetActivities()->HasOfferedTo("THERE"));
}

TEST(TreeProcessorComparison, ListsFollowIdOrderAndAbortIsChecked) {
  CItemsContainer local, remote;
  std::vector<VmGuid> ids(6);
  for (int i = 0; i < 3; ++i) local.Put(Item(ids[i], 1, 0, false));
  for (int i = 3; i < 6; ++i) remote.Put(Item(ids[i], 1, 0, false));
  int checks = 0;
  auto plan = CSynchronizerTreeProcessor::Compare(local, remote, "HERE", "THERE", 0, 0, [&] { ++checks; });
  ASSERT_EQ(3u, plan.upload.size());
  ASSERT_EQ(3u, plan.download.size());
  EXPECT_TRUE(plan.upload[0]->GetId() < plan.upload[1]->GetId());
  EXPECT_TRUE(plan.download[0] < plan.download[1]);
  EXPECT_EQ(3 + 2, checks);  // one per local-only item, one after each of the first two loops
}
