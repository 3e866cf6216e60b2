// BSTR and VARIANT lifetimes and conversions.
#include "oleauto.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// Takes the length from the BSTR's prefix, not from a terminator, so embedded zeros survive. Null
// gives an empty string, so a comparison through this helper can't tell a null BSTR from an empty
// one.
std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

// Counts references so that copies and clears can be checked.
class Counted : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  // Release only counts and never deletes, so a test can keep the object on the stack and still
  // read refs after the last variant is cleared.
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
  ULONG refs = 1;
};

TEST(Bstr, LengthPrefixEmbeddedZerosAndNull) {
  BSTR a = SysAllocString(u"abc");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(SysStringLen(a), 3u);
  // The byte length leaves out the terminator: 3 characters of 2 bytes each make 6.
  EXPECT_EQ(SysStringByteLen(a), 6u);
  EXPECT_EQ(a[3], 0);

  const char16_t withZero[] = {u'x', 0, u'y'};
  BSTR b = SysAllocStringLen(withZero, 3);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(Text(b), std::u16string(withZero, 3));

  // Three bytes hold one whole 2-byte character, so the character length rounds down to 1 while
  // the byte length stays 3.
  BSTR odd = SysAllocStringByteLen("abc", 3);
  EXPECT_EQ(SysStringByteLen(odd), 3u);
  EXPECT_EQ(SysStringLen(odd), 1u);

  // Reallocating from the string's own characters keeps them.
  EXPECT_TRUE(SysReAllocStringLen(&a, a + 1, 2));
  EXPECT_EQ(Text(a), u"bc");

  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  // A null source with a length still allocates a string of that length, unlike
  // SysAllocString(nullptr), which returns null.
  BSTR blank = SysAllocStringLen(nullptr, 2);
  EXPECT_EQ(SysStringLen(blank), 2u);
  EXPECT_EQ(blank[0], 0);
  // The list reads a after the reallocation, so it frees the current block and not the one first
  // allocated.
  for (BSTR s : {a, b, odd, blank}) SysFreeString(s);
}

TEST(Variant, CopyAndClearOwnStringsAndReferences) {
  VARIANT s;
  VariantInit(&s);
  s.vt = VT_BSTR;
  s.bstrVal = SysAllocString(u"subject");
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &s), S_OK);
  // Different pointers show a deep copy, which is why the copy's text is still readable after s is
  // cleared.
  EXPECT_NE(copy.bstrVal, s.bstrVal);
  EXPECT_EQ(Text(copy.bstrVal), u"subject");
  VariantClear(&s);
  EXPECT_EQ(s.vt, VT_EMPTY);
  EXPECT_EQ(Text(copy.bstrVal), u"subject");

  Counted object;
  VARIANT u;
  VariantInit(&u);
  u.vt = VT_UNKNOWN;
  u.punkVal = &object;
  // The variant needs a reference of its own, because VariantClear releases one. The count runs 1
  // for the test, 2 here and 3 after VariantCopy; the two clears bring it back to 1.
  object.AddRef();
  ASSERT_EQ(VariantCopy(&copy, &u), S_OK);  // frees copy's string first
  EXPECT_EQ(object.refs, 3u);
  VariantClear(&copy);
  VariantClear(&u);
  EXPECT_EQ(object.refs, 1u);

  // A by-reference variant owns nothing; VariantCopyInd copies the value.
  BSTR target = SysAllocString(u"held");
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_BSTR;
  ref.pbstrVal = &target;
  VARIANT value;
  VariantInit(&value);
  ASSERT_EQ(VariantCopyInd(&value, &ref), S_OK);
  // The VT_BYREF bit is gone: value holds its own string and must be cleared separately from
  // target.
  EXPECT_EQ(value.vt, VT_BSTR);
  EXPECT_NE(value.bstrVal, target);
  VariantClear(&ref);
  EXPECT_EQ(Text(target), u"held");
  VariantClear(&value);
  SysFreeString(target);
}

TEST(Variant, ArraysCopyTheirElements) {
  // The lower bound is 1 and there are two elements, so the valid indices are 1 and 2, and the
  // upper bound read later is 1 + 2 - 1 = 2.
  SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 1, 2);
  ASSERT_NE(a, nullptr);
  LONG i = 2;
  BSTR text = SysAllocString(u"two");
  ASSERT_EQ(SafeArrayPutElement(a, &i, text), S_OK);
  // The array stored its own copy of the string, so the caller still has to free this one.
  SysFreeString(text);
  LONG bad = 3;
  EXPECT_EQ(SafeArrayPutElement(a, &bad, text), DISP_E_BADINDEX);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  // The variant now owns the array. VariantClear(&v) destroys it with its strings, so a must not
  // be destroyed again.
  v.parray = a;
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &v), S_OK);
  VariantClear(&v);
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(copy.parray, &i, &out), S_OK);
  EXPECT_EQ(Text(out), u"two");
  LONG ub = 0;
  SafeArrayGetUBound(copy.parray, 1, &ub);
  EXPECT_EQ(ub, 2);
  // SafeArrayGetElement handed out a separate copy, which clearing the array's variant would not
  // free.
  SysFreeString(out);
  VariantClear(&copy);
}

// The values used here are numbers, dates, booleans or empty. They own no memory, so the table
// needs no clearing.
struct ToTextCase {
  const char* name;
  VARIANT value;
  USHORT flags;
  std::u16string expected;
};

// Sets the type only. For VT_BSTR the caller must fill in bstrVal before the variant is converted
// or cleared.
VARIANT Make(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}
VARIANT I4(LONG x) { auto v = Make(VT_I4); v.lVal = x; return v; }
VARIANT R8(double x) { auto v = Make(VT_R8); v.dblVal = x; return v; }
// VARIANT_TRUE is -1, not 1, which is why true becomes "-1" unless VARIANT_ALPHABOOL asks for
// words.
VARIANT Bool(bool x) { auto v = Make(VT_BOOL); v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; return v; }
// Counts days from 30 December 1899, with the time of day as the fraction: .75 is 18:00. In a
// negative date the fraction still runs forward, so -1.25 is one day back, 29 December, plus a
// quarter day, 6:00 AM.
VARIANT Date(double x) { auto v = Make(VT_DATE); v.date = x; return v; }

TEST(Variant, ChangeTypeToText) {
  const ToTextCase cases[] = {
      {"int", I4(-42), 0, u"-42"},
      {"real", R8(2.5), 0, u"2.5"},
      {"tenth", R8(0.1), 0, u"0.1"},
      {"large", R8(1e20), 0, u"1E+20"},
      {"bool", Bool(true), 0, u"-1"},
      {"alpha bool", Bool(false), VARIANT_ALPHABOOL, u"False"},
      {"date and time", Date(45306.75), 0, u"1/15/2024 6:00:00 PM"},
      {"date only", Date(45306), 0, u"1/15/2024"},
      {"time only", Date(0.5), 0, u"12:00:00 PM"},
      {"before the epoch", Date(-1.25), 0, u"12/29/1899 6:00:00 AM"},
      {"empty", Make(VT_EMPTY), 0, u""},
  };
  for (const auto& c : cases) {
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &c.value, c.flags, VT_BSTR), S_OK) << c.name;
    EXPECT_EQ(out.vt, VT_BSTR) << c.name;
    EXPECT_EQ(Text(out.bstrVal), c.expected) << c.name;
    VariantClear(&out);
  }
}

TEST(Variant, ChangeTypeFromTextAndRanges) {
  VARIANT s = Make(VT_BSTR);
  s.bstrVal = SysAllocString(u" 123 ");
  // In place: the source's string is freed once the result stands.
  ASSERT_EQ(VariantChangeType(&s, &s, 0, VT_I4), S_OK);
  EXPECT_EQ(s.vt, VT_I4);
  // Blanks around the number are ignored. The result is a plain integer, so s needs no clearing.
  EXPECT_EQ(s.lVal, 123);

  // Text that is no number or no real date is a type mismatch; a number outside the target's range
  // is an overflow. For example, 300 parses but doesn't fit the 0 to 255 of VT_UI1.
  struct { const char16_t* text; VARTYPE vt; HRESULT hr; } failures[] = {
      {u"12abc", VT_I4, DISP_E_TYPEMISMATCH},
      {u"99999999999", VT_I4, DISP_E_OVERFLOW},
      {u"300", VT_UI1, DISP_E_OVERFLOW},
      {u"-1", VT_UI4, DISP_E_OVERFLOW},
      {u"2/30/2024", VT_DATE, DISP_E_TYPEMISMATCH},
      {u"\u00e9", VT_R8, DISP_E_TYPEMISMATCH},
  };
  for (const auto& f : failures) {
    VARIANT in = Make(VT_BSTR);
    in.bstrVal = SysAllocString(f.text);
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(VariantChangeType(&out, &in, 0, f.vt), f.hr);
    // A failed conversion leaves the destination empty, so only the source has to be cleared.
    EXPECT_EQ(out.vt, VT_EMPTY);
    VariantClear(&in);
  }

  VARIANT d = Make(VT_BSTR);
  d.bstrVal = SysAllocString(u"1/15/2024 6:00:00 PM");
  ASSERT_EQ(VariantChangeType(&d, &d, 0, VT_DATE), S_OK);
  // 18:00 is 18/24 of a day, which gives the .75 after the 45306 whole days.
  EXPECT_DOUBLE_EQ(d.date, 45306.75);
  VARIANT iso = Make(VT_BSTR);
  iso.bstrVal = SysAllocString(u"2024-01-15T18:00:00");
  ASSERT_EQ(VariantChangeType(&iso, &iso, 0, VT_DATE), S_OK);
  EXPECT_DOUBLE_EQ(iso.date, 45306.75);

  // Halves round to even, as the original does.
  VARIANT half = R8(2.5), out;
  VariantInit(&out);
  ASSERT_EQ(VariantChangeType(&out, &half, 0, VT_I4), S_OK);
  EXPECT_EQ(out.lVal, 2);
  VARIANT t = Make(VT_BSTR);
  t.bstrVal = SysAllocString(u"TRUE");
  ASSERT_EQ(VariantChangeType(&t, &t, 0, VT_BOOL), S_OK);
  EXPECT_EQ(t.boolVal, VARIANT_TRUE);
  VARIANT null = Make(VT_NULL);
  // VT_NULL has no text form, whereas VT_EMPTY converts to an empty string in the table above.
  EXPECT_EQ(VariantChangeType(&out, &null, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
}

TEST(Variant, SystemTimeRoundTrip) {
  // The third field is the day of the week, given as 0 on purpose of the check below: the 4 that
  // comes back must be computed from the date.
  SYSTEMTIME st{2024, 2, 0, 29, 23, 59, 58, 0};
  double date = 0;
  ASSERT_TRUE(SystemTimeToVariantTime(&st, &date));
  SYSTEMTIME back{};
  ASSERT_TRUE(VariantTimeToSystemTime(date, &back));
  EXPECT_EQ(back.wYear, 2024);
  EXPECT_EQ(back.wMonth, 2);
  EXPECT_EQ(back.wDay, 29);
  EXPECT_EQ(back.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(back.wHour, 23);
  EXPECT_EQ(back.wSecond, 58);
  st.wDay = 30;
  // 2024 is a leap year, so the 29th passes, but the 30th is refused and not carried over into
  // March.
  EXPECT_FALSE(SystemTimeToVariantTime(&st, &date));
}

}  // namespace
