/*
 * Checks shared ownership by reference count, a vector of counted references, a zero-filled array
 * and a singleton built on first use. The ownership tests read two signals, the count an object
 * reports and g_destroyed, which the destructor of Counted raises, so each of them zeroes that
 * counter before it creates objects. The singleton tests count constructor runs in g_built and
 * g_attempts, which no test resets, since the instance outlives the test that built it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "CMeyersSingletonT.h"
#include "CRefCountPtr.h"
#include "CRefCountedVector.h"
#include "VmSimpleArrayT.h"

namespace {

// Atomic because the last release, and so the destructor, can run on either thread of the
// concurrent test.
std::atomic<int> g_destroyed{0};

class Counted : public CRefCountedT<FreeThreadedModel> {
 public:
  ~Counted() override { ++g_destroyed; }
  int value = 0;
};

}  // namespace

TEST(CRefCountPtr, OwnershipEdgeCases) {
  g_destroyed = 0;
  {
    CRefCountPtr<Counted> p = new Counted;
    EXPECT_EQ(p->GetRefCount(), 1);
    p = p.Get();  // assigning the pointer already held
    EXPECT_EQ(p->GetRefCount(), 1);
    p = p;
    EXPECT_EQ(p->GetRefCount(), 1);
    // Had an assignment above let go of the old reference before taking the new one, the count
    // would have touched 0 and destroyed the object.
    EXPECT_EQ(g_destroyed, 0);

    CRefCountPtr<Counted> q = p;
    EXPECT_EQ(p->GetRefCount(), 2);
    // The move hands over q's reference instead of adding one, so the count stays at 2, now held
    // by p and moved.
    CRefCountPtr<Counted> moved = std::move(q);
    EXPECT_TRUE(q.IsNull());
    EXPECT_EQ(p->GetRefCount(), 2);
    moved = nullptr;
    EXPECT_EQ(p->GetRefCount(), 1);
  }
  EXPECT_EQ(g_destroyed, 1);

  CRefCountPtr<Counted> empty;
  CRefCountPtr<Counted> copy = empty;
  EXPECT_TRUE(empty.IsNull());
  EXPECT_TRUE(copy.IsNull());
  copy = empty;
  EXPECT_TRUE(copy.IsNull());
}

TEST(CRefCountPtr, ConcurrentHoldersNeverSeeADestroyedObject) {
  g_destroyed = 0;
  for (int round = 0; round < 200; ++round) {
    CRefCountPtr<Counted> shared = new Counted;
    CRefCountPtr<Counted> a = shared, b = shared;
    // Leaves two references, one for each thread, so the final release happens on a thread.
    shared = nullptr;
    std::atomic<bool> go{false};
    auto work = [&go](CRefCountPtr<Counted> mine) {
      // Both threads spin here until go is set, so that their copies and releases overlap.
      while (!go) {
      }
      for (int i = 0; i < 100; ++i) {
        CRefCountPtr<Counted> extra = mine;
        extra->value = i;
      }
      mine = nullptr;
    };
    std::thread t1(work, std::move(a)), t2(work, std::move(b));
    go = true;
    t1.join();
    t2.join();
  }
  // One object per round: a lost release would give fewer than 200.
  EXPECT_EQ(g_destroyed, 200);
}

TEST(CRefCountedVector, CopyAddsAndDestructionReleasesEachElementOnce) {
  g_destroyed = 0;
  {
    CRefCountedVector<Counted> v;
    v.push_back(new Counted);
    v.push_back(new Counted);
    {
      // Copying the vector shares the elements: each count goes from 1 to 2 and falls back when
      // the copy ends.
      CRefCountedVector<Counted> copy = v;
      EXPECT_EQ(v[0]->GetRefCount(), 2);
    }
    EXPECT_EQ(v[0]->GetRefCount(), 1);
    EXPECT_EQ(g_destroyed, 0);
  }
  EXPECT_EQ(g_destroyed, 2);
}

TEST(VmSimpleArrayT, ZeroedAllocationAndEmptyForms) {
  VmSimpleArrayT<unsigned char> a(5);
  ASSERT_EQ(a.GetCount(), 5u);
  for (DWORD i = 0; i < 5; ++i) EXPECT_EQ(a.GetData()[i], 0);
  const unsigned char bytes[] = {1, 2, 3, 4};
  a.Assign(bytes, 4);
  EXPECT_EQ(std::vector<unsigned char>(a.GetData(), a.GetData() + 4), std::vector<unsigned char>(bytes, bytes + 4));
  a.Resize(3);
  ASSERT_EQ(a.GetCount(), 3u);
  // Resize does not keep the old content: 1, 2, 3 read as 0 afterwards.
  for (DWORD i = 0; i < 3; ++i) EXPECT_EQ(a.GetData()[i], 0);
  VmSimpleArrayT<unsigned char> empty(bytes, 0);
  EXPECT_EQ(empty.GetCount(), 0u);
  EXPECT_EQ(empty.GetData(), nullptr);
}

namespace {

std::atomic<int> g_built{0};

class SlowSingleton : public Patterns::CMeyersSingletonT<SlowSingleton> {
 public:
  SlowSingleton() {
    ++g_built;
    // Holds construction open so the other thread can arrive meanwhile; ready is set last, so a
    // half-built instance would show false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ready = true;
  }
  bool ready = false;
};

std::atomic<int> g_attempts{0};

class FailingOnceSingleton : public Patterns::CMeyersSingletonT<FailingOnceSingleton> {
 public:
  FailingOnceSingleton() {
    if (++g_attempts == 1) throw std::runtime_error("first start fails");
  }
};

}  // namespace

TEST(CMeyersSingletonT, FirstUseFromTwoThreadsBuildsOnce) {
  SlowSingleton* seen[2] = {nullptr, nullptr};
  bool ready[2] = {false, false};
  std::thread t1([&] {
    seen[0] = &SlowSingleton::Instance();
    ready[0] = seen[0]->ready;
  });
  std::thread t2([&] {
    seen[1] = &SlowSingleton::Instance();
    ready[1] = seen[1]->ready;
  });
  t1.join();
  t2.join();
  EXPECT_EQ(g_built, 1);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_TRUE(ready[0]);
  EXPECT_TRUE(ready[1]);
}

TEST(CMeyersSingletonT, AFailedConstructionIsRetried) {
  // When the tests are repeated in one process the instance already exists and nothing throws, so
  // the failing call is skipped.
  if (g_attempts == 0) {
    EXPECT_THROW(FailingOnceSingleton::Instance(), std::runtime_error);
  }
  FailingOnceSingleton& s = FailingOnceSingleton::Instance();
  EXPECT_EQ(&s, &FailingOnceSingleton::Instance());
  EXPECT_EQ(g_attempts, 2);  // one failed try, one built instance
}
