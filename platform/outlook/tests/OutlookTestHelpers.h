// Test helpers for code over the object model: a temporary HOME with a MAPI
// profile and store, and late-bound calls in a few words.
#pragma once

#include "mapiutil.h"
#include "oleauto.h"
#include "outlook.h"
#include "winsys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <unistd.h>

namespace outlook_test {

// A VARIANT that clears itself.
struct Var {
  // Holds one owned VARIANT: each constructor initialises it before use, copies go through
  // VariantCopy (strings duplicated, object references counted), and the destructor releases the
  // content.
  VARIANT v;
  Var() { VariantInit(&v); }
  explicit Var(LONG l) { VariantInit(&v); v.vt = VT_I4; v.lVal = l; }
  explicit Var(const char16_t* s) { VariantInit(&v); v.vt = VT_BSTR; v.bstrVal = SysAllocString(s); }
  // VARIANT_TRUE is -1, so the C++ bool is mapped and not assigned directly.
  static Var Bool(bool b) { Var r; r.v.vt = VT_BOOL; r.v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE; return r; }
  static Var Date(DATE d) { Var r; r.v.vt = VT_DATE; r.v.date = d; return r; }
  Var(const Var& o) { VariantInit(&v); VariantCopy(&v, &o.v); }
  Var& operator=(const Var& o) { VariantCopy(&v, &o.v); return *this; }
  ~Var() { VariantClear(&v); }
  // A string is read by its stored length, so embedded nulls survive, and a null BSTR reads as
  // empty. Other types are converted in a temporary, so VT_I4 7 gives "7"; a failed conversion
  // gives "<?>".
  std::u16string Text() const {
    if (v.vt == VT_BSTR) return v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : u"";
    VARIANT t; VariantInit(&t);
    if (FAILED(VariantChangeType(&t, &v, 0, VT_BSTR))) return u"<?>";
    std::u16string s(t.bstrVal ? t.bstrVal : u"");
    VariantClear(&t);
    return s;
  }
  // Converts a copy, so the text "12" reads as 12; -99999 marks a value that cannot be converted.
  LONG Long() const { VARIANT t; VariantInit(&t); return SUCCEEDED(VariantChangeType(&t, &v, 0, VT_I4)) ? t.lVal : -99999; }
  // Strict on type: a VT_I4 of 1 is false here, because nothing is converted.
  bool Bool() const { return v.vt == VT_BOOL && v.boolVal != VARIANT_FALSE; }
  // The pointer is borrowed, without an AddRef: keep the Var alive while using it, or AddRef it
  // first.
  IDispatch* Obj() const { return v.vt == VT_DISPATCH ? v.pdispVal : nullptr; }
};

// Resolves the name to a DISPID, then invokes it. When ex is given, the caller owns the strings
// returned in it and must free them.
inline HRESULT Invoke(IDispatch* obj, const char16_t* name, WORD flags, std::initializer_list<Var> args, Var* result,
                      bool put = false, EXCEPINFO* ex = nullptr) {
  DISPID id = 0;
  LPOLESTR n = (LPOLESTR)name;
  HRESULT hr = obj->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  std::vector<VARIANT> a(args.size());
  // DISPPARAMS takes arguments last first: for {A, B, C}, k starts at 3, A lands in a[2] and C in
  // a[0].
  size_t k = args.size();
  for (const Var& x : args) { VariantInit(&a[--k]); VariantCopy(&a[k], &x.v); }
  // A property put must name its new value DISPID_PROPERTYPUT, and named arguments come first in
  // the array. The value therefore goes last in args, after any index, so that the reversal puts
  // it in a[0].
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS p{a.data(), put ? &named : nullptr, UINT(a.size()), put ? 1u : 0u};
  EXCEPINFO local{};
  hr = obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &p, result ? &result->v : nullptr, ex ? ex : &local,
                   nullptr);
  for (auto& x : a) VariantClear(&x);
  if (!ex) { SysFreeString(local.bstrSource); SysFreeString(local.bstrDescription); }
  return hr;
}
// A failure is recorded without stopping the test, and the caller still gets a Var.
inline Var Get(IDispatch* obj, const char16_t* name) {
  Var r;
  EXPECT_EQ(S_OK, Invoke(obj, name, DISPATCH_PROPERTYGET, {}, &r));
  return r;
}
// Leaves the HRESULT to the caller, so a test can also expect a put to be refused.
inline HRESULT Put(IDispatch* obj, const char16_t* name, const Var& value) {
  return Invoke(obj, name, DISPATCH_PROPERTYPUT, {value}, nullptr, true);
}
// With hrOut the caller judges the result; without it, any result but S_OK fails the test and
// prints the exception's description and scode.
inline Var Call(IDispatch* obj, const char16_t* name, std::initializer_list<Var> args = {}, HRESULT* hrOut = nullptr) {
  Var r;
  EXCEPINFO ex{};
  HRESULT hr = Invoke(obj, name, DISPATCH_METHOD, args, &r, false, &ex);
  std::string what;
  for (const char16_t* c = ex.bstrDescription; c && *c; ++c) what.push_back(char(*c));
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrSource);
  if (hrOut) *hrOut = hr;
  else EXPECT_EQ(S_OK, hr) << std::string(name, name + std::char_traits<char16_t>::length(name)) << ": " << what
                           << " scode " << std::hex << ex.scode;
  return r;
}

// Months count from 1 and seconds are zero. The DATE counts days, with the time as a fraction:
// MakeDate(2024, 1, 1, 12) is 45292.5.
inline DATE MakeDate(int y, int mo, int d, int h = 0, int mi = 0) {
  SYSTEMTIME st{};
  st.wYear = WORD(y); st.wMonth = WORD(mo); st.wDay = WORD(d); st.wHour = WORD(h); st.wMinute = WORD(mi);
  DATE r = 0;
  SystemTimeToVariantTime(&st, &r);
  return r;
}

// A temporary HOME holding one profile "Work" (the default) with one store.
class TempProfile {
 public:
  TempProfile() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/olcal-test-XXXXXX";
    home_ = mkdtemp(tmpl);
    // The variables are set before MAPIInitialize, so that paths derived from them from then on
    // lie in the temporary directory.
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
    EXPECT_EQ(S_OK, MAPIInitialize(nullptr));
    IProfAdmin* admin = nullptr;
    EXPECT_EQ(S_OK, MAPIAdminProfiles(0, &admin));
    EXPECT_EQ(S_OK, admin->CreateProfile((LPTSTR) "Work", nullptr, 0, 0));
    IMsgServiceAdmin* svc = nullptr;
    EXPECT_EQ(S_OK, admin->AdminServices((LPTSTR) "Work", nullptr, 0, 0, &svc));
    EXPECT_EQ(S_OK, svc->CreateMsgService((LPTSTR) "MSUPST MS", (LPTSTR) "Personal Folders", 0, 0));
    // Configuring the service makes its store.
    IMAPITable* t = nullptr;
    EXPECT_EQ(S_OK, svc->GetMsgServiceTable(0, &t));
    SizedSPropTagArray(1, cols) = {1, {PR_SERVICE_UID}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(S_OK, HrQueryAllRows(t, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows));
    t->Release();
    MAPIUID uid;
    // The UID is copied out because FreeProws releases the memory it points into, while
    // ConfigureMsgService still needs it.
    std::memcpy(uid.ab, rows->aRow[rows->cRows - 1].lpProps[0].Value.bin.lpb, 16);
    FreeProws(rows);
    SPropValue v{};
    v.ulPropTag = PR_DISPLAY_NAME_A;
    v.Value.lpszA = (LPSTR) "Personal Folders";
    EXPECT_EQ(S_OK, svc->ConfigureMsgService(&uid, 0, 0, 1, &v));
    svc->Release();
    admin->SetDefaultProfile((LPTSTR) "Work", 0);
    admin->Release();
  }
  ~TempProfile() {
    // MAPI is shut down before its files are deleted.
    MAPIUninitialize();
    std::string cmd = "rm -rf '" + home_ + "'";
    (void)std::system(cmd.c_str());
  }
  const std::string& home() const { return home_; }

 private:
  std::string home_;
};

// A test on the object model's application object, made on a fresh
// temporary profile; local time is UTC.
class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset makes the C library take up the new TZ before the application object is created.
    setenv("TZ", "UTC", 1);
    tzset();
    profile_ = std::make_unique<TempProfile>();
    ASSERT_EQ(S_OK, Platform::Outlook::CreateApplication(&app_));
  }
  void TearDown() override {
    // The application object goes first, since destroying the profile shuts MAPI down and removes
    // the store's files.
    if (app_) app_->Release();
    app_ = nullptr;
    profile_.reset();
  }

  std::unique_ptr<TempProfile> profile_;
  IDispatch* app_ = nullptr;
};

// A MAPI session of its own on the profile, to look at what the object
// model stored.
class MapiView {
 public:
  MapiView() {
    // MAPI_NEW_SESSION keeps this logon apart from any shared session. The name must match the
    // profile that TempProfile creates, which has to exist by now.
    EXPECT_EQ(S_OK, MAPILogonEx(0, (LPTSTR) "Work", nullptr, MAPI_EXTENDED | MAPI_NEW_SESSION, &session_));
  }
  ~MapiView() {
    if (session_) { session_->Logoff(0, 0, 0); session_->Release(); }
  }
  // Takes an entry ID as hex text, two digits a byte: "0A1F" becomes 0x0A, 0x1F. The caller
  // releases the returned message; null means that the entry did not open or is not a message.
  IMessage* Open(const std::u16string& hex) {
    std::string eid;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) eid.push_back(char(std::stoi(std::string{char(hex[i]), char(hex[i + 1])}, nullptr, 16)));
    ULONG type = 0;
    IUnknown* unk = nullptr;
    if (FAILED(session_->OpenEntry(ULONG(eid.size()), (LPENTRYID)eid.data(), nullptr, MAPI_MODIFY, &type, &unk)))
      return nullptr;
    IMessage* m = nullptr;
    unk->QueryInterface(IID_IMessage, (void**)&m);
    unk->Release();
    return m;
  }
  IMAPISession* session() { return session_; }

 private:
  IMAPISession* session_ = nullptr;
};

// MAPI_CREATE assigns an ID even to a name not yet known, so a tag does not prove that the
// property is set. The returned tag carries no type, so the wanted one is put in its low 16 bits:
// 0x80010000 with 0x001E gives 0x8001001E. Failure gives 0.
inline ULONG Named(IMAPIProp* obj, const GUID& set, LONG id, ULONG type) {
  GUID g = set;
  MAPINAMEID n{};
  n.lpguid = &g; n.ulKind = MNID_ID; n.Kind.lID = id;
  LPMAPINAMEID names[1] = {&n};
  LPSPropTagArray tags = nullptr;
  if (FAILED(obj->GetIDsFromNames(1, names, MAPI_CREATE, &tags))) return 0;
  ULONG t = CHANGE_PROP_TYPE(tags->aulPropTag[0], type);
  MAPIFreeBuffer(tags);
  return t;
}

// The caller frees the result with MAPIFreeBuffer; null means that the property is missing or
// could not be read.
inline LPSPropValue One(IMAPIProp* obj, ULONG tag) {
  LPSPropValue v = nullptr;
  if (FAILED(HrGetOneProp(obj, tag, &v))) return nullptr;
  return v;
}

}  // namespace outlook_test
