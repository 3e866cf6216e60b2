/*
 * Runs the enumeration thread against a fake network source and checks the names it collects, the
 * messages it posts and how it ends when the source fails. The fixture installs the fake before a
 * test and puts the old source back afterwards. A test prepares the source, calls Start and
 * Resume, waits for the thread to stop and then reads the names. Messages arrive through the Qt
 * event loop, so events must be processed before a count is checked.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <thread>

#include "NetworkEnumThread.h"
#include "NetworkSource.h"
#include "WindowMessage.h"
#include "winnetwk.h"

namespace {

class Listener : public QObject {
 public:
  int messages = 0;
  bool event(QEvent* e) override {
    // The type is tested first because the cast below is valid only for a CWindowMessageEvent.
    if (e->type() == CWindowMessageEvent::EventType() &&
        static_cast<CWindowMessageEvent*>(e)->GetMessage() == WM_NETWORK_ENUM_UPDATED) {
      ++messages;
      return true;
    }
    return QObject::event(e);
  }
};

class NetworkEnumThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_source = std::make_shared<Platform::CFakeNetworkSource>();
    m_old = Platform::SetNetworkSource(m_source);
  }
  void TearDown() override { Platform::SetNetworkSource(m_old); }

  static void WaitFinished(CNetworkEnumThread& t) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The ten-second limit makes a stuck thread fail the test instead of hanging it.
    while (t.IsRunning() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(t.IsRunning());
    QCoreApplication::processEvents();
  }
  static std::vector<std::string> Names(CNetworkEnumThread& t) {
    std::vector<std::string> names;
    t.GetCollection()->CopyNames(names);
    return names;
  }

  std::shared_ptr<Platform::CFakeNetworkSource> m_source;
  std::shared_ptr<Platform::INetworkSource> m_old;
};

TEST_F(NetworkEnumThreadTest, NamesCleanedDeduplicatedAndCaseSensitive) {
  m_source->SetNames({"\\\\ALPHA", "alpha", "ALPHA\\ ", " BETA ", "\\\\", "ALPHA"});
  CRefCountPtr<CNetworkEnumThread> t(new CNetworkEnumThread);
  ASSERT_TRUE(t->Start(0));
  t->Resume();
  WaitFinished(*t);
  // Three of the inputs clean to ALPHA and count once, the bare backslashes clean to nothing and
  // are dropped, and alpha stays apart because case matters. Upper case sorts before lower case.
  EXPECT_EQ((std::vector<std::string>{"ALPHA", "BETA", "alpha"}), Names(*t));
}

TEST_F(NetworkEnumThreadTest, OneMessagePerBatchOfThreeAtTheEndAndAtRegistration) {
  m_source->SetNames({"A", "B", "C", "D", "E", "F", "G"});
  CRefCountPtr<CNetworkEnumThread> t(new CNetworkEnumThread);
  Listener early;
  ASSERT_TRUE(t->Start(0));
  t->SetListener(&early);  // while running: nothing at once
  t->Resume();
  WaitFinished(*t);
  EXPECT_EQ(4, early.messages);  // batches of 3, 3 and 1, then the end
  EXPECT_TRUE(t->IsSearchEnded());
  EXPECT_EQ(7u, Names(*t).size());

  Listener late;  // registering after the end gets one message at once
  t->SetListener(&late);
  QCoreApplication::processEvents();
  EXPECT_EQ(1, late.messages);
  // late is destroyed before t when the scope ends, so the thread must drop its pointer first.
  t->SetListener(nullptr);
}

TEST_F(NetworkEnumThreadTest, NoNetworkAndFailurePartWay) {
  m_source->SetOpenError(ERROR_NO_NETWORK);
  CRefCountPtr<CNetworkEnumThread> t(new CNetworkEnumThread);
  Listener l;
  // Registered before the start (one message at once, drained here), so the
  // thread cannot end before the listener is in place.
  t->SetListener(&l);
  QCoreApplication::processEvents();
  l.messages = 0;
  ASSERT_TRUE(t->Start(0));
  t->Resume();
  WaitFinished(*t);
  // A failed open ends the search: the listener hears it, so a list can
  // say that nothing was found.
  EXPECT_EQ(1, l.messages);
  EXPECT_TRUE(t->IsSearchEnded());
  EXPECT_TRUE(Names(*t).empty());
  l.messages = 0;
  t->SetListener(&l);
  QCoreApplication::processEvents();
  EXPECT_EQ(1, l.messages);

  m_source->SetOpenError(NO_ERROR);
  m_source->SetNames({"A", "B", "C", "D", "E"});
  m_source->SetFailAfter(4, ERROR_NO_NETWORK);
  CRefCountPtr<CNetworkEnumThread> t2(new CNetworkEnumThread);
  ASSERT_TRUE(t2->Start(0));
  t2->Resume();
  WaitFinished(*t2);
  // The source fails after four names, one past a full batch of three, so D shows that a partly
  // filled batch is kept too.
  EXPECT_EQ((std::vector<std::string>{"A", "B", "C", "D"}), Names(*t2));
}

TEST(NetworkEnumThreadNames, CleanRemoteName) {
  EXPECT_EQ("PC", CNetworkEnumThread::CleanRemoteName("\\\\PC"));
  EXPECT_EQ("PC\\SHARE", CNetworkEnumThread::CleanRemoteName(" \\\\PC\\SHARE\\ "));
  // Once the backslashes and the space are stripped, nothing is left, so the result is empty.
  EXPECT_EQ("", CNetworkEnumThread::CleanRemoteName("\\\\ \\"));
}

}  // namespace
