// Directory values and result sets: text forms, archive round trips, damaged
// archives; searches over a scripted directory search; distinguished names
// and filter values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "RecordingLog.h"
#include "VmADQuery.h"
#include "VmExceptionCommon.h"
#include "VmExceptionText.h"

using namespace AD;

namespace {

// Returns the value through the base-class holder, which is the form Set() takes; the holder owns
// the new object from here on.
CRefCountPtr<VmADValue> Strings(std::initializer_list<std::u16string> v) {
  auto* s = new VmADValueString;
  s->m_values = v;
  return CRefCountPtr<VmADValue>(s);
}

TEST(VmADValueTest, TextForms) {
  // Each element is trimmed, blank ones are dropped, and the rest are joined with " ;". Here "  a
  // " becomes "a", the empty string vanishes and "b" follows.
  EXPECT_EQ("a ;b", Strings({u"  a ", u"", u"b"})->ToString());
  EXPECT_EQ("", Strings({u"  ", u""})->ToString());

  VmADValueInteger ints;
  ints.m_values = {1, -2, 30};
  EXPECT_EQ("1 ;-2 ;30", ints.ToString());

  VmADValueBinary bin;
  const BYTE bytes[] = {0x0A, 0xFF};
  bin.m_values.emplace_back(new VmByteArray(bytes, 2));
  // An empty array leaves no gap in the text: of the three elements only 0AFF and FF appear.
  bin.m_values.emplace_back(new VmByteArray());
  bin.m_values.emplace_back(new VmByteArray(bytes + 1, 1));
  EXPECT_EQ("0AFF ;FF", bin.ToString());

  // Pins the time zone so that the expected text cannot vary with the machine; tzset() makes the C
  // library read the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  VmADValueTime times;
  times.m_values = {0, 1700000000};
  // 1700000000 is 22:13:20 on that day, and the text form drops the seconds.
  EXPECT_EQ("1970.01.01 00:00 ;2023.11.14 22:13", times.ToString());

  // Valid type ids run from 1 to 4. The ids just outside give null rather than an exception, so
  // whoever passes an id read from data must check the result.
  EXPECT_TRUE(VmADValue::Create(0) == nullptr);
  EXPECT_TRUE(VmADValue::Create(5) == nullptr);
  for (int t = 1; t <= 4; ++t) EXPECT_EQ(t, VmADValue::Create(t)->GetType());
}

// A set with one value of every kind, under names of mixed case.
CRefCountPtr<VmADQueryResultset> SampleSet() {
  CRefCountPtr<VmADQueryResultset> set(new VmADQueryResultset);
  set->Set("cn", Strings({u"Server \u00e9", u""}));
  auto* ints = new VmADValueInteger;
  // The negative number and the largest 32-bit value check that sign and full width survive the
  // archive.
  ints->m_values = {1, -2, 0x7FFFFFFF};
  set->Set("versionNumber", CRefCountPtr<VmADValue>(ints));
  auto* times = new VmADValueTime;
  // 0x100000005 is 2^32 + 5, so cutting it to 32 bits leaves 5, which is what the round trip
  // expects.
  times->m_values = {-5, 1700000000, 0x100000005LL};  // the last one does not fit 32 bits
  set->Set("whenChanged", CRefCountPtr<VmADValue>(times));
  auto* bin = new VmADValueBinary;
  const BYTE bytes[] = {0, 1, 2, 0xFF};
  bin->m_values.emplace_back(new VmByteArray(bytes, 4));
  set->Set("objectGUID", CRefCountPtr<VmADValue>(bin));
  // A value with no elements still has a name and a type, and both must come back from the
  // archive.
  set->Set("Empty", Strings({}));
  return set;
}

// Lookup ignores case, and setting a name again in another spelling replaces both the value and
// the stored spelling, so a single name remains.
TEST(VmADQueryResultsetTest, NamesIgnoreLetterCaseAndTheLastSpellingWins) {
  CRefCountPtr<VmADQueryResultset> set(new VmADQueryResultset);
  EXPECT_TRUE(set->IsEmpty());
  set->Set("distinguishedName", Strings({u"first"}));
  EXPECT_EQ("first", set->Get("DISTINGUISHEDNAME")->ToString());
  // GetString finds the entry as Get does but also demands a string value; callers must be ready
  // for null even when the name exists.
  EXPECT_EQ("first", set->GetString("distinguishedname")->ToString());
  set->Set("DistinguishedName", Strings({u"second"}));
  EXPECT_EQ(std::vector<std::string>{"DistinguishedName"}, set->GetNames());
  EXPECT_EQ("second", set->Get("distinguishedName")->ToString());
  EXPECT_TRUE(set->Get("missing") == nullptr);
  set->Set("n", VmADValue::Create(VmADValue::TypeInteger));
  EXPECT_TRUE(set->GetString("n") == nullptr);  // another kind of value
}

TEST(VmADQueryResultsetTest, SaveAndLoadKeepEveryNameTypeAndElement) {
  CRefCountPtr<VmADQueryResultset> set = SampleSet();
  VmMemoryArchive ar;
  set->Save(ar);
  // Save leaves the position at the end of what it wrote, so the archive goes back to its start
  // before loading.
  ar.Rewind();
  CRefCountPtr<VmADQueryResultset> back(new VmADQueryResultset);
  // Load has to replace the old contents. If this entry stayed, the comparison of names below
  // would fail.
  back->Set("stale", Strings({u"x"}));
  ASSERT_TRUE(back->Load(ar));
  // Nothing may be left over: a reader that stopped short would put whatever follows the set in an
  // archive out of step.
  EXPECT_EQ(0u, ar.GetLeft());
  EXPECT_EQ(set->GetNames(), back->GetNames());
  auto* s = static_cast<VmADValueString*>(back->Get("cn").Get());
  // Compares the elements and not the text, because ToString() drops blank strings and would hide
  // the loss of the empty one.
  EXPECT_EQ((std::vector<std::u16string>{u"Server \u00e9", u""}), s->m_values);
  EXPECT_EQ((std::vector<int32_t>{1, -2, 0x7FFFFFFF}), static_cast<VmADValueInteger*>(back->Get("versionnumber").Get())->m_values);
  // Seconds survive when they fit 32 signed bits; later ones keep their low bits.
  EXPECT_EQ((std::vector<int64_t>{-5, 1700000000, 5}), static_cast<VmADValueTime*>(back->Get("whenChanged").Get())->m_values);
  auto* bin = static_cast<VmADValueBinary*>(back->Get("objectGUID").Get());
  ASSERT_EQ(1u, bin->m_values.size());
  EXPECT_EQ("000102FF", bin->ToString());
  EXPECT_TRUE(static_cast<VmADValueString*>(back->Get("empty").Get())->m_values.empty());
}

// Fixes the archive layout byte by byte, since a round trip alone would not notice Save and Load
// changing together and losing the ability to read stored data.
TEST(VmADQueryResultsetTest, TheWrittenFormIsTheDocumentedOne) {
  CRefCountPtr<VmADQueryResultset> set(new VmADQueryResultset);
  auto* bin = new VmADValueBinary;
  const BYTE b[] = {0xAB};
  bin->m_values.emplace_back(new VmByteArray(b, 1));
  set->Set("k", CRefCountPtr<VmADValue>(bin));
  VmMemoryArchive ar;
  set->Save(ar);
  // Each int item takes eight bytes: its size, 4, and then the value, both low byte first. The
  // name is a byte 1, a four-byte length and the characters. The array's bytes follow their length
  // item directly, without a size of their own.
  const BYTE expected[] = {4, 0, 0, 0, 1, 0, 0, 0,  // version
                           4, 0, 0, 0, 1, 0, 0, 0,  // one entry
                           1, 1, 0, 0, 0, 'k',      // name
                           4, 0, 0, 0, 4, 0, 0, 0,  // type: binary
                           4, 0, 0, 0, 1, 0, 0, 0,  // value version
                           4, 0, 0, 0, 1, 0, 0, 0,  // one array
                           4, 0, 0, 0, 1, 0, 0, 0,  // its length
                           0xAB};
  // Ends the test on a size mismatch, so the memcmp below cannot read past the archive's data.
  ASSERT_EQ(sizeof(expected), ar.GetSize());
  EXPECT_EQ(0, std::memcmp(expected, ar.GetData(), sizeof(expected)));
}

// Writes an int item.
void Int(VmMemoryArchive& ar, int32_t v) { ar.WriteInt(v); }

// The archives follow the normal order of version, entry count, then name, type, value version,
// element count and elements for each entry, and go wrong at one point. Load must return false,
// and only entries completed before that point stay in the set.
TEST(VmADQueryResultsetTest, DamagedArchivesStopTheReadWithoutHarm) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below cannot capture anything.
    void (*build)(VmMemoryArchive&);
    // How many entries are complete before the damage and must still be present after the failed
    // load.
    size_t keptEntries;
  } cases[] = {
      {"huge entry count", [](VmMemoryArchive& ar) { Int(ar, 1); Int(ar, 0x7FFFFFFF); }, 0},
      {"negative entry count", [](VmMemoryArchive& ar) { Int(ar, 1); Int(ar, -1); }, 0},
      {"unknown type id after a good entry",
       [](VmMemoryArchive& ar) {
         Int(ar, 1); Int(ar, 2);
         // Entry "a" is whole: type 2, value version 1, one element, 7.
         ar.WriteStringA("a"); Int(ar, 2); Int(ar, 1); Int(ar, 1); Int(ar, 7);
         // Type 9 lies outside 1 to 4, so no value can be created for "b" and the load ends with
         // one entry of the promised two.
         ar.WriteStringA("b"); Int(ar, 9); Int(ar, 1); Int(ar, 0);
       }, 1},
      {"huge element count",
       [](VmMemoryArchive& ar) { Int(ar, 1); Int(ar, 1); ar.WriteStringA("a"); Int(ar, 1); Int(ar, 1); Int(ar, 0x40000000); Int(ar, 0); }, 0},
      {"binary length beyond the data",
       [](VmMemoryArchive& ar) { Int(ar, 1); Int(ar, 1); ar.WriteStringA("a"); Int(ar, 4); Int(ar, 1); Int(ar, 1); Int(ar, 0x10000000); Int(ar, 0); }, 0},
      {"wide string count beyond the data",
       [](VmMemoryArchive& ar) {
         Int(ar, 1); Int(ar, 1); ar.WriteStringA("a"); Int(ar, 1); Int(ar, 1); Int(ar, 1);
         // Writes the string header raw to forge its count: 0x20000000 wide characters are
         // announced, but the 14 bytes that follow hold only seven.
         BYTE m = 1; ar.WriteRaw(&m, 1); int32_t n = 0x20000000; ar.WriteRaw(&n, 4); ar.WriteRaw("xxxxxxxxxxxxxx", 14);
       }, 0},
      {"truncated in the middle", [](VmMemoryArchive& ar) { Int(ar, 1); Int(ar, 3); ar.WriteStringA("a"); }, 0},
  };
  for (const auto& c : cases) {
    // Adds the case's description to any failure message inside the loop.
    SCOPED_TRACE(c.what);
    VmMemoryArchive ar;
    c.build(ar);
    ar.Rewind();
    // A new set for each archive, so the number of names reflects this load alone.
    CRefCountPtr<VmADQueryResultset> set(new VmADQueryResultset);
    EXPECT_FALSE(set->Load(ar));
    EXPECT_EQ(c.keptEntries, set->GetNames().size());
  }

  // A binary length of 0 adds no array; a value body alone reads back.
  VmMemoryArchive ar;
  // The body starts at the value version, because the type id belongs to the entry around it. It
  // announces two arrays, one of length 0 and one of length 1 holding 'z', which is 0x7A.
  Int(ar, 1); Int(ar, 2); Int(ar, 0); Int(ar, 1); ar.WriteRaw("z", 1);
  ar.Rewind();
  VmADValueBinary bin;
  ASSERT_TRUE(bin.Load(ar));
  EXPECT_EQ("7A", bin.ToString());
}

// ---------------------------------------------------------------- searches
// A directory search that answers scripted rows of (name, type, texts).
struct Column {
  std::u16string name;
  ADSTYPE type;
  // How the texts are used depends on the type: numbers are parsed, octet strings use the raw
  // UTF-16 bytes, and times and large integers take only the count from here. An empty list makes
  // the column unreadable.
  std::vector<std::u16string> texts;
};

// Plays the directory's side of a search with a row and column cursor. ExecuteSearch opens a
// handle, the row calls move the cursor, GetNextColumnName steps through the current row, and
// GetColumn looks a name up in that row.
class ScriptedSearch : public IDirectorySearch {
 public:
  std::vector<std::vector<Column>> rows;
  HRESULT failExecute = S_OK;
  std::u16string filter;
  // Starts at a number that is none of the scopes used in the tests, so a search that never sets
  // the preference is noticed.
  DWORD scope = 99;
  // Goes up in ExecuteSearch and down in CloseSearchHandle; anything but 0 after a search means a
  // handle was left open or closed twice.
  int openHandles = 0;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are fixed because the object lives on the test's stack and must not delete itself.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE SetSearchPreference(PADS_SEARCHPREF_INFO p, DWORD n) override {
    // The scope is recorded only when it is the single preference in the call, so sending more
    // preferences together would leave it at 99.
    if (n == 1 && p->dwSearchPref == ADS_SEARCHPREF_SEARCH_SCOPE) scope = p->vValue.Integer;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ExecuteSearch(LPWSTR f, LPWSTR*, DWORD, PADS_SEARCH_HANDLE h) override {
    // Fails before the handle is counted, as a failed search has nothing to close.
    if (FAILED(failExecute)) return failExecute;
    filter = f;
    ++openHandles;
    *h = this;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AbandonSearch(ADS_SEARCH_HANDLE) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetFirstRow(ADS_SEARCH_HANDLE) override {
    // Going back to the start lets one object serve several searches in a row.
    row_ = 0;
    col_ = 0;
    return row_ < rows.size() ? S_OK : S_ADS_NOMORE_ROWS;
  }
  HRESULT STDMETHODCALLTYPE GetNextRow(ADS_SEARCH_HANDLE) override {
    ++row_;
    col_ = 0;
    // S_ADS_NOMORE_ROWS is a success code, so a loop has to compare with S_OK; testing with
    // FAILED() would never end it.
    return row_ < rows.size() ? S_OK : S_ADS_NOMORE_ROWS;
  }
  HRESULT STDMETHODCALLTYPE GetPreviousRow(ADS_SEARCH_HANDLE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNextColumnName(ADS_SEARCH_HANDLE, LPWSTR* name) override {
    // Relies on the cursor standing on a row, so it may be called only after a row call returned
    // S_OK. The name handed out is a fresh allocation that the caller has to free.
    if (col_ >= rows[row_].size()) return S_ADS_NOMORE_COLUMNS;
    *name = AllocADsStr(rows[row_][col_++].name.c_str());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetColumn(ADS_SEARCH_HANDLE, LPWSTR name, PADS_SEARCH_COLUMN c) override {
    for (auto& col : rows[row_]) {
      if (col.name != name) continue;
      if (col.texts.empty()) return E_ADS_COLUMN_NOT_SET;
      // The values live in this member, so a column stays readable until the next GetColumn call,
      // and FreeColumn has nothing to release.
      values_.assign(col.texts.size(), ADSVALUE{});
      for (size_t i = 0; i < col.texts.size(); ++i) {
        values_[i].dwType = col.type;
        switch (col.type) {
          case ADSTYPE_INTEGER:
          case ADSTYPE_BOOLEAN: values_[i].Integer = std::stoi(std::string(col.texts[i].begin(), col.texts[i].end())); break;
          case ADSTYPE_OCTET_STRING:
            // Each UTF-16 character counts as two bytes: "A" becomes 41 00, and an empty text
            // becomes an octet string of length 0.
            values_[i].OctetString.dwLength = static_cast<DWORD>(col.texts[i].size() * 2);
            values_[i].OctetString.lpValue = reinterpret_cast<LPBYTE>(col.texts[i].data());
            break;
          // The third field is the day of the week, so this is 3 February 2001, 04:05:06, whatever
          // the text says.
          case ADSTYPE_UTC_TIME: values_[i].UTCTime = SYSTEMTIME{2001, 2, 0, 3, 4, 5, 6, 0}; break;
          case ADSTYPE_LARGE_INTEGER: values_[i].LargeInteger.QuadPart = 5; break;
          default: values_[i].CaseIgnoreString = col.texts[i].data();
        }
      }
      // Name and string pointers lead into the script itself, so rows must not change while a
      // column is in use.
      c->pszAttrName = col.name.data();
      c->dwADsType = col.type;
      c->pADsValues = values_.data();
      c->dwNumValues = static_cast<DWORD>(values_.size());
      return S_OK;
    }
    return E_ADS_COLUMN_NOT_SET;
  }
  HRESULT STDMETHODCALLTYPE FreeColumn(PADS_SEARCH_COLUMN) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE CloseSearchHandle(ADS_SEARCH_HANDLE) override {
    --openHandles;
    return S_OK;
  }

 private:
  size_t row_ = 0, col_ = 0;
  std::vector<ADSVALUE> values_;
};

// One row carries a column for each conversion and each kind that is left out; the second row
// shows that the search moves on and keeps the results apart.
TEST(VmADQueryTest, SearchConvertsEveryRowByAttributeType) {
  ScriptedSearch search;
  search.rows = {
      {{u"distinguishedName", ADSTYPE_DN_STRING, {u"CN=EX1,CN=Servers"}},
       {u"versionNumber", ADSTYPE_INTEGER, {u"1234"}},
       {u"isDeleted", ADSTYPE_BOOLEAN, {u"1"}},
       {u"objectGUID", ADSTYPE_OCTET_STRING, {u"", u"A"}},
       {u"whenChanged", ADSTYPE_UTC_TIME, {u"x"}},
       {u"uSNChanged", ADSTYPE_LARGE_INTEGER, {u"5"}},
       {u"unreadable", ADSTYPE_CASE_IGNORE_STRING, {}}},
      {{u"cn", ADSTYPE_CASE_IGNORE_STRING, {u"EX2"}}},
  };
  std::u16string attr = u"distinguishedName";
  // The scripted search ignores the requested names, so every column in the script comes back
  // although only one is asked for.
  LPWSTR names[] = {attr.data()};
  VmADQuery query;
  Testing::CRecordingLog log;
  auto rows = query.Search(names, 1, u"(cn=*)", &search, ADS_SCOPE_SUBTREE, &log);
  ASSERT_EQ(2u, rows.size());
  // ADS_SCOPE_SUBTREE is 2; the one-level search further down expects 1.
  EXPECT_EQ(2u, search.scope);
  EXPECT_EQ(0, search.openHandles);
  EXPECT_EQ("CN=EX1,CN=Servers", rows[0]->GetString("distinguishedname")->ToString());
  EXPECT_EQ("1234", rows[0]->Get("versionNumber")->ToString());
  EXPECT_EQ("1", rows[0]->Get("isDeleted")->ToString());
  EXPECT_EQ("4100", rows[0]->Get("objectGUID")->ToString());  // the empty octet string is skipped
  EXPECT_EQ(VmADValue::TypeTime, rows[0]->Get("whenChanged")->GetType());
  // The seconds since 1970 for 2001-02-03 04:05:06 read as UTC. Treating the fields as local time
  // would shift the number by the zone's offset.
  EXPECT_EQ(981173106, static_cast<VmADValueTime*>(rows[0]->Get("whenChanged").Get())->m_values[0]);  // UTC
  EXPECT_TRUE(rows[0]->Get("uSNChanged") == nullptr);  // large integers are not kept
  EXPECT_TRUE(rows[0]->Get("unreadable") == nullptr);  // a column that cannot be read is skipped
  EXPECT_EQ("EX2", rows[1]->Get("CN")->ToString());
  EXPECT_EQ("Attempting to set search preferences...", log.Infos().front());
  EXPECT_EQ("Attempting to close handle to search result...", log.Infos().back());

  // Also shows that the log is optional, and that a second search on the same object sets its own
  // scope.
  auto first = query.SearchFirstRow(names, 1, u"(cn=*)", &search, ADS_SCOPE_ONELEVEL, nullptr);
  EXPECT_EQ("CN=EX1,CN=Servers", first->Get("distinguishedName")->ToString());
  EXPECT_EQ(1u, search.scope);
}

TEST(VmADQueryTest, NoMatchNoSearchOrAFailedSearch) {
  ScriptedSearch search;
  VmADQuery query;
  EXPECT_TRUE(query.Search(nullptr, 0, u"(cn=none)", &search, ADS_SCOPE_SUBTREE, nullptr).empty());
  // SearchFirstRow answers with an empty set and not with null, so callers can use the result
  // directly and ask IsEmpty().
  EXPECT_TRUE(query.SearchFirstRow(nullptr, 0, u"(cn=none)", &search, ADS_SCOPE_SUBTREE, nullptr)->IsEmpty());
  EXPECT_EQ(0, search.openHandles);
  // A missing filter or a missing search object counts as nothing found and does not throw.
  EXPECT_TRUE(query.Search(nullptr, 0, nullptr, &search, ADS_SCOPE_SUBTREE, nullptr).empty());
  EXPECT_TRUE(query.SearchFirstRow(nullptr, 0, u"(cn=x)", nullptr, ADS_SCOPE_SUBTREE, nullptr)->IsEmpty());

  // A search that cannot be executed is different from one without matches: it throws, with the
  // error's text and code in the message.
  search.failExecute = E_ADS_INVALID_FILTER;
  Testing::CRecordingLog log;
  try {
    query.Search(nullptr, 0, u"(cn=", &search, ADS_SCOPE_SUBTREE, &log);
    FAIL() << "no exception";
  } catch (const Error::VmExceptionText& e) {
    EXPECT_EQ("The search filter is invalid - Error 0x80005014", e.GetText());
    EXPECT_EQ("VmADQuery", e.GetFile());
  }
  // The failure is logged before the exception leaves, so the log ends with it.
  EXPECT_EQ("...failure.", log.Infos().back());
}

TEST(VmADQueryTest, DistinguishedNamesAndFilterValues) {
  // The scheme prefix goes and the slash inside the name gets a backslash, since ADSI paths use a
  // bare slash as separator.
  EXPECT_EQ(u"CN=a\\/b,DC=x", VmADQuery::NormaliseDN(u"LDAP://CN=a/b,DC=x"));
  // A slash that is already escaped does not get a second backslash, and the later bare slash in
  // this input stays as it is.
  EXPECT_EQ(u"CN=a\\/b,OU=c/d", VmADQuery::NormaliseDN(u"GC://CN=a\\/b,OU=c/d"));
  // Stacked prefixes are all removed, not just the first.
  EXPECT_EQ(u"CN=x", VmADQuery::NormaliseDN(u"LDAP://GC://CN=x"));
  // Each character with a meaning in a filter becomes a backslash and its two hex digits, so *
  // turns into \2a. The null is appended separately because a literal passed as a pointer ends at
  // its terminator.
  EXPECT_EQ(u"EX\\2a\\29\\28\\5c\\00", VmADQuery::EscapeFilterValue(std::u16string(u"EX*)(\\") + u'\0'));
  EXPECT_EQ(u"plain name", VmADQuery::EscapeFilterValue(u"plain name"));
}

TEST(VmADQueryTest, WithoutADirectoryServerTheSearchesThrow) {
  // Points the directory lookup at a local port where no server is expected, so the connection
  // fails without any outside network.
  setenv("PAIRWELL_LDAP_URI", "ldap://127.0.0.1:1", 1);
  unsetenv("PAIRWELL_GC_URI");
  VmADQuery query;
  try {
    query.SearchAll(nullptr, 0, u"(cn=x)", ADS_SCOPE_SUBTREE, true, nullptr);
    FAIL() << "no exception";
  } catch (const Error::VmExceptionCommon& e) {
    EXPECT_EQ("Failed to contact default LDAP server.", e.GetMessageText());
    EXPECT_EQ("AD::VmADQuery::SearchAll", e.GetFunction());
  }
  // The flag must not claim the global catalog when no server was reached.
  EXPECT_FALSE(query.UsedGlobalCatalog());
  try {
    query.SearchDistingushedName(u"CN=x", nullptr, 0, true, nullptr);
    FAIL() << "no exception";
  } catch (const Error::VmExceptionCommon& e) {
    EXPECT_EQ("Failed open the object.", e.GetMessageText());
  }
  // Removes the setting so that later tests in the same process do not inherit it.
  unsetenv("PAIRWELL_LDAP_URI");
}

}  // namespace
