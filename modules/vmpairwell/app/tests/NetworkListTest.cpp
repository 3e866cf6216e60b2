/*
 * Checks how the list control shows the results of a network enumeration: a searching row at
 * first, then a row for each computer found, or a row saying that none was found. The fixture
 * supplies a fake source and an enumeration thread shared with the list through SetEnumThread.
 * Names pass from the source through the thread's collection to the list, which picks them up on
 * an update. A gated source holds the search open, so the searching state can be checked without a
 * race.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "NetworkResourcesListCtrl.h"
#include "NetworkSource.h"
#include "winnetwk.h"

namespace {

class NetworkListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives this computer a known name, so the tests can tell which entry the list must leave out.
    setenv("COMPUTERNAME", "HOMEPC", 1);
    m_source = std::make_shared<Platform::CFakeNetworkSource>();
    m_old = Platform::SetNetworkSource(m_source);
    m_thread = new CNetworkEnumThread;
  }
  void TearDown() override {
    m_thread = nullptr;
    Platform::SetNetworkSource(m_old);
    unsetenv("COMPUTERNAME");
  }
  // Processes events until the condition holds or ten seconds pass. A timeout raises no failure
  // here, so the expectations after the call have to catch it. The last processEvents delivers
  // what was posted just as the condition came true.
  void Pump(const std::function<bool()>& until) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!until() && std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    QCoreApplication::processEvents();
  }
  static std::vector<std::string> Rows(const UI::CNetworkResourcesListCtrl& list) {
    std::vector<std::string> rows;
    for (int i = 0; i < list.GetItemCount(); ++i) rows.push_back(list.GetItemText(i, 0));
    return rows;
  }

  std::shared_ptr<Platform::CFakeNetworkSource> m_source;
  std::shared_ptr<Platform::INetworkSource> m_old;
  CRefCountPtr<CNetworkEnumThread> m_thread;
};

TEST_F(NetworkListTest, SearchingRowThenComputersWithoutThisOne) {
  m_source->SetNames({"OFFICE", "homepc", "ALPHA", "laptop"});
  m_source->SetGated(true);
  ASSERT_TRUE(m_thread->Start(0));
  m_thread->Resume();

  UI::CNetworkResourcesListCtrl list;
  list.SetEnumThread(m_thread);
  ASSERT_TRUE(list.Initialize());
  EXPECT_EQ((std::vector<std::string>{"Searching for local computers..."}), Rows(list));
  EXPECT_TRUE(list.IsSearching());
  // The searching row is never selected.
  EXPECT_FALSE(list.OnItemChanging());
  EXPECT_FALSE(list.topLevelItem(0)->flags() & Qt::ItemIsSelectable);
  // Selects through the model, without a click, to show that the item's missing selectable flag is
  // enough to keep it out of the selection.
  list.selectionModel()->select(list.model()->index(0, 0), QItemSelectionModel::Select);
  EXPECT_TRUE(list.selectedItems().isEmpty());

  m_source->Release(4);
  // The thread may stop before its last message is handled, so the row count is awaited as well.
  Pump([&] { return !m_thread->IsRunning() && list.GetItemCount() == 3; });
  // Four names give three rows: homepc matches HOMEPC regardless of case and is left out. Upper
  // case sorts first, so laptop comes last, and the text of each row starts with two spaces.
  EXPECT_EQ((std::vector<std::string>{"  ALPHA", "  OFFICE", "  laptop"}), Rows(list));
  EXPECT_EQ(0, list.GetItemImage(0));
  EXPECT_TRUE(list.OnItemChanging());
  list.selectionModel()->select(list.model()->index(1, 0), QItemSelectionModel::Select);
  EXPECT_EQ(1, list.selectedItems().size());

  // A repeated message adds nothing; a new name adds exactly its row.
  list.OnNetworkEnumUpdated();
  EXPECT_EQ(3, list.GetItemCount());
  m_thread->GetCollection()->AddName("ZED");
  list.OnNetworkEnumUpdated();
  // ZED takes its sorted place before laptop instead of being appended.
  EXPECT_EQ((std::vector<std::string>{"  ALPHA", "  OFFICE", "  ZED", "  laptop"}), Rows(list));
}

TEST_F(NetworkListTest, ListMadeAfterTheEnumerationFillsAtOnce) {
  m_source->SetNames({"B", "A"});
  ASSERT_TRUE(m_thread->Start(0));
  m_thread->Resume();
  // The search is over before the list exists, so its rows must come from names already collected.
  Pump([&] { return !m_thread->IsRunning(); });
  UI::CNetworkResourcesListCtrl list;
  list.SetEnumThread(m_thread);
  ASSERT_TRUE(list.Initialize());
  Pump([&] { return !list.IsSearching(); });
  EXPECT_EQ((std::vector<std::string>{"  A", "  B"}), Rows(list));
}

// Nothing found: a row says so, which cannot be selected, and goes when a
// computer appears.
TEST_F(NetworkListTest, NoNetworkSaysNoneFound) {
  m_source->SetOpenError(ERROR_NO_NETWORK);
  ASSERT_TRUE(m_thread->Start(0));
  m_thread->Resume();
  Pump([&] { return !m_thread->IsRunning(); });
  UI::CNetworkResourcesListCtrl list;
  list.SetEnumThread(m_thread);
  ASSERT_TRUE(list.Initialize());
  Pump([&] { return !list.IsSearching(); });
  EXPECT_EQ((std::vector<std::string>{
                "No other computer was found on the local network. Type the partner's name or address."}),
            Rows(list));
  EXPECT_TRUE(list.IsNoneFoundShown());
  EXPECT_FALSE(list.OnItemChanging());
  EXPECT_FALSE(list.topLevelItem(0)->flags() & Qt::ItemIsSelectable);
  m_thread->GetCollection()->AddName("LATE");
  // Called directly, so the check does not depend on a message being posted for a name added by
  // hand.
  list.OnNetworkEnumUpdated();
  EXPECT_EQ((std::vector<std::string>{"  LATE"}), Rows(list));
  EXPECT_TRUE(list.OnItemChanging());
}

// While the search goes on, an update without a computer keeps the searching
// row; "none found" comes only when the search has ended (here having seen
// only this computer), and stays put through later updates.
TEST_F(NetworkListTest, NoneFoundOnlyWhenTheSearchEndedAndSteady) {
  // This computer, seen twice by the enumeration.
  m_source->SetNames({"homepc", "HOMEPC"});
  // With the gate closed and nothing released, the search cannot end before the first checks are
  // made.
  m_source->SetGated(true);
  ASSERT_TRUE(m_thread->Start(0));
  m_thread->Resume();
  UI::CNetworkResourcesListCtrl list;
  list.SetEnumThread(m_thread);
  ASSERT_TRUE(list.Initialize());
  // The enumeration waits for its first batch: an update now finds nothing.
  list.OnNetworkEnumUpdated();
  EXPECT_EQ((std::vector<std::string>{"Searching for local computers..."}), Rows(list));
  EXPECT_TRUE(list.IsSearching());

  // Opening the gate lets the search finish. The collection keeps both spellings as separate
  // names, yet the list must treat each as this computer.
  m_source->SetGated(false);
  Pump([&] { return list.IsNoneFoundShown(); });
  // Stops the test here on failure, since the row read next has to be the none-found one.
  ASSERT_TRUE(list.IsNoneFoundShown());
  QTreeWidgetItem* row = list.topLevelItem(0);
  list.OnNetworkEnumUpdated();
  list.OnNetworkEnumUpdated();
  EXPECT_EQ(1, list.GetItemCount());
  // Comparing pointers shows that the same item stayed in place; the count of one would also hold
  // if the row had been removed and added again.
  EXPECT_EQ(row, list.topLevelItem(0)) << "the none-found row was made again";
}

}  // namespace
