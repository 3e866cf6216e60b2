// Thread initialisation, class objects, the global interface table across
// threads, GUID texts.
#include "objbase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Lives on the heap and deletes itself at the last Release. The static count alive lets the tests
// see whether an instance leaked or went too early.
class Thing final : public IDispatch {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override {
    // The new count is kept in a local because refs can't be read after delete this.
    ULONG r = --refs;
    if (r == 0) delete this;
    return r;
  }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return DISP_E_MEMBERNOTFOUND;
  }
  static std::atomic<int> alive;
  Thing() { ++alive; }
  ~Thing() { --alive; }
  // Starts at 1 for the creator's reference. It is atomic because the table test releases the
  // object from two threads.
  std::atomic<ULONG> refs{1};
};
std::atomic<int> Thing::alive{0};

// Made to live on the stack: AddRef and Release return fixed numbers and count nothing, so
// QueryInterface needs no AddRef. The factory must outlive its registration.
class Factory : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    Thing* t = new Thing();
    HRESULT hr = t->QueryInterface(riid, ppv);
    // Drops the creator's reference. After a successful query the count goes from 2 to 1 and the
    // caller holds the object; after a failed one it goes from 1 to 0 and the object is deleted.
    t->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

PW_DEFINE_GUID(CLSID_Thing, 0x12345678, 0x9ABC, 0xDEF0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF);

TEST(ComRuntime, InitialisationCountsPerThread) {
  // A new thread starts with no initialisation of its own, so the first call can be expected to
  // return S_OK and not S_FALSE.
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    // S_OK and S_FALSE each need a matching call, but the refused change of mode does not, so two
    // calls balance the three attempts.
    CoUninitialize();
    CoUninitialize();
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, &p),
              CO_E_NOTINITIALIZED);
  }).join();
}

TEST(ComRuntime, ClassObjectsAndProgIds) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  Factory factory;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_Thing, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  Platform::Com::RegisterProgID(u"Test.Thing", CLSID_Thing);

  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"Test.Thing", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_Thing);
  // CLSIDFromString takes a registered ProgID as well as a GUID in braces.
  ASSERT_EQ(CLSIDFromString(u"Test.Thing", &clsid), S_OK);
  EXPECT_EQ(CLSIDFromProgID(u"No.Such.Thing", &clsid), CO_E_CLASSSTRING);

  IDispatch* d = nullptr;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  // Exactly one live object, and none after a single Release, shows that creation left no extra
  // reference behind.
  EXPECT_EQ(Thing::alive, 1);
  d->Release();
  EXPECT_EQ(Thing::alive, 0);

  // Must come before factory goes out of scope, because the registration refers to that local
  // object.
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d)),
            REGDB_E_CLASSNOTREG);
  Platform::Com::UnregisterProgID(u"Test.Thing");
  CoUninitialize();
}

TEST(ComRuntime, GlobalInterfaceTableAcrossThreads) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  IGlobalInterfaceTable* git = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&git)),
            S_OK);
  Thing* thing = new Thing();
  DWORD cookie = 0;
  ASSERT_EQ(git->RegisterInterfaceInGlobal(thing, IID_IDispatch, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  thing->Release();  // the table holds it now
  EXPECT_EQ(Thing::alive, 1);

  std::thread worker([&] {
    void* p = nullptr;
    // A thread that has not initialised the run time gets nothing.
    EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IDispatch, &p), CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IDispatch, &p), S_OK);
    auto* d = static_cast<IDispatch*>(p);
    UINT n = 9;
    EXPECT_EQ(d->GetTypeInfoCount(&n), S_OK);
    // Each successful GetInterfaceFromGlobal hands out a reference that the caller must release.
    d->Release();
    // The cookie is valid but Thing doesn't implement this interface. The failure leaves the
    // registration in place, so it can still be revoked.
    EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IClassFactory, &p), E_NOINTERFACE);
    // The thread revokes the registration it was handed, as the sync thread does.
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
    CoUninitialize();
  });
  // The worker uses git and cookie by reference, so it must finish before they are used again or
  // go out of scope.
  worker.join();
  // The creator and the worker have released theirs, so revoking dropped the last reference.
  EXPECT_EQ(Thing::alive, 0);
  void* p = nullptr;
  // A revoked cookie is refused for lookup and for a second revocation.
  EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IDispatch, &p), E_INVALIDARG);
  EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
  git->Release();
  CoUninitialize();
}

TEST(ComRuntime, GuidTexts) {
  // 32 digits, 4 hyphens and 2 braces make 38 characters, and the terminator makes 39. The
  // returned count includes the terminator; a buffer of 38 is too small and gives 0.
  OLECHAR text[39];
  ASSERT_EQ(StringFromGUID2(CLSID_Thing, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{12345678-9ABC-DEF0-0123-456789ABCDEF}");
  CLSID back{};
  // Lower-case digits are read as well, though the text written above is upper case.
  ASSERT_EQ(CLSIDFromString(u"{12345678-9abc-def0-0123-456789abcdef}", &back), S_OK);
  EXPECT_EQ(back, CLSID_Thing);
  EXPECT_EQ(StringFromGUID2(CLSID_Thing, text, 38), 0);
  // In turn: one digit short, a character after the closing brace, a plus for a hyphen, and a G
  // that is no hexadecimal digit.
  for (const char16_t* bad : {u"{12345678-9ABC-DEF0-0123-456789ABCDE}", u"{12345678-9ABC-DEF0-0123-456789ABCDEF}x",
                              u"{12345678+9ABC-DEF0-0123-456789ABCDEF}", u"{1234567G-9ABC-DEF0-0123-456789ABCDEF}"})
    EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING) << std::string(bad, bad + 5).size();
}

}  // namespace
