// Value types, empty holders and the library locator. MAPI is never
// initialised in this program, so the memory operations use the C heap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "CMAPITagsArray.h"
#include "CMAPITableWalker.h"
#include "VmExceptionText.h"
#include "VmIMAPISession.h"
#include "textconv.h"
#include "VmIMessage.h"
#include "VmMAPIEventSinkOnTableT.h"
#include "winsys.h"

namespace {

struct HexCase {
  const char* text;
  // A std::string with an explicit length, because the expected bytes may contain a zero.
  std::string bytes;
};

// Text is read in pairs of digits. One bad character discards the whole value, so "00AB7Z" does
// not keep its two good leading bytes, and a lone "A" has no full pair to give.
TEST(VmSBinaryTest, HexTextOfEitherCaseIsReadAndAnythingElseGivesNoValue) {
  const HexCase cases[] = {
      {"00AB7F", std::string("\x00\xAB\x7F", 3)},
      {"00ab7f", std::string("\x00\xAB\x7F", 3)},
      {"aBc", std::string("\xAB", 1)},  // the odd last character is ignored
      {"", ""},
      {"A", ""},
      {"0G", ""},
      {"00AB7Z", ""},
      {"-1", ""},
      {"  ", ""},
  };
  for (const auto& c : cases) {
    VmSBinary b(c.text);
    // An empty value has a null pointer, which std::string must not be given, so an empty literal
    // stands in for it.
    EXPECT_EQ(c.bytes, std::string(reinterpret_cast<const char*>(b.lpb ? b.lpb : (BYTE*)""), b.cb)) << c.text;
    // No value has to mean a null pointer too, not just a length of zero.
    EXPECT_EQ(c.bytes.empty(), b.lpb == nullptr) << c.text;
  }
  VmSBinary b("00ab7f");
  EXPECT_EQ("00AB7F", b.ToHexString());
  EXPECT_EQ("", VmSBinary().ToHexString());
  b = "zz";  // assigning bad text clears the old bytes
  EXPECT_FALSE(b.IsValid());
}

TEST(VmSBinaryTest, EqualityOrderingAndCopies) {
  VmSBinary empty1, empty2, one("01"), two("FFFF"), three("000000");
  EXPECT_TRUE(empty1.IsEqual(empty2));
  EXPECT_FALSE(empty1.IsEqual(one));
  EXPECT_FALSE(one.IsEqual(empty1));
  // Length decides before content: FFFF has two bytes and sorts ahead of the three bytes of
  // 000000, although its first byte is larger.
  EXPECT_TRUE(two < three);
  EXPECT_FALSE(three < two);
  VmSBinary copy(two);
  EXPECT_TRUE(copy.IsEqual(two));
  // The copy needs its own bytes; sharing them would tie it to the lifetime of the original.
  EXPECT_NE(copy.lpb, two.lpb);
  VmSBinary& self = copy;
  // Assigning a value to itself must not release the bytes before they have been copied.
  copy = self;
  EXPECT_EQ("FFFF", copy.ToHexString());
}

// Without MAPI the module still has to keep the MAPI allocation rule: blocks from MAPIAllocateMore
// belong to their parent and go away with it.
TEST(VmMAPIModuleTest, HeapFallbackLinksExtraBlocksToTheirParent) {
  VmMAPIModule& mapi = VmMAPIModule::Instance();
  ASSERT_FALSE(mapi.IsInitialised());
  EXPECT_EQ(&mapi, &VmMAPIModule::Instance());
  LPVOID parent = nullptr, more = nullptr, empty = nullptr;
  ASSERT_EQ(S_OK, mapi.MAPIAllocateBuffer(32, &parent));
  ASSERT_NE(nullptr, parent);
  ASSERT_EQ(S_OK, mapi.MAPIAllocateMore(64, parent, &more));
  ASSERT_NE(nullptr, more);
  // Writes the whole of both blocks, so each has to have its full size and the parent's address
  // must still be good after the second allocation.
  std::memset(more, 0x5A, 64);
  std::memset(parent, 0x11, 32);  // the parent stays where it was
  EXPECT_EQ(S_OK, mapi.MAPIAllocateBuffer(0, &empty));
  EXPECT_NE(nullptr, empty);  // success never comes with a null buffer
  EXPECT_EQ(S_OK, mapi.MAPIFreeBuffer(empty));
  // The extra block must not be freed by itself; releasing the parent covers it.
  EXPECT_EQ(S_OK, mapi.MAPIFreeBuffer(parent));  // frees both
  EXPECT_EQ(S_OK, mapi.MAPIFreeBuffer(nullptr));
  int local = 0;
  // Starts as a non-null pointer, so the null seen afterwards must have been stored by the failing
  // call.
  LPVOID none = &local;
  EXPECT_EQ(MAPI_E_INVALID_PARAMETER, mapi.MAPIAllocateMore(8, nullptr, &none));
  EXPECT_EQ(nullptr, none);
}

// GetLong reports S_OK for a property that holds an error code and leaves the number alone. The
// result code therefore does not prove that a value was read, while IsValid() does tell the
// difference.
TEST(VmSPropValueTest, LongOfAnErrorValueKeepsTheOldValue) {
  VmSPropValue v;
  // The address of the holder receives the new block, so v refers to memory from the module's own
  // allocator.
  ASSERT_EQ(S_OK, VmMAPIModule::Instance().MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<LPVOID*>(&v)));
  v->ulPropTag = PROP_TAG(PT_ERROR, 0x0E07);
  v->Value.err = MAPI_E_NOT_FOUND;
  LONG out = 42;
  EXPECT_EQ(S_OK, v.GetLong(out));
  EXPECT_EQ(42, out);
  EXPECT_FALSE(v.IsValid());
  std::string text = "kept";
  EXPECT_EQ(E_FAIL, v.GetString(text));
  v->ulPropTag = PROP_TAG(PT_UNICODE, 0x0037);
  // The last character lies outside the 16-bit range: it takes two UTF-16 units and, in the UTF-8
  // text below, the four bytes F0 9F 98 80.
  static const WCHAR kWide[] = u"Gr\u00FC\u00DFe \U0001F600";
  v->Value.lpszW = const_cast<LPWSTR>(kWide);
  EXPECT_EQ(S_OK, v.GetString(text));
  EXPECT_EQ("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80", text);
  // Converting back must give the same units, surrogate pair included.
  EXPECT_EQ(std::u16string(kWide), Platform::Utf8ToUtf16(text));
  // The text is a static array and not part of the value's block, so the pointer is taken out
  // before the holder goes.
  v->Value.lpszW = nullptr;
}

// Resolving needs a MAPI object only for named tags. With plain tags alone, a null object is
// accepted and the tag comes back unchanged.
TEST(CMAPITagsArrayTest, CopiesAreDeepAndPlainTagsResolveWithoutMAPI) {
  CPropTag subject(PR_SUBJECT_A), named(PS_PUBLIC_STRINGS, u"Keywords", PT_STRING8);
  CMAPITagsArray plain(1, &subject);
  EXPECT_EQ(S_OK, plain.ResolveNamedTags(nullptr, true));
  EXPECT_EQ(PR_SUBJECT_A, plain.ToSPropTagArray()->aulPropTag[0]);
  CMAPITagsArray both(2, &subject, &named);
  CMAPITagsArray copy(both);
  ASSERT_NE(nullptr, copy[1].GetNamedProp());
  // The name structures must be separate while the names match; a shared pointer would leave one
  // array dangling once the other is destroyed.
  EXPECT_NE(both[1].GetNamedProp(), copy[1].GetNamedProp());
  EXPECT_EQ(std::u16string(u"Keywords"), std::u16string(copy[1].GetNamedProp()->Kind.lpwstrName));
  // The named column is counted although it has not been resolved yet.
  EXPECT_EQ(2u, copy.ToSPropTagArray()->cValues);
}

// Each kind is a single bit. A combination such as 0x11, which is 0x1 with 0x10, matches no class
// and gives an empty string, as does 0.
TEST(VmIMAPIFolderTest, ContainerClassesByKind) {
  const std::pair<ULONG, const char*> cases[] = {
      {0x1, "IPF.Note"},   {0x2, "IPF.Task"},         {0x4, "IPF.Journal"}, {0x8, "IPF.Contact"},
      {0x10, "IPF.Appointment"}, {0x20, "IPF.StickyNote"}, {0x400, "IPF.Note"}, {0x1000, "IPF.Note"},
      {0x11, ""},          {0x0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, VmIMAPIFolder::GetFolderContainerClass(c.first)) << c.first;
}

// A holder without an object answers E_FAIL, null, zero or an empty value, and does not touch the
// caller's id or text. Code can therefore go on after a failed open without checking the pointer
// before each call.
TEST(EmptyHoldersTest, AnswerTheirEmptyValuesWithoutCallingMAPI) {
  VmIMessage message;
  VmIMAPIFolder folder, out;
  VmIMsgStore store;
  VmIMAPISession session;
  VmSBinary bin("0102");
  std::string text = "kept";
  LONG l = 7;
  bool b = true;
  FILETIME ft{};
  EXPECT_EQ(E_FAIL, message.GetProp(PR_ENTRYID, bin));
  EXPECT_EQ(E_FAIL, message.GetProp(PR_SUBJECT_A, text));
  EXPECT_EQ(E_FAIL, message.GetProp(PR_MESSAGE_FLAGS, l));
  EXPECT_EQ(E_FAIL, folder.GetProp(PR_SUBFOLDERS, b));
  EXPECT_EQ(E_FAIL, message.GetProp(PR_LAST_MODIFICATION_TIME, ft));
  EXPECT_EQ(E_FAIL, message.SetProp(PR_SUBJECT_A, "x"));
  EXPECT_EQ(E_FAIL, folder.OpenEntry(bin, out, MAPI_BEST_ACCESS));
  EXPECT_EQ("0102", bin.ToHexString());
  EXPECT_EQ("kept", text);
  EXPECT_TRUE(message.StoreInMemory().IsNull());
  VmMemoryBuffer nothing;
  EXPECT_NO_THROW(message.LoadFromMemory(nothing));
  EXPECT_NO_THROW(message.StoreInFile("/nonexistent/x.msg"));
  EXPECT_NO_THROW(message.LoadFromFile("/nonexistent/x.msg"));
  EXPECT_TRUE(store.OpenRootFolder() == nullptr);
  EXPECT_TRUE(store.GetInbox() == nullptr);
  EXPECT_TRUE(store.OpenDefaultFolder(VmIMsgStore::Calendar) == nullptr);
  EXPECT_FALSE(store.GetDefaultFolderEntryID(VmIMsgStore::Drafts).IsValid());
  EXPECT_FALSE(store.GetInboxEntryID().IsValid());
  EXPECT_EQ(0u, store.GetStoreKind());
  // Even an id compared with itself gives 0 here, so from an empty store this answer says nothing
  // about the ids.
  EXPECT_EQ(0u, store.CompareEntryIDs(bin, bin));
  EXPECT_TRUE(session.OpenDefaultMsgStore(MAPI_BEST_ACCESS) == nullptr);
  EXPECT_EQ(E_FAIL, session.OpenFolder(bin, bin, out, MAPI_BEST_ACCESS));
  // The cast gives the null pointer a type, which selects the overload that takes a store.
  EXPECT_EQ("", folder.GetFolderPath(static_cast<IMsgStore*>(nullptr), '\\'));
  EXPECT_FALSE(folder.MoveMessage(bin, out));
  EXPECT_FALSE(folder.ContainsFolder(bin));
  // Building a sink on an empty folder is allowed; the missing folder is reported only when
  // Advise() needs it.
  VmMAPIEventSinkOnTable sink(folder);
  try {
    sink.Advise();
    FAIL() << "advise on an empty folder";
  } catch (const Error::VmExceptionText& e) {
    EXPECT_EQ("Invalid parameter. MAPI folder object is missing.", e.GetText());
  }
}

// A walker without columns returns at once.
class CountingWalker : public CMAPITableWalker {
 public:
  using CMAPITableWalker::CMAPITableWalker;
  // Returning true asks for the next row, so this walker never stops a walk by itself.
  bool OnRow(LPSRow) override { ++rows; return true; }
  void OnEnd() override { ++ends; }
  int rows = 0, ends = 0;
  int BatchSize() const { return m_batchSize; }
};

// Without columns Proceed() returns before any callback, so even OnEnd stays silent, unlike a walk
// that has columns but finds no rows.
TEST(CMAPITableWalkerTest, WithoutColumnsDoesNothingAndSmallBatchesBecomeHundred) {
  CRefCountPtr<CountingWalker> w(new CountingWalker(nullptr, VmIMAPIFolder(), 0));
  w->Proceed();
  EXPECT_EQ(0, w->rows);
  EXPECT_EQ(0, w->ends);
  CPropTag entryId(PR_ENTRYID);
  CMAPITagsArray cols(1, &entryId);
  // A batch size of 1 is replaced just like zero and negative ones, while 200 below is kept as
  // given.
  for (int given : {0, 1, -5}) EXPECT_EQ(100, CRefCountPtr<CountingWalker>(new CountingWalker(cols, nullptr, VmIMAPIFolder(), given))->BatchSize());
  EXPECT_EQ(200, CRefCountPtr<CountingWalker>(new CountingWalker(cols, nullptr, VmIMAPIFolder(), 200))->BatchSize());
}

// The locator finds the library through the registry value or beside the
// program, and only by an absolute path of a regular file.
class LocatorTest : public ::testing::Test {
 protected:
  // Gives each test a home directory, configuration and machine registry file of its own, then
  // drops any module still held from before, so the search starts from nothing.
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vmmapi-loc-XXXXXX";
    home_ = mkdtemp(tmpl);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
    setenv("PAIRWELL_MACHINE_HIVE", (home_ + "/machine.reg").c_str(), 1);
    ReleaseMAPIModule();
  }
  void TearDown() override {
    // The library is let go first, and the search option is put back so that it cannot affect the
    // next test.
    ReleaseMAPIModule();
    SetOutlookMAPIOnly(false);
    std::string cmd = "rm -rf '" + home_ + "'";
    (void)std::system(cmd.c_str());
  }
  // The ASSERT macros leave the function with a plain return, so it has to return void.
  static void Register(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(root, kVmMAPILibraryKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                             nullptr));
    // The size includes the terminating null, as a REG_SZ value requires.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, kVmMAPILibraryValue, 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(path.c_str()),
                                            static_cast<DWORD>(path.size() + 1)));
    RegCloseKey(key);
  }
  std::string home_;
};

// Building a proxy without a library does not throw. Its calls answer with E_FAIL or null, so
// callers find out from the result or from HasModule().
TEST_F(LocatorTest, NothingRegisteredGivesAProxyThatAnswersEFail) {
  EXPECT_EQ(nullptr, LocateMAPIModule());
  CRefCountPtr<VmMAPIDllProxy> proxy(new VmMAPIDllProxy());
  EXPECT_FALSE(proxy->HasModule());
  LPSPropValue v = nullptr;
  EXPECT_EQ(E_FAIL, proxy->HrGetOneProp(nullptr, PR_SUBJECT_A, &v));
  EXPECT_EQ(nullptr, proxy->MAPIGetDefaultMalloc());
  proxy->FreeProws(nullptr);  // does nothing
}

TEST_F(LocatorTest, BadRegisteredPathsAreNotLoaded) {
  // A directory with the library's name: the path is absolute and exists, but it is not a regular
  // file.
  mkdir((home_ + "/libpwmapi.so").c_str(), 0700);
  // The other two fail for different reasons, one being a bare name without a directory and the
  // other an absolute path where nothing exists.
  for (const std::string& path : {home_ + "/libpwmapi.so", std::string("libpwmapi.so"), home_ + "/missing.so"}) {
    Register(HKEY_CURRENT_USER, path);
    EXPECT_EQ(nullptr, LocateMAPIModule()) << path;
  }
}

TEST_F(LocatorTest, RegisteredLibraryIsBoundByNameAndReleasedForANewSearch) {
  Register(HKEY_LOCAL_MACHINE, PWMAPI_LIBRARY);
  HMODULE module = LocateMAPIModule();
  ASSERT_NE(nullptr, module);
  // A second call must give the same handle as the first.
  EXPECT_EQ(module, LocateMAPIModule());
  {
    // The inner scope ends the proxy, and with it its use of the library, before the module is
    // released below.
    CRefCountPtr<VmMAPIDllProxy> proxy(new VmMAPIDllProxy());
    EXPECT_TRUE(proxy->HasModule());
    for (const char* name : {"MAPIInitialize", "HrGetOneProp", "FreeProws", "OpenIMsgOnIStg", "HrDispatchNotifications"})
      EXPECT_NE(nullptr, proxy->GetEntry(name)) << name;
    EXPECT_EQ(nullptr, proxy->GetEntry("LAUNCHWIZARD"));  // not offered by this library
  }
  // After a release the next call searches again; a library still loaded in
  // the process is taken before any registered path.
  ReleaseMAPIModule();
  // The registered path now leads nowhere, so the handle found next can only come from the library
  // still loaded in the process.
  Register(HKEY_LOCAL_MACHINE, home_ + "/missing.so");
  EXPECT_NE(nullptr, LocateMAPIModule());
}

}  // namespace
