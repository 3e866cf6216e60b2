/*
 * Checks the enumeration functions from the caller's side, with a scripted fake source installed
 * in place of the real one for each fixture test. Names set on the fake travel through
 * WNetOpenEnumA and WNetEnumResourceA into a caller's buffer and are compared as the remote names
 * found there. The installed source is shared by the whole process, so the fixture puts the former
 * one back afterwards. Two tests work without the fixture: one for turning service names into
 * computer names, one that opens the Avahi source and accepts a machine with no daemon.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetworkSource.h"
#include "winnetwk.h"

using namespace Platform;

namespace {

class NetEnumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_source = std::make_shared<CFakeNetworkSource>();
    // The fixture keeps its own pointer as well, which keeps the fake alive for as long as its
    // browses refer to it.
    m_old = SetNetworkSource(m_source);
  }
  // m_old may be null; putting that back lets the default source be created on demand again.
  void TearDown() override { SetNetworkSource(m_old); }

  // Every batch's remote names, asking count entries at a time.
  std::vector<std::vector<std::string>> EnumerateAll(DWORD count, DWORD bufferSize, DWORD* last = nullptr) {
    HANDLE h = nullptr;
    EXPECT_EQ(NO_ERROR, WNetOpenEnumA(RESOURCE_CONTEXT, RESOURCETYPE_ANY, 0, nullptr, &h));
    std::vector<std::vector<std::string>> batches;
    std::vector<BYTE> buffer(bufferSize);
    for (;;) {
      // Both values are overwritten by the call, so they are set anew for every batch.
      DWORD n = count, size = bufferSize;
      DWORD rc = WNetEnumResourceA(h, &n, buffer.data(), &size);
      // Any code other than NO_ERROR ends the loop, the normal end included. Callers that care
      // which one it was pass last.
      if (rc != NO_ERROR) {
        if (last) *last = rc;
        break;
      }
      std::vector<std::string> batch;
      auto* r = reinterpret_cast<NETRESOURCEA*>(buffer.data());
      for (DWORD i = 0; i < n; ++i) {
        // Texts must lie inside the caller's buffer.
        EXPECT_GE(reinterpret_cast<BYTE*>(r[i].lpRemoteName), buffer.data());
        EXPECT_LT(reinterpret_cast<BYTE*>(r[i].lpRemoteName), buffer.data() + bufferSize);
        EXPECT_EQ(static_cast<DWORD>(RESOURCEDISPLAYTYPE_SERVER), r[i].dwDisplayType);
        batch.push_back(r[i].lpRemoteName);
      }
      batches.push_back(batch);
    }
    EXPECT_EQ(NO_ERROR, WNetCloseEnum(h));
    return batches;
  }

  std::shared_ptr<CFakeNetworkSource> m_source;
  std::shared_ptr<INetworkSource> m_old;
};

TEST_F(NetEnumTest, BatchesOfAtMostTheCountAskedWithDoubleBackslashNames) {
  m_source->SetNames({"ALPHA", "beta", "GAMMA", "delta"});
  DWORD last = 0;
  // The buffer has room to spare, so the count is what splits four names into batches of three and
  // one.
  auto batches = EnumerateAll(3, 0x4000, &last);
  ASSERT_EQ(2u, batches.size());
  EXPECT_EQ((std::vector<std::string>{"\\\\ALPHA", "\\\\beta", "\\\\GAMMA"}), batches[0]);
  EXPECT_EQ((std::vector<std::string>{"\\\\delta"}), batches[1]);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), last);
}

TEST_F(NetEnumTest, SmallBufferAsksForMoreAndLosesNoEntry) {
  m_source->SetNames({"ALPHA", "BETA"});
  HANDLE h = nullptr;
  ASSERT_EQ(NO_ERROR, WNetOpenEnumA(RESOURCE_CONTEXT, RESOURCETYPE_ANY, 0, nullptr, &h));
  std::vector<BYTE> buffer(8);
  // Eight bytes cannot hold even one record, so the call must report a size and keep ALPHA for the
  // next try.
  DWORD n = 3, size = 8;
  ASSERT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), WNetEnumResourceA(h, &n, buffer.data(), &size));
  EXPECT_EQ(0u, n);
  ASSERT_GT(size, 8u);
  // Room for exactly one entry: one at a time, none skipped.
  buffer.resize(size);
  std::vector<std::string> got;
  for (;;) {
    // The size reported for ALPHA also fits the shorter BETA but not both together. Asking for
    // three therefore returns one each time, with the buffer as the limit.
    DWORD want = 3, sz = static_cast<DWORD>(buffer.size());
    DWORD rc = WNetEnumResourceA(h, &want, buffer.data(), &sz);
    if (rc == static_cast<DWORD>(ERROR_NO_MORE_ITEMS)) break;
    ASSERT_EQ(NO_ERROR, rc);
    ASSERT_EQ(1u, want);
    got.push_back(reinterpret_cast<NETRESOURCEA*>(buffer.data())->lpRemoteName);
  }
  EXPECT_EQ((std::vector<std::string>{"\\\\ALPHA", "\\\\BETA"}), got);
  EXPECT_EQ(NO_ERROR, WNetCloseEnum(h));
}

TEST_F(NetEnumTest, FailuresAndRefusals) {
  // Starts as a non-null value so that the check below shows the refused open clearing it.
  HANDLE h = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), WNetOpenEnumA(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0, nullptr, &h));
  EXPECT_EQ(nullptr, h);
  m_source->SetOpenError(ERROR_NO_NETWORK);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_NETWORK), WNetOpenEnumA(RESOURCE_CONTEXT, RESOURCETYPE_ANY, 0, nullptr, &h));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), WNetCloseEnum(reinterpret_cast<HANDLE>(0x1234)));
  // A null buffer with size 0 passes as arguments, and the handle is looked up first anyway, so
  // only the bad handle can cause the error.
  DWORD n = 1, size = 0;
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), WNetEnumResourceA(reinterpret_cast<HANDLE>(0x1234), &n, nullptr, &size));

  // A failure part-way hands out what came before it, then the error.
  m_source->SetOpenError(NO_ERROR);
  m_source->SetNames({"A", "B", "C", "D"});
  // Asking for three gives A and B with success, because the failure at the third name ends the
  // batch early. The next call has nothing to write and returns the error.
  m_source->SetFailAfter(2, ERROR_NO_NETWORK);
  DWORD last = 0;
  auto batches = EnumerateAll(3, 0x4000, &last);
  ASSERT_EQ(1u, batches.size());
  EXPECT_EQ((std::vector<std::string>{"\\\\A", "\\\\B"}), batches[0]);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NO_NETWORK), last);
}

TEST_F(NetEnumTest, OverlongNamesAreDropped) {
  // 300 characters exceed the limit of 255 and the empty name is refused too. OK arriving in the
  // first batch shows that dropped names neither end the enumeration nor produce empty batches.
  m_source->SetNames({std::string(300, 'x'), "", "OK"});
  auto batches = EnumerateAll(3, 0x4000);
  ASSERT_EQ(1u, batches.size());
  EXPECT_EQ((std::vector<std::string>{"\\\\OK"}), batches[0]);
}

TEST(ServiceNames, ComputerNameFromInstanceName) {
  struct Case {
    const char* type;
    const char* instance;
    const char* computer;
  } cases[] = {
      {"_workstation._tcp", "office-pc [00:11:22:33:44:55]", "office-pc"},
      {"_workstation._tcp", "plain", "plain"},
      {"_pairwell._tcp", "LAPTOP [x]", "LAPTOP [x]"},
      {"_pairwell._tcp", "DESK ", "DESK"},
  };
  // The left side is a C string and the right a std::string, so the comparison is by content.
  for (const Case& c : cases) EXPECT_EQ(c.computer, ComputerNameFromServiceName(c.type, c.instance)) << c.instance;
}

// The real source: without a daemon it cannot open; with one a browse ends
// within its time-out.
TEST(AvahiSource, OpensOrReportsNoNetwork) {
  auto source = CreateAvahiNetworkSource(1500);
  std::unique_ptr<INetworkBrowse> browse;
  DWORD rc = source->Open(browse);
  if (rc != NO_ERROR) {
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_NETWORK), rc);
    return;
  }
  std::string name;
  int guard = 0;
  // Any code but NO_ERROR ends the loop, a daemon lost half-way included. What is found depends on
  // the network, so names are not checked; the guard bounds the loop.
  while (browse->Next(name) == NO_ERROR && ++guard < 10000) {
  }
  SUCCEED();
}

}  // namespace
