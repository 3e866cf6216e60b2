/*
 * Checks an object built on ComObject from its creation to its last Release. The test queries it
 * for IUnknown and both listed interfaces, then for an unlisted one, and finally counts its
 * references down to zero. Thing reports its destruction through a flag owned by the test, since
 * the object itself can't be read once it is gone.
 */
#include <gtest/gtest.h>

#include "comimpl.h"
#include "objbase.h"

namespace {

PW_DEFINE_GUID(IID_ITestThing, 0x1b6f2c10, 0x4d2e, 0x4a8b, 0x9c, 0x21, 0x5e, 0x0f, 0x7a, 0x33, 0x64, 0x01);
PW_DEFINE_GUID(IID_ITestThingAlias, 0x1b6f2c10, 0x4d2e, 0x4a8b, 0x9c, 0x21, 0x5e, 0x0f, 0x7a, 0x33, 0x64, 0x02);
PW_DEFINE_GUID(IID_IOther, 0x1b6f2c10, 0x4d2e, 0x4a8b, 0x9c, 0x21, 0x5e, 0x0f, 0x7a, 0x33, 0x64, 0x03);

struct ITestThing : IUnknown {
  STDMETHOD_(int, Value)() PURE;
};

class Thing final : public ComObject<ITestThing, IID_ITestThing, IID_ITestThingAlias> {
 public:
  Thing(int value, bool* destroyed) : value_(value), destroyed_(destroyed) {}
  ~Thing() override { *destroyed_ = true; }
  STDMETHODIMP_(int) Value() override { return value_; }

 private:
  int value_;
  bool* destroyed_;
};

TEST(ComObject, AnswersListedInterfacesCountsAndDeletesOnLastRelease) {
  bool destroyed = false;
  ITestThing* thing = new Thing(7, &destroyed);

  for (const IID* iid : {&IID_IUnknown, &IID_ITestThing, &IID_ITestThingAlias}) {
    void* out = nullptr;
    ASSERT_EQ(thing->QueryInterface(*iid, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(thing));
    EXPECT_EQ(static_cast<ITestThing*>(out)->Value(), 7);
    // The query raised the initial count of 1 to 2, so this release must return 1.
    EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 1u);
  }

  // Starting from a non-null value shows that a failed query clears the output.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(thing->QueryInterface(IID_IOther, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(thing->QueryInterface(IID_ITestThing, nullptr), E_POINTER);

  EXPECT_EQ(thing->AddRef(), 2u);
  EXPECT_EQ(thing->Release(), 1u);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(thing->Release(), 0u);
  EXPECT_TRUE(destroyed);  // the derived destructor ran
}

}  // namespace
