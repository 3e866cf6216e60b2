// Late-bound helpers against a small fake object: member names, arguments,
// flags, result codes and the log lines.
#include "DispatchHelpers.h"
#include "TestHome.h"

#include <map>
#include <vector>

namespace {

// One record per Invoke that gets past the default-value check. A name that GetIDsOfNames refuses
// never gets this far, so tests can use the list to tell a failed lookup from a failed call.
struct Call {
  std::u16string member;
  WORD flags;
  std::vector<std::u16string> args;  // as given, last first
};

// SysStringLen gives the length, so a string with embedded zero characters is kept whole. Anything
// but a string or a 32-bit integer is recorded as "?", including the object passed to Subject in
// the last test.
std::u16string Text(const VARIANT& v) {
  if (v.vt == VT_BSTR) return std::u16string(v.bstrVal, SysStringLen(v.bstrVal));
  if (v.vt == VT_I4) return IntToString(v.lVal);
  return u"?";
}

// The variant owns a freshly allocated string, so whoever ends up with it has to call
// VariantClear.
VARIANT Bstr(const char16_t* s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(s);
  return v;
}

VARIANT I4(LONG x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = x;
  return v;
}

// Subject (text property), Start (date), IsRecurring (bool), Parent (an
// object without a default value), Count and Remove (a collection of
// items), Resolve (works only as a property get), Save (raises an exception).
class FakeItem final : public IDispatch {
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
  // The count only goes up and down. Release never deletes, because the fixture holds the fake by
  // value, and a test can read the count afterwards to see whether references were balanced.
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  STDMETHODIMP GetTypeInfoCount(UINT* n) override { return *n = 0, S_OK; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    // The helpers are expected to look up one name at a time, with the reserved interface id null
    // and the user's default locale.
    EXPECT_EQ(riid, IID_NULL);
    EXPECT_EQ(lcid, static_cast<LCID>(LOCALE_USER_DEFAULT));
    EXPECT_EQ(count, 1u);
    auto it = kIds.find(names[0]);
    if (it == kIds.end()) return DISP_E_UNKNOWNNAME;
    *ids = it->second;
    return S_OK;
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* exception, UINT*) override {
    if (exception) {
      EXPECT_EQ(exception->bstrDescription, nullptr);  // zeroed before each call
    }
    // Returns before the call is recorded, so a helper probing an object for its default value
    // does not disturb the counts and indexes the tests check in calls.
    if (id == DISPID_VALUE) return DISP_E_MEMBERNOTFOUND;  // no default value
    // Invoke receives only an id, so the name is found by searching the map backwards. An id that
    // is not in the map leaves the name empty, and the call is still recorded.
    std::u16string member;
    for (auto& [name, value] : kIds)
      if (value == id) member = name;
    Call call{member, flags, {}};
    for (UINT i = 0; i < params->cArgs; ++i) call.args.push_back(Text(params->rgvarg[i]));
    calls.push_back(call);
    switch (id) {
      case 1:  // Subject
        // A put carries its value as rgvarg[0] and must name it DISPID_PROPERTYPUT, which is the
        // Automation convention. Any other flags fall through to the read below.
        if (flags == DISPATCH_PROPERTYPUT) {
          EXPECT_EQ(params->cNamedArgs, 1u);
          EXPECT_EQ(params->rgdispidNamedArgs[0], DISPID_PROPERTYPUT);
          subject = Text(params->rgvarg[0]);
          return S_OK;
        }
        *result = Bstr(subject.c_str());
        return S_OK;
      case 2:  // Start
        VariantInit(result);
        result->vt = VT_DATE;
        // An Automation date counts days from 30 December 1899. 45306 is 15 January 2024 and .75
        // of a day is 18:00, which the log test expects as "1/15/2024 6:00:00 PM".
        result->date = 45306.75;
        return S_OK;
      case 3:  // IsRecurring
        VariantInit(result);
        result->vt = VT_BOOL;
        result->boolVal = VARIANT_TRUE;
        return S_OK;
      case 4:  // Parent: an object without a default value
        VariantInit(result);
        result->vt = VT_DISPATCH;
        result->pdispVal = this;
        // The returned pointer carries its own reference, which the caller's VariantClear gives
        // back.
        AddRef();
        return S_OK;
      case 5:  // Count
        *result = I4(static_cast<LONG>(items.size()));
        return S_OK;
      case 6: {  // Remove(index), 1-based
        // Later items move down after an erase. Index 3 of {1, 2, 3} erases begin() + 2, the last
        // one.
        LONG i = params->rgvarg[0].lVal;
        if (failRemoveAt == i) return E_FAIL;
        items.erase(items.begin() + (i - 1));
        return S_OK;
      }
      case 7:  // Resolve
        // Only the bare method flag is refused. DISPATCH_METHOD | DISPATCH_PROPERTYGET passes, so
        // a caller succeeds by retrying with both flags.
        if (flags == DISPATCH_METHOD) return DISP_E_MEMBERNOTFOUND;
        *result = I4(1);
        return S_OK;
      case 8:  // Save
        exception->wCode = 0;
        // Read as a signed 32-bit number this is -2147221239, the form in which the scode appears
        // in the formatted text.
        exception->scode = static_cast<SCODE>(0x80040109);
        // Both strings pass to the owner of the EXCEPINFO record, who has to free them.
        exception->bstrDescription = SysAllocString(u"The item has been moved or deleted.");
        exception->bstrSource = SysAllocString(u"Mail client");
        return DISP_E_EXCEPTION;
      case DISPID_VALUE:
        return DISP_E_MEMBERNOTFOUND;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

  const std::map<std::u16string, DISPID> kIds = {{u"Subject", 1}, {u"Start", 2}, {u"IsRecurring", 3},
                                                 {u"Parent", 4},  {u"Count", 5}, {u"Remove", 6},
                                                 {u"Resolve", 7}, {u"Save", 8}};
  // Starts at one for the fixture's own hold on the object, so a balanced test ends at one again.
  ULONG refs = 1;
  std::u16string subject = u"Meeting";
  std::vector<int> items = {1, 2, 3};
  // Indexes are 1-based, so zero matches no item and every removal succeeds.
  LONG failRemoveAt = 0;
  std::vector<Call> calls;
};

class DispatchHelpersTest : public TestHome {
 protected:
  // Splits the log at CR LF and drops the separators. An empty log gives no lines, and a last line
  // without a terminator is still returned, since the position then moves past the end and stops
  // the loop.
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::string text = LogText();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 2;
    }
    return lines;
  }
  FakeItem item;
};

TEST_F(DispatchHelpersTest, LoggedCallsShowMemberArgumentsResultAndOutcome) {
  InstallLogger(Logger::VERBOSE);
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(GetProperty(&item, u"Subject", &result), S_OK);
  VariantClear(&result);
  EXPECT_EQ(GetProperty(&item, u"Start", &result), S_OK);
  EXPECT_EQ(GetProperty(&item, u"IsRecurring", &result), S_OK);
  EXPECT_EQ(GetProperty(&item, u"Location", &result), DISP_E_UNKNOWNNAME);
  VARIANT subject = Bstr(u"Review");
  EXPECT_EQ(PutProperty(&item, u"Subject", subject), S_OK);
  EXPECT_EQ(item.subject, u"Review");
  // DISPPARAMS holds arguments in reverse, so "first" is the first parameter and 7 the last. The
  // log prints them in array order, as "Resolve(7, first)".
  VARIANT args[] = {I4(7), Bstr(u"first")};  // last argument first
  EXPECT_EQ(CallMethod(&item, u"Resolve", &result, 2, args), S_OK);
  EXPECT_EQ(result.lVal, 1);
  EXPECT_EQ(CallMethodNoArgs(&item, u"Save"), DISP_E_EXCEPTION);

  // Text, date and integer results are shown after "=>". The boolean succeeds without a value, and
  // failed calls show the result code in place of S_OK.
  std::vector<std::string> expected = {
      "IDispatch::GetProperty : Subject => Meeting // S_OK",
      "IDispatch::GetProperty : Start => 1/15/2024 6:00:00 PM // S_OK",
      "IDispatch::GetProperty : IsRecurring // S_OK",
      "SEVERE: IDispatch::GetProperty : Location //  [hr: 0x80020006]",
      "IDispatch::PutProperty : Subject(Review) // S_OK",
      "IDispatch::CallMethod : Resolve(7, first) => 1 // S_OK",
      "SEVERE: IDispatch::CallMethodNoArgs : Save //  [hr: 0x80020009] [exception The item has been moved or "
      "deleted. wCode: 0 scode: -2147221239]",
  };
  EXPECT_EQ(LogLines(), expected);

  // The method call fell back to a property get; the put passed its value as a copy.
  ASSERT_EQ(item.calls.size(), 7u);
  // The recorded calls are three gets, one put, two tries at Resolve and one Save. Location failed
  // at the name lookup and is absent, so indexes 4 and 5 are the two tries.
  EXPECT_EQ(item.calls[4].flags, DISPATCH_METHOD);
  EXPECT_EQ(item.calls[5].flags, DISPATCH_METHOD | DISPATCH_PROPERTYGET);
  EXPECT_EQ(item.calls[5].args, (std::vector<std::u16string>{u"7", u"first"}));
  // The test still owns its variants after the calls, including the string it passed to the put,
  // and clears each one once.
  for (auto* v : {&subject, &args[0], &args[1], &result}) VariantClear(v);
}

// The successful get of Subject leaves no line at this level, while the failed lookup is still
// written as SEVERE.
TEST_F(DispatchHelpersTest, AtInfoOnlyFailuresAreLogged) {
  InstallLogger(Logger::INFO);
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(GetProperty(&item, u"Subject", &result), S_OK);
  VariantClear(&result);
  EXPECT_EQ(CallMethodNoArgs(&item, u"Nothing"), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"SEVERE: IDispatch::CallMethodNoArgs : Nothing //  [hr: 0x80020006]"});
}

TEST_F(DispatchHelpersTest, MissingPointersFailBeforeAnyCall) {
  VARIANT result;
  VariantInit(&result);
  DISPID id = 0;
  EXPECT_EQ(GetDispId(nullptr, u"Subject", &id), E_POINTER);
  EXPECT_EQ(GetDispId(&item, u"Subject", nullptr), E_POINTER);
  EXPECT_EQ(GetDispId(&item, nullptr, &id), E_INVALIDARG);
  EXPECT_EQ(InvokeGetProperty(&item, u"Subject", nullptr), E_POINTER);
  EXPECT_EQ(InvokeMethod(&item, 7, nullptr, 0, nullptr), E_POINTER);
  EXPECT_EQ(InvokeNoArgs(nullptr, u"Save"), E_POINTER);
  EXPECT_EQ(InvokePutProperty(&item, static_cast<LPCOLESTR>(nullptr), result), E_INVALIDARG);
  // Each bad argument above was rejected without Invoke being reached, even where the object
  // itself was valid.
  EXPECT_TRUE(item.calls.empty());

  // By id, with the caller's record: the exception's texts are the caller's.
  EXCEPINFO e{};
  EXPECT_EQ(InvokeNoArgs(&item, 8, &e), DISP_E_EXCEPTION);
  EXPECT_EQ(FormatHResult(DISP_E_EXCEPTION, &e),
            u" [hr: 0x80020009] [exception The item has been moved or deleted. wCode: 0 scode: -2147221239]");
  // The record is zeroed (its texts freed) before the next call.
  EXPECT_EQ(InvokeGetProperty(&item, 1, &result, &e), S_OK);
  EXPECT_EQ(e.bstrDescription, nullptr);
  VariantClear(&result);
  // S_FALSE is a success code, but only S_OK gets its name; other codes are printed in
  // hexadecimal.
  EXPECT_EQ(FormatHResult(S_FALSE), u" [hr: 0x1]");
  // The record is ignored when the code is S_OK.
  EXPECT_EQ(FormatHResult(S_OK, &e), u"S_OK");
}

// Removing from the highest index keeps the remaining indexes valid. Counting upwards over {1, 2,
// 3}, Remove(1) would move item 2 to index 1, and Remove(2) would then take item 3.
TEST_F(DispatchHelpersTest, RemoveAllItemsRemovesFromTheTop) {
  EXPECT_EQ(RemoveAllItems(&item), S_OK);
  EXPECT_TRUE(item.items.empty());
  std::vector<std::u16string> removed;
  for (const Call& c : item.calls)
    if (c.member == u"Remove") removed.push_back(c.args[0]);
  EXPECT_EQ(removed, (std::vector<std::u16string>{u"3", u"2", u"1"}));

  item.items = {1, 2, 3};
  item.failRemoveAt = 2;
  EXPECT_EQ(RemoveAllItems(&item), E_FAIL);
  // Remove(3) succeeded and Remove(2) failed, which ended the loop. Had it gone on to index 1,
  // only item 2 would be left.
  EXPECT_EQ(item.items, (std::vector<int>{1, 2}));
  item.items.clear();
  EXPECT_EQ(RemoveAllItems(&item), S_OK);  // empty collection
}

// An object without a default value cannot be turned into text for the log. A result of that kind
// is tolerated, but an argument raises DispatchConversionError.
TEST_F(DispatchHelpersTest, ValuesWithoutTextFormRaise) {
  InstallLogger(Logger::VERBOSE);
  VARIANT parent;
  VariantInit(&parent);
  ASSERT_EQ(GetProperty(&item, u"Parent", &parent), S_OK);  // an object result is not shown
  VARIANT result;
  VariantInit(&result);
  // Before the call for a method...
  EXPECT_THROW(CallMethod(&item, u"Resolve", &result, 1, &parent), DispatchConversionError);
  // The count is still that of the Parent get, so the method's arguments were turned into text
  // before anything was invoked.
  EXPECT_EQ(item.calls.size(), 1u);
  // ...after it for a property.
  EXPECT_THROW(PutProperty(&item, u"Subject", parent), DispatchConversionError);
  // The put had already reached the object when the exception was thrown, so a caller that catches
  // it cannot assume the property is unchanged.
  EXPECT_EQ(item.calls.size(), 2u);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"IDispatch::GetProperty : Parent // S_OK"});
  VariantClear(&parent);
  // The get, the put and the two exceptions left no reference behind once the test cleared its
  // own.
  EXPECT_EQ(item.refs, 1u);
}

}  // namespace
