// The session's Exchange side over the MAPI layer: profile name, connect
// flags, identity address, stores of the stores table.
#include "VmExceptionMAPI.h"
#include "VmMAPIFixture.h"

namespace {

// Without a session each call falls back to its own neutral answer: empty text, an invalid id,
// null or E_FAIL. Only GetExchangeServerProps throws, as it has no neutral value to return.
TEST(ExchangeSessionTest, EmptyHolderAnswersEmptyAndNeverCallsThrough) {
  VmIMAPISession empty;
  EXPECT_EQ("", empty.GetHomeServerDN());
  EXPECT_FALSE(empty.GetDefaultMsgStoreEntryID().IsValid());
  EXPECT_FALSE(empty.GetPublicFoldersStoreEntryID().IsValid());
  EXPECT_TRUE(empty.OpenPublicFoldersMsgStore() == nullptr);
  VmSBinary id("0102");
  EXPECT_TRUE(empty.OpenMsgStoreFromTable(id, MAPI_BEST_ACCESS) == nullptr);
  IMsgStore* store = nullptr;
  EXPECT_EQ(E_FAIL, empty.OpenMsgStore(id, MAPI_BEST_ACCESS, &store));
  // Zero means "not the same", even for an id compared with itself, because there is no session to
  // ask.
  EXPECT_EQ(0u, empty.CompareEntryIDs(id, id));
  EXPECT_EQ("", empty.GetProfileName());
  // Public folders count as supported unless connect flags say otherwise, and an empty holder has
  // none.
  EXPECT_TRUE(empty.SupportsPublicFolders());
  EXPECT_THROW(empty.GetExchangeServerProps(), Error::VmExceptionMAPI);
}

// The cut is made at the last "/cn=", in any mix of case. The first address has three such parts
// and loses only /CN=EX01. "/o=Org/cn" has no equals sign, so it contains no such part and gives
// an empty result.
TEST(ExchangeSessionTest, HomeServerIsTheAddressBeforeItsLastCommonNamePart) {
  struct {
    const char* address;
    const char* server;
  } cases[] = {
      {"/o=Org/ou=Site/cn=Configuration/cn=Servers/CN=EX01", "/o=Org/ou=Site/cn=Configuration/cn=Servers"},
      {"/o=Org/ou=Site/Cn=user", "/o=Org/ou=Site"},
      {"/o=Org/ou=Site", ""},
      {"no slash at all", ""},
      {"/o=Org/cn", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.server, VmIMAPISession::HomeServerOfAddress(c.address)) << c.address;
  // Bit 0x8000 rules public folders out, whatever else is set: 0x8004 is refused, while 0x4 alone
  // is allowed.
  EXPECT_FALSE(VmIMAPISession::ConnectFlagsAllowPublicFolders(0x8000 | 0x4));
  EXPECT_TRUE(VmIMAPISession::ConnectFlagsAllowPublicFolders(0x4));
}

TEST(ExchangeSessionTest, ProfileStoresAndEntryIds) {
  VmIMAPISession& session = VmMAPIEnvironment::Session();
  EXPECT_EQ("Work", session.GetProfileName());
  EXPECT_TRUE(session.SupportsPublicFolders());  // the profile carries no connect flags
  EXPECT_EQ("", session.GetHomeServerDN());      // the identity has no Exchange address
  EXPECT_FALSE(session.GetPublicFoldersStoreEntryID().IsValid());
  EXPECT_TRUE(session.OpenPublicFoldersMsgStore() == nullptr);

  VmSBinary personal, archive;
  ASSERT_EQ(S_OK, VmMAPIEnvironment::Store().GetProp(PR_ENTRYID, personal));
  ASSERT_EQ(S_OK, VmMAPIEnvironment::ArchiveStore().GetProp(PR_ENTRYID, archive));
  VmSBinary def = session.GetDefaultMsgStoreEntryID();
  ASSERT_TRUE(def.IsValid());
  // A non-zero result means that both ids name the same store. The session is asked because MAPI
  // allows one object to have entry ids with different bytes.
  EXPECT_NE(0u, session.CompareEntryIDs(def, personal));
  EXPECT_EQ(0u, session.CompareEntryIDs(def, archive));

  // The archive is not the default store, so opening it shows that the table is searched by id.
  // The display name confirms which store came back.
  VmIMsgStore opened(session.OpenMsgStoreFromTable(archive, MAPI_BEST_ACCESS));
  ASSERT_FALSE(opened.IsEmpty());
  std::string name;
  ASSERT_EQ(S_OK, opened.GetProp(PR_DISPLAY_NAME_A, name));
  EXPECT_EQ("Archive Store", name);

  VmIMsgStore direct;
  EXPECT_EQ(S_OK, session.OpenMsgStore(personal, MAPI_BEST_ACCESS, &direct.p));
  EXPECT_FALSE(direct.IsEmpty());

  // An id that matches no row gives null, not an exception.
  VmSBinary unknown("00112233445566778899");
  EXPECT_TRUE(session.OpenMsgStoreFromTable(unknown, MAPI_BEST_ACCESS) == nullptr);
}

}  // namespace
